#include "vk/tsk/decoder.h"

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>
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

constexpr size_t kOutputBlock = 1u << 20;

// The output file of the file decoders, opened only once the input has been checked (so a
// decoding error leaves an existing file alone) and removed again unless finished.
class FileSink : public OutputSink {
 public:
  explicit FileSink(const std::filesystem::path& path) : path_(path) {}
  FileSink(const FileSink&) = delete;
  FileSink& operator=(const FileSink&) = delete;
  ~FileSink() override {
    if (file_) {
      std::fclose(file_);
      std::remove(path_.c_str());
    }
  }
  void begin(uint64_t) override {
    file_ = std::fopen(path_.c_str(), "wb");
    if (!file_) fail(errno);
  }
  void write(const char* data, size_t size) override {
    if (std::fwrite(data, 1, size, file_) != size) fail(errno ? errno : EIO);
  }
  void finish() override {
    std::FILE* f = std::exchange(file_, nullptr);
    if (std::fclose(f) != 0) {
      const int err = errno;
      std::remove(path_.c_str());
      fail(err);
    }
  }

 private:
  [[noreturn]] void fail(int err) const { throw FileError(path_.string() + ": " + std::strerror(err)); }

  std::filesystem::path path_;
  std::FILE* file_ = nullptr;
};

// The decoded bytes, handed to the sink block by block as they are produced: a second
// thread hashes each full block and passes it on while the next one fills, so memory
// stays at two blocks whatever the size of the result (a small file of tiles may
// legitimately stand for gigabytes). A sink's failure ends the decode at the next block.
class BlockOutput {
 public:
  BlockOutput(OutputSink& sink, uint64_t size) : sink_(sink) {
    sink_.begin(size);
    for (auto& b : blocks_) b.resize(kOutputBlock);
    worker_ = std::thread([this] { run(); });
  }
  BlockOutput(const BlockOutput&) = delete;
  BlockOutput& operator=(const BlockOutput&) = delete;
  ~BlockOutput() { stop(); }

  // Free room in the current block (at least one byte) and where it starts.
  char* room(size_t& n) {
    n = kOutputBlock - used_;
    return blocks_[current_].data() + used_;
  }
  // The first `n` bytes of the room are final.
  void commit(size_t n) {
    used_ += n;
    if (used_ == kOutputBlock) hand_over();
  }
  void append(const char* p, size_t n) {
    while (n > 0) {
      size_t free;
      char* at = room(free);
      const size_t take = std::min(free, n);
      std::memcpy(at, p, take);
      p += take;
      n -= take;
      commit(take);
    }
  }

  // Passes on the last block and finishes the sink; gives the digest of all its bytes.
  crypto::Digest finish() {
    if (used_ > 0) hand_over();
    stop();
    if (failure_) std::rethrow_exception(failure_);
    sink_.finish();
    return sha_.finish();
  }

 private:
  // Gives the full current block to the worker, once it is done with the other one.
  void hand_over() {
    std::unique_lock<std::mutex> hold(lock_);
    wake_.wait(hold, [&] { return !pending_; });
    if (failure_) std::rethrow_exception(failure_);
    pending_ = true;
    pending_index_ = current_;
    pending_size_ = used_;
    wake_.notify_all();
    current_ ^= 1;
    used_ = 0;
  }

  void stop() {
    if (!worker_.joinable()) return;
    {
      std::lock_guard<std::mutex> hold(lock_);
      closing_ = true;
    }
    wake_.notify_all();
    worker_.join();
  }

  void run() {
    for (;;) {
      size_t index, size;
      {
        std::unique_lock<std::mutex> hold(lock_);
        wake_.wait(hold, [&] { return pending_ || closing_; });
        if (!pending_) return;
        index = pending_index_;
        size = pending_size_;
      }
      std::exception_ptr failed;
      if (!failure_) {
        sha_.update(blocks_[index].data(), size);
        try {
          sink_.write(blocks_[index].data(), size);
        } catch (...) {
          failed = std::current_exception();
        }
      }
      {
        std::lock_guard<std::mutex> hold(lock_);
        if (failed) failure_ = failed;
        pending_ = false;
      }
      wake_.notify_all();
    }
  }

