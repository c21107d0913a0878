// Decoding a tile-symbol file back into the exact bytes of its source file: one decoder
// per language, the table that picks one, and the driver that also undoes the
// passphrase permutation. Progress and verification lines go to the given stream.
#pragma once

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>

#include "vk/errors.h"
#include "vk/tsk/tskformat.h"

namespace vk::tsk {

// Rebuild, write and verify: a decoding error writes no output file; a digest that differs
// is not an error ("HASH MISMATCH", the file stays). The result tells whether the digest
// matched, for a caller (the command line) that must not report a mismatch as success.
bool decode_lang1(const TsDocument& doc, const std::filesystem::path& out_path, std::ostream& log);
bool decode_lang2(const TsDocument& doc, const std::filesystem::path& out_path, std::ostream& log);
bool decode_lang1(const TsDocument& doc, const std::filesystem::path& out_path);  // to standard output
bool decode_lang2(const TsDocument& doc, const std::filesystem::path& out_path);

using Decoder = bool (*)(const TsDocument&, const std::filesystem::path&, std::ostream&);
extern const std::map<int, Decoder> DECODERS;

// Reads the file, prints "Language : ...", reverses the permutation of an encrypted
// language with the passphrase, and runs the language's decoder; whether the digest matched.
bool decode(const std::filesystem::path& tsk_path, const std::filesystem::path& out_path,
            const std::optional<std::string>& passphrase, std::ostream& log);
bool decode(const std::filesystem::path& tsk_path, const std::filesystem::path& out_path,
            const std::optional<std::string>& passphrase = std::nullopt);

// decode for a document already read. The result is streamed to `out_path` with bounded
// memory; a document whose source is larger than `max_output_bytes` is refused before
// anything is written (OutputTooLarge; the result never exceeds the source size it
// declares).
bool decode_document(TsDocument doc, const std::filesystem::path& out_path,
                     const std::optional<std::string>& passphrase, std::ostream& log,
                     uint64_t max_output_bytes = UINT64_MAX);

// Where a decoder puts the bytes it rebuilds. begin() comes once the input has been checked
// and the exact size of the result is known; write() then receives the bytes in order, on
// the decoder's writer thread; finish() comes after the last one. Any of them may throw to
// abandon the decode; a sink that is destroyed without finish() leaves nothing behind.
class OutputSink {
 public:
  virtual ~OutputSink() = default;
  virtual void begin(uint64_t size) = 0;
  virtual void write(const char* data, size_t size) = 0;
  virtual void finish() = 0;
};

// A document that would decode to more bytes than a caller allows.
struct OutputTooLarge : Error {
  OutputTooLarge(uint64_t declared_size, uint64_t limit_bytes);
  uint64_t size;   // what the document declares
  uint64_t limit;  // what was allowed
};

// The result held in memory, never more than `limit` bytes (OutputTooLarge beyond it).
class MemorySink : public OutputSink {
 public:
  explicit MemorySink(uint64_t limit) : limit_(limit) {}
  void begin(uint64_t size) override;
  void write(const char* data, size_t size) override;
  void finish() override {}
  std::string& bytes() { return bytes_; }

 private:
  uint64_t limit_;
  std::string bytes_;
};

// What a decode into a sink produced.
struct DecodeResult {
  uint64_t size = 0;
  bool digest_matches = false;  // a mismatch is no error, as for the file decoders
};

// decode_document into a sink, without report lines: the same checks (a document declaring
// more than `max_output_bytes` is refused with OutputTooLarge before the sink sees
// anything), the same passphrase handling and the same bytes.
DecodeResult decode_document_to(TsDocument doc, OutputSink& sink, const std::optional<std::string>& passphrase,
                                uint64_t max_output_bytes = UINT64_MAX);

// The command line's output name when --out is absent: the input's stem, ".decoded" and
// the extension of the source file name, in the current directory.
std::string default_output_name(const std::string& tsk_path, const std::string& source_name);

}  // namespace vk::tsk
