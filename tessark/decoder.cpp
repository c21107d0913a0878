#include "vk/tsk/decoder.h"

#include <cstring>
#include <future>
#include <iostream>
#include <string_view>
#include <vector>

#include "vk/crypto.h"
#include "vk/errors.h"
#include "vk/fs.h"
#include "vk/text.h"
#include "vk/tsk/crypto_tsk.h"

namespace vk::tsk {

namespace {

// Symbol id -> its codebook bytes; `present` false for an id the codebook lacks.
struct SymbolTable {
  explicit SymbolTable(const TsDocument& doc) : seq(65536), present(65536, false) {
    for (const auto& [id, bytes] : doc.codebook) {
      seq[id] = bytes;
      present[id] = true;
    }
  }
  std::vector<std::string_view> seq;
  std::vector<bool> present;
};

// Steps 1-5 of the finish: cut, write, verify, report.
void finish(const TsDocument& doc, std::string bytes, const std::filesystem::path& out_path, std::ostream& log) {
  if (bytes.size() > doc.orig_size) bytes.resize(doc.orig_size);
  // Hash on a second thread while this one writes; both only read `bytes`.
  auto digest = std::async(std::launch::async, [&bytes] { return crypto::sha256(bytes); });
  fs::write_file(out_path, bytes);
  const bool match = digest.get() == doc.sha256;
  log << "Decoded  : " << text::with_commas(static_cast<long long>(bytes.size())) << " bytes -> " << out_path.string()
      << "\n";
  log << (match ? "SHA-256 match -- perfect reconstruction" : "HASH MISMATCH") << std::endl;
}

// Copies the sequences of `ids` into a buffer of at most `limit` bytes.
std::string assemble(const TileIds& ids, const SymbolTable& table, uint64_t total, uint64_t limit) {
  std::string out(static_cast<size_t>(std::min(total, limit)), '\0');
  char* p = out.data();
  char* end = p + out.size();
  for (uint16_t s : ids) {
    if (p == end) break;
    std::string_view seq = table.seq[s];
    size_t n = std::min<size_t>(seq.size(), static_cast<size_t>(end - p));
    std::memcpy(p, seq.data(), n);
    p += n;
  }
  return out;
}

}  // namespace

void decode_lang1(const TsDocument& doc, const std::filesystem::path& out_path, std::ostream& log) {
  const SymbolTable table(doc);
  const uint32_t escapes = doc.escape_slots;

  // First pass: check the symbol stream and measure the output. A high nibble is pending
  // when `pending` >= 0; one still pending at the end is dropped.
  int pending = -1;
  uint64_t total = 0;
  bool plain = true;  // no escapes at all: the second pass is a straight copy
  for (uint16_t s : doc.tile_ids) {
    if (s < escapes && s < 16) {
      pending = s;
      plain = false;
    } else if (s < escapes) {
      if (pending < 0) throw Error("Low nibble symbol " + std::to_string(s) + " without preceding high nibble");
      const uint32_t value = (static_cast<uint32_t>(pending) * 16) | (s - 16u);
      if (value > 255)
        throw Error("Tessark-1: nibble pair " + std::to_string(pending) + "/" + std::to_string(s) +
                    " spells " + std::to_string(value) + ", not a byte — corrupt .tsk?");
      pending = -1;
      total += 1;
      plain = false;
    } else {
      if (pending >= 0) throw Error("High nibble not followed by low nibble");
      if (!table.present[s]) throw Error("Tessark-1: unknown symbol ID " + std::to_string(s) + " — corrupt .tsk?");
      total += table.seq[s].size();
    }
  }

  if (plain) {
    finish(doc, assemble(doc.tile_ids, table, total, doc.orig_size), out_path, log);
    return;
  }
  std::string out;
  out.reserve(static_cast<size_t>(std::min(total, doc.orig_size)));
  pending = -1;
  for (uint16_t s : doc.tile_ids) {
    if (out.size() >= doc.orig_size) break;
    if (s < escapes && s < 16) {
      pending = s;
    } else if (s < escapes) {
      out.push_back(static_cast<char>((pending * 16) | (s - 16)));
      pending = -1;
    } else {
      std::string_view seq = table.seq[s];
      out.append(seq.substr(0, std::min<size_t>(seq.size(), doc.orig_size - out.size())));
    }
  }
  finish(doc, std::move(out), out_path, log);
}

void decode_lang2(const TsDocument& doc, const std::filesystem::path& out_path, std::ostream& log) {
  const SymbolTable table(doc);
  uint64_t total = 0;
  bool single = true;  // every symbol stands for one byte
  for (uint16_t s : doc.tile_ids) {
    if (!table.present[s]) throw Error("Tessark-2: unknown symbol ID " + std::to_string(s) + " — corrupt .tsk?");
    const size_t n = table.seq[s].size();
    total += n;
    single &= n == 1;
  }
  if (!single) {
    finish(doc, assemble(doc.tile_ids, table, total, doc.orig_size), out_path, log);
    return;
  }
  uint8_t byte_of[65536];
  for (size_t id = 0; id < 65536; ++id) byte_of[id] = table.present[id] && !table.seq[id].empty() ? table.seq[id][0] : 0;
  std::string out(static_cast<size_t>(std::min(total, doc.orig_size)), '\0');
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>(byte_of[doc.tile_ids[i]]);
  finish(doc, std::move(out), out_path, log);
}

void decode_lang1(const TsDocument& doc, const std::filesystem::path& out_path) {
  decode_lang1(doc, out_path, std::cout);
}
void decode_lang2(const TsDocument& doc, const std::filesystem::path& out_path) {
  decode_lang2(doc, out_path, std::cout);
}

const std::map<int, Decoder> DECODERS = {
    {LANG_1, &decode_lang1}, {LANG_2, &decode_lang2}, {LANG_1E, &decode_lang1}, {LANG_2E, &decode_lang2}};

void decode_document(TsDocument doc, const std::filesystem::path& out_path,
                     const std::optional<std::string>& passphrase, std::ostream& log) {
  log << "Language : " << doc.language_name << std::endl;
  if (is_encrypted(doc.language_id)) {
    if (!passphrase || passphrase->empty())
      throw Error("This .tsk file is encrypted (Tessark-1E/2E). Provide --key <passphrase> to decode.");
    if (!doc.salt || doc.salt->empty()) throw Error("Encrypted .tsk is missing salt in header.");
    const size_t size = doc.language_id == LANG_2E ? 256 : 12288;
    const Permutation inverse = invert_permutation(derive_permutation(*passphrase, *doc.salt, size));
    doc.tile_ids = apply_permutation(doc.tile_ids, inverse);
    log << "Decrypt : passphrase accepted, permutation reversed (" << size << " symbols)" << std::endl;
  }
  auto decoder = DECODERS.find(doc.language_id);
  if (decoder == DECODERS.end()) throw Error("Unknown language ID: " + std::to_string(doc.language_id));
  decoder->second(doc, out_path, log);
}

void decode(const std::filesystem::path& tsk_path, const std::filesystem::path& out_path,
            const std::optional<std::string>& passphrase, std::ostream& log) {
  decode_document(read_tsk(tsk_path), out_path, passphrase, log);
}

void decode(const std::filesystem::path& tsk_path, const std::filesystem::path& out_path,
            const std::optional<std::string>& passphrase) {
  decode(tsk_path, out_path, passphrase, std::cout);
}

namespace {

std::string_view last_component(std::string_view path) {
  size_t cut = path.find_last_of("/\\");
  return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

// From the last dot on, when that dot is neither the first nor the last character.
std::string_view extension_of(std::string_view name) {
  std::string_view last = last_component(name);
  size_t dot = last.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == last.size()) return {};
  return last.substr(dot);
}

}  // namespace

std::string default_output_name(const std::string& tsk_path, const std::string& source_name) {
  std::string_view last = last_component(tsk_path);
  std::string_view stem = last.substr(0, last.size() - extension_of(last).size());
  std::string_view ext = extension_of(source_name);
  // The source name comes from the file: an extension that could not be part of one
  // file name (a NUL byte) is left off.
  if (ext.find('\0') != std::string_view::npos) ext = {};
  return std::string(stem) + ".decoded" + std::string(ext);
}

}  // namespace vk::tsk