  OutputSink& sink_;
  std::vector<char> blocks_[2];
  size_t current_ = 0, used_ = 0;
  crypto::Sha256 sha_;
  std::mutex lock_;
  std::condition_variable wake_;
  bool pending_ = false, closing_ = false;
  size_t pending_index_ = 0, pending_size_ = 0;
  std::exception_ptr failure_;  // set by the worker under the lock, read after a handshake
  std::thread worker_;
};

// The end of a decode: finish the sink and verify.
DecodeResult finish(const TsDocument& doc, uint64_t size, BlockOutput& out) {
  return {size, out.finish() == doc.sha256};
}

bool report(const DecodeResult& result, const std::filesystem::path& out_path, std::ostream& log) {
  log << "Decoded  : " << text::with_commas(static_cast<long long>(result.size)) << " bytes -> " << out_path.string()
      << "\n";
  log << (result.digest_matches ? "SHA-256 match -- perfect reconstruction" : "HASH MISMATCH") << std::endl;
  return result.digest_matches;
}

// Writes the sequences of checked `ids`, `left` bytes in all.
void assemble(const TileIds& ids, const SymbolTable& table, uint64_t left, BlockOutput& out) {
  for (uint16_t s : ids) {
    if (left == 0) break;
    const std::string_view seq = table.seq[s];
    const size_t n = static_cast<size_t>(std::min<uint64_t>(seq.size(), left));
    out.append(seq.data(), n);
    left -= n;
  }
}

DecodeResult lang1_into(const TsDocument& doc, OutputSink& sink) {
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

  const uint64_t size = std::min(total, doc.orig_size);
  BlockOutput out(sink, size);
  if (plain) {
    assemble(doc.tile_ids, table, size, out);
  } else {
    uint64_t left = size;
    pending = -1;
    for (uint16_t s : doc.tile_ids) {
      if (left == 0) break;
      if (s < escapes && s < 16) {
        pending = s;
      } else if (s < escapes) {
        const char byte = static_cast<char>((pending * 16) | (s - 16));
        out.append(&byte, 1);
        --left;
        pending = -1;
      } else {
        const std::string_view seq = table.seq[s];
        const size_t n = static_cast<size_t>(std::min<uint64_t>(seq.size(), left));
        out.append(seq.data(), n);
        left -= n;
      }
    }
  }
  return finish(doc, size, out);
}

DecodeResult lang2_into(const TsDocument& doc, OutputSink& sink) {
  // The usual file maps each symbol to one byte: a straight table lookup per tile.
  std::vector<uint8_t> byte_of(65536, 0);
  std::vector<uint8_t> single(65536, 0);
  for (const auto& [id, bytes] : doc.codebook) {
    single[id] = bytes.size() == 1;
    byte_of[id] = single[id] ? static_cast<uint8_t>(bytes[0]) : 0;
  }
  const size_t n = doc.tile_ids.size();
  const uint16_t* const ids = doc.tile_ids.data();
  uint8_t all_single = 1;
  for (size_t i = 0; i < n; ++i) all_single &= single[ids[i]];  // tiles past the cut too
  if (all_single) {
    const uint64_t size = std::min<uint64_t>(n, doc.orig_size);
    BlockOutput out(sink, size);
    const uint8_t* const map = byte_of.data();
    for (size_t at = 0; at < size;) {
      size_t free;
      char* dst = out.room(free);
      const size_t take = static_cast<size_t>(std::min<uint64_t>(free, size - at));
      for (size_t i = 0; i < take; ++i) dst[i] = static_cast<char>(map[ids[at + i]]);
      out.commit(take);
      at += take;
    }
    return finish(doc, size, out);
  }

  // Sequences of other lengths, or an unknown symbol.
  const SymbolTable table(doc);
  uint64_t total = 0;
  for (uint16_t s : doc.tile_ids) {
    const int32_t len = table.length[s];
    if (len < 0) throw Error("Tessark-2: unknown symbol ID " + std::to_string(s) + " \u2014 corrupt .tsk?");
    total += static_cast<uint64_t>(len);
  }
  const uint64_t size = std::min(total, doc.orig_size);
  BlockOutput out(sink, size);
  assemble(doc.tile_ids, table, size, out);
  return finish(doc, size, out);
}

}  // namespace

