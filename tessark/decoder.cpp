#include "vk/tsk/decoder.h"

#include <cstring>
#include <condition_variable>
#include <mutex>
#include <thread>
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

// Symbol id -> its codebook bytes and their length (-1 for an id the codebook lacks).
struct SymbolTable {
  explicit SymbolTable(const TsDocument& doc) : seq(65536), length(65536, -1) {
    for (const auto& [id, bytes] : doc.codebook) {
      seq[id] = bytes;
      length[id] = static_cast<int32_t>(bytes.size());
    }
  }
  std::vector<std::string_view> seq;
  std::vector<int32_t> length;
};

// SHA-256 of a buffer computed on a second thread while the buffer is filled front to
// back, so that verifying costs little beyond the decode itself.
class TrailingHash {
 public:
  explicit TrailingHash(const std::string& buffer) : data_(buffer.data()), worker_([this] { run(); }) {}
  TrailingHash(const TrailingHash&) = delete;
  TrailingHash& operator=(const TrailingHash&) = delete;
  ~TrailingHash() {
    if (worker_.joinable()) {
      close(0, true);
      worker_.join();
    }
  }

  // The first `filled` bytes are final.
  void advance(size_t filled) {
    {
      std::lock_guard<std::mutex> hold(lock_);
      filled_ = filled;
    }
    wake_.notify_one();
  }

  // The digest of the first `total` bytes.
  crypto::Digest digest(size_t total) {
    close(total, false);
    worker_.join();
    return result_;
  }

 private:
  void close(size_t total, bool abandon) {
    {
      std::lock_guard<std::mutex> hold(lock_);
      if (!abandon) filled_ = total;
      closed_ = true;
      abandoned_ = abandon;
    }
    wake_.notify_one();
  }

  void run() {
    crypto::Sha256 sha;
    size_t hashed = 0;
    for (;;) {
      size_t upto;
      bool closed;
      {
        std::unique_lock<std::mutex> hold(lock_);
        wake_.wait(hold, [&] { return filled_ > hashed || closed_; });
        if (abandoned_) return;
        upto = filled_;
        closed = closed_;
      }
      if (upto > hashed) {
        sha.update(data_ + hashed, upto - hashed);
        hashed = upto;
      } else if (closed) {
        result_ = sha.finish();
        return;
      }
    }
  }

  const char* data_;
  std::mutex lock_;
  std::condition_variable wake_;
  size_t filled_ = 0;
  bool closed_ = false;
  bool abandoned_ = false;
  crypto::Digest result_{};
  std::thread worker_;
};

constexpr size_t kHashStep = 1u << 20;

// The result, already cut to `orig_size`, with the verdict of its digest. The hash reads
// the buffer in place, so it is moved out only after the digest is done.
DecodedBytes finish(const TsDocument& doc, std::string& bytes, TrailingHash& hash) {
  const bool match = hash.digest(bytes.size()) == doc.sha256;
  return {std::move(bytes), match};
}

// Writes a decoded result and reports it.
void write_and_report(const DecodedBytes& decoded, const std::filesystem::path& out_path, std::ostream& log) {
  fs::write_file(out_path, decoded.bytes);
  log << "Decoded  : " << text::with_commas(static_cast<long long>(decoded.bytes.size())) << " bytes -> "
      << out_path.string() << "\n";
  log << (decoded.digest_matches ? "SHA-256 match -- perfect reconstruction" : "HASH MISMATCH") << std::endl;
}

// Copies the sequences of checked `ids` into `out` (sized to the cut result), hashing behind.
void assemble(const TileIds& ids, const SymbolTable& table, std::string& out, TrailingHash& hash) {
  char* const begin = out.data();
  char* p = begin;
  char* const end = begin + out.size();
  char* next_step = begin + kHashStep;
  for (uint16_t s : ids) {
    if (p == end) break;
    const std::string_view seq = table.seq[s];
    const size_t n = std::min<size_t>(seq.size(), static_cast<size_t>(end - p));
    std::memcpy(p, seq.data(), n);
    p += n;
    if (p >= next_step) {
      hash.advance(static_cast<size_t>(p - begin));
      next_step = p + kHashStep;
    }
  }
}

