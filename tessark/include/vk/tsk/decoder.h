// Decoding a tile-symbol file back into the exact bytes of its source file: one decoder
// per language, the table that picks one, and the driver that also undoes the
// passphrase permutation. Progress and verification lines go to the given stream.
#pragma once

#include <filesystem>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>

#include "vk/tsk/tskformat.h"

namespace vk::tsk {

// Rebuild, write and verify: a decoding error writes no output file; a digest that differs
// is not an error ("HASH MISMATCH").
void decode_lang1(const TsDocument& doc, const std::filesystem::path& out_path, std::ostream& log);
void decode_lang2(const TsDocument& doc, const std::filesystem::path& out_path, std::ostream& log);
void decode_lang1(const TsDocument& doc, const std::filesystem::path& out_path);  // to standard output
void decode_lang2(const TsDocument& doc, const std::filesystem::path& out_path);

using Decoder = void (*)(const TsDocument&, const std::filesystem::path&, std::ostream&);
extern const std::map<int, Decoder> DECODERS;

// Reads the file, prints "Language : ...", reverses the permutation of an encrypted
// language with the passphrase, and runs the language's decoder.
void decode(const std::filesystem::path& tsk_path, const std::filesystem::path& out_path,
            const std::optional<std::string>& passphrase, std::ostream& log);
void decode(const std::filesystem::path& tsk_path, const std::filesystem::path& out_path,
            const std::optional<std::string>& passphrase = std::nullopt);

// A document decoded into memory: its bytes and whether their SHA-256 matches the
// header's digest (a mismatch is no error, as for the file decoders).
struct DecodedBytes {
  std::string bytes;
  bool digest_matches = false;
};

// decode_document without files or report lines: the passphrase permutation undone, then
// the language's decoder into memory. Throws like decode_document.
DecodedBytes decode_to_memory(TsDocument doc, const std::optional<std::string>& passphrase = std::nullopt);

// decode for a document already read.
void decode_document(TsDocument doc, const std::filesystem::path& out_path,
                     const std::optional<std::string>& passphrase, std::ostream& log);

// The command line's output name when --out is absent: the input's stem, ".decoded" and
// the extension of the source file name, in the current directory.
std::string default_output_name(const std::string& tsk_path, const std::string& source_name);

}  // namespace vk::tsk