bool decode_lang1(const TsDocument& doc, const std::filesystem::path& out_path, std::ostream& log) {
  FileSink file(out_path);
  return report(lang1_into(doc, file), out_path, log);
}
bool decode_lang2(const TsDocument& doc, const std::filesystem::path& out_path, std::ostream& log) {
  FileSink file(out_path);
  return report(lang2_into(doc, file), out_path, log);
}

bool decode_lang1(const TsDocument& doc, const std::filesystem::path& out_path) {
  return decode_lang1(doc, out_path, std::cout);
}
bool decode_lang2(const TsDocument& doc, const std::filesystem::path& out_path) {
  return decode_lang2(doc, out_path, std::cout);
}

const std::map<int, Decoder> DECODERS = {
    {LANG_1, &decode_lang1}, {LANG_2, &decode_lang2}, {LANG_1E, &decode_lang1}, {LANG_2E, &decode_lang2}};

OutputTooLarge::OutputTooLarge(uint64_t declared_size, uint64_t limit_bytes)
    : Error("the file would decode to " +
            text::with_commas(static_cast<long long>(std::min<uint64_t>(declared_size, INT64_MAX))) +
            " bytes, more than the " +
            text::with_commas(static_cast<long long>(std::min<uint64_t>(limit_bytes, INT64_MAX))) + " allowed here"),
      size(declared_size),
      limit(limit_bytes) {}

void MemorySink::begin(uint64_t size) {
  if (size > limit_) throw OutputTooLarge(size, limit_);
  bytes_.clear();
  bytes_.reserve(static_cast<size_t>(size));  // one allocation: the size is exact
}

void MemorySink::write(const char* data, size_t size) {
  if (bytes_.size() + size > limit_) throw OutputTooLarge(bytes_.size() + size, limit_);
  bytes_.append(data, size);
}

namespace {

// What every decode begins with: the size bound, then the passphrase permutation of an
// encrypted language undone. Report lines go to `log` when there is one.
void prepare(TsDocument& doc, const std::optional<std::string>& passphrase, uint64_t max_output_bytes,
             std::ostream* log) {
  if (log) *log << "Language : " << doc.language_name << std::endl;
  if (doc.orig_size > max_output_bytes) throw OutputTooLarge(doc.orig_size, max_output_bytes);
  if (is_encrypted(doc.language_id)) {
    if (!passphrase || passphrase->empty())
      throw Error("This .tsk file is encrypted (Tessark-1E/2E). Provide --key <passphrase> to decode.");
    if (!doc.salt || doc.salt->empty()) throw Error("Encrypted .tsk is missing salt in header.");
    const size_t size = doc.language_id == LANG_2E ? 256 : 12288;
    const Permutation inverse = invert_permutation(derive_permutation(*passphrase, *doc.salt, size));
    doc.tile_ids = apply_permutation(doc.tile_ids, inverse);
    if (log) *log << "Decrypt : passphrase accepted, permutation reversed (" << size << " symbols)" << std::endl;
  }
}

[[noreturn]] void unknown_language(const TsDocument& doc) {
  throw Error("Unknown language ID: " + std::to_string(doc.language_id));
}

}  // namespace

bool decode_document(TsDocument doc, const std::filesystem::path& out_path,
                     const std::optional<std::string>& passphrase, std::ostream& log, uint64_t max_output_bytes) {
  prepare(doc, passphrase, max_output_bytes, &log);
  auto decoder = DECODERS.find(doc.language_id);
  if (decoder == DECODERS.end()) unknown_language(doc);
  return decoder->second(doc, out_path, log);
}

DecodeResult decode_document_to(TsDocument doc, OutputSink& sink, const std::optional<std::string>& passphrase,
                                uint64_t max_output_bytes) {
  prepare(doc, passphrase, max_output_bytes, nullptr);
  if (doc.language_id == LANG_1 || doc.language_id == LANG_1E) return lang1_into(doc, sink);
  if (doc.language_id == LANG_2 || doc.language_id == LANG_2E) return lang2_into(doc, sink);
  unknown_language(doc);
}

bool decode(const std::filesystem::path& tsk_path, const std::filesystem::path& out_path,
            const std::optional<std::string>& passphrase, std::ostream& log) {
  return decode_document(read_tsk(tsk_path), out_path, passphrase, log);
}

bool decode(const std::filesystem::path& tsk_path, const std::filesystem::path& out_path,
            const std::optional<std::string>& passphrase) {
  return decode(tsk_path, out_path, passphrase, std::cout);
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