DecodedBytes lang1_to_memory(const TsDocument& doc) {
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
        throw Error("Tessark-1: nibble pair " + std::to_string(pending) + "/" + std::to_string(s) + " spells " +
                    std::to_string(value) + ", not a byte \u2014 corrupt .tsk?");
      pending = -1;
      total += 1;
      plain = false;
    } else {
      if (pending >= 0) throw Error("High nibble not followed by low nibble");
      const int32_t len = table.length[s];
      if (len < 0) throw Error("Tessark-1: unknown symbol ID " + std::to_string(s) + " \u2014 corrupt .tsk?");
      total += static_cast<uint64_t>(len);
    }
  }

  std::string out(static_cast<size_t>(std::min(total, doc.orig_size)), '\0');
  TrailingHash hash(out);
  if (plain) {
    assemble(doc.tile_ids, table, out, hash);
  } else {
    char* const begin = out.data();
    char* p = begin;
    char* const end = begin + out.size();
    char* next_step = begin + kHashStep;
    pending = -1;
    for (uint16_t s : doc.tile_ids) {
      if (p == end) break;
      if (s < escapes && s < 16) {
        pending = s;
      } else if (s < escapes) {
        *p++ = static_cast<char>((pending * 16) | (s - 16));
        pending = -1;
      } else {
        const std::string_view seq = table.seq[s];
        const size_t n = std::min<size_t>(seq.size(), static_cast<size_t>(end - p));
        std::memcpy(p, seq.data(), n);
        p += n;
      }
      if (p >= next_step) {
        hash.advance(static_cast<size_t>(p - begin));
        next_step = p + kHashStep;
      }
    }
  }
  return finish(doc, out, hash);
}

DecodedBytes lang2_to_memory(const TsDocument& doc) {
  // The usual file maps each symbol to one byte: decode in one pass, checking as it goes.
  std::vector<uint8_t> byte_of(65536, 0);
  std::vector<uint8_t> single(65536, 0);
  for (const auto& [id, bytes] : doc.codebook) {
    single[id] = bytes.size() == 1;
    byte_of[id] = single[id] ? static_cast<uint8_t>(bytes[0]) : 0;
  }
  const size_t n = doc.tile_ids.size();
  const uint16_t* const ids = doc.tile_ids.data();
  uint8_t all_single = 1;
  {
    std::string out(static_cast<size_t>(std::min<uint64_t>(n, doc.orig_size)), '\0');
    TrailingHash hash(out);
    char* const dst = out.data();
    const uint8_t* const map = byte_of.data();
    const uint8_t* const ok = single.data();
    for (size_t at = 0; at < out.size(); at += kHashStep) {
      const size_t stop = std::min(out.size(), at + kHashStep);
      for (size_t i = at; i < stop; ++i) {
        dst[i] = static_cast<char>(map[ids[i]]);
        all_single &= ok[ids[i]];
      }
      if (!all_single) break;
      hash.advance(stop);
    }
    for (size_t i = out.size(); i < n && all_single; ++i) all_single &= ok[ids[i]];  // tiles past the cut
    if (all_single) return finish(doc, out, hash);
  }

  // Sequences of other lengths, or an unknown symbol.
  const SymbolTable table(doc);
  uint64_t total = 0;
  for (uint16_t s : doc.tile_ids) {
    const int32_t len = table.length[s];
    if (len < 0) throw Error("Tessark-2: unknown symbol ID " + std::to_string(s) + " \u2014 corrupt .tsk?");
    total += static_cast<uint64_t>(len);
  }
  std::string out(static_cast<size_t>(std::min(total, doc.orig_size)), '\0');
  TrailingHash hash(out);
  assemble(doc.tile_ids, table, out, hash);
  return finish(doc, out, hash);
}

// Reverses the passphrase permutation of an encrypted language in place (reporting it
// when `log` is given); plain languages are left as they are.
void undo_permutation(TsDocument& doc, const std::optional<std::string>& passphrase, std::ostream* log) {
  if (!is_encrypted(doc.language_id)) return;
  if (!passphrase || passphrase->empty())
    throw Error("This .tsk file is encrypted (Tessark-1E/2E). Provide --key <passphrase> to decode.");
  if (!doc.salt || doc.salt->empty()) throw Error("Encrypted .tsk is missing salt in header.");
  const size_t size = doc.language_id == LANG_2E ? 256 : 12288;
  const Permutation inverse = invert_permutation(derive_permutation(*passphrase, *doc.salt, size));
  doc.tile_ids = apply_permutation(doc.tile_ids, inverse);
  if (log) *log << "Decrypt : passphrase accepted, permutation reversed (" << size << " symbols)" << std::endl;
}

}  // namespace

void decode_lang1(const TsDocument& doc, const std::filesystem::path& out_path, std::ostream& log) {
  write_and_report(lang1_to_memory(doc), out_path, log);
}
void decode_lang2(const TsDocument& doc, const std::filesystem::path& out_path, std::ostream& log) {
  write_and_report(lang2_to_memory(doc), out_path, log);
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
  undo_permutation(doc, passphrase, &log);
  auto decoder = DECODERS.find(doc.language_id);
  if (decoder == DECODERS.end()) throw Error("Unknown language ID: " + std::to_string(doc.language_id));
  decoder->second(doc, out_path, log);
}

DecodedBytes decode_to_memory(TsDocument doc, const std::optional<std::string>& passphrase) {
  undo_permutation(doc, passphrase, nullptr);
  switch (doc.language_id) {
    case LANG_1:
    case LANG_1E:
      return lang1_to_memory(doc);
    case LANG_2:
    case LANG_2E:
      return lang2_to_memory(doc);
    default:
      throw Error("Unknown language ID: " + std::to_string(doc.language_id));
  }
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
