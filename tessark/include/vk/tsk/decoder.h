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
// anything is written (the result never exceeds the source size it declares).
bool decode_document(TsDocument doc, const std::filesystem::path& out_path,
                     const std::optional<std::string>& passphrase, std::ostream& log,
                     uint64_t max_output_bytes = UINT64_MAX);

// The command line's output name when --out is absent: the input's stem, ".decoded" and
// the extension of the source file name, in the current directory.
std::string default_output_name(const std::string& tsk_path, const std::string& source_name);

}  // namespace vk::tsk
