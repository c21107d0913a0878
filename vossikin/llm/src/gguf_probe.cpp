/*
 * Walks the key-value section at the start of a GGUF file and keeps a handful of values, skipping
 * the rest. The reader tracks its own offset against the file size, so a string length or array
 * count taken from the file is compared with the bytes left before memory is allocated or the
 * stream moves. Keys, types and values have to be consumed strictly in file order, because one
 * wrongly sized skip would misread what follows. A failed read ends the probe with no result.
 */
#include "gguf_probe.h"

#include <fstream>
#include <map>

namespace vk::llm {

namespace {

enum GgufType : uint32_t {
  U8 = 0,
  I8 = 1,
  U16 = 2,
  I16 = 3,
  U32 = 4,
  I32 = 5,
  F32 = 6,
  BOOL = 7,
  STRING = 8,
  ARRAY = 9,
  U64 = 10,
  I64 = 11,
  F64 = 12,
};

// Zero stands for a type without a fixed width (STRING, ARRAY) and for an unknown one; skip_value
// tells them apart.
size_t scalar_size(uint32_t type) {
  switch (type) {
    case U8:
    case I8:
    case BOOL: return 1;
    case U16:
    case I16: return 2;
    case U32:
    case I32:
    case F32: return 4;
    case U64:
    case I64:
    case F64: return 8;
    default: return 0;
  }
}

class GgufFileReader {
 public:
  GgufFileReader(std::ifstream& in, uint64_t size) : in_(in), size_(size) {}

  bool bytes(void* p, uint64_t n) { return raw(p, n); }
  bool u32(uint32_t& v) { return raw(&v, 4); }
  bool u64(uint64_t& v) { return raw(&v, 8); }

  // A string longer than keep_max is skipped and still counts as success, leaving s as it was. An
  // overlong key therefore stays empty and its value is skipped like an unknown one.
  bool string(std::string& s, uint64_t keep_max) {
    uint64_t n;
    if (!u64(n) || n > remaining()) return false;
    if (n > keep_max) return skip(n);
    s.resize(n);
    return n == 0 || raw(s.data(), n);
  }

  bool skip(uint64_t n) {
    // Checked before the seek, since a file stream can seek past its end without failing.
    if (n > remaining()) return false;
    in_.seekg(static_cast<std::streamoff>(n), std::ios::cur);
    pos_ += n;
    return static_cast<bool>(in_);
  }

  bool skip_value(uint32_t type, int depth = 0) {
    if (size_t n = scalar_size(type)) return skip(n);
    if (type == STRING) {
      std::string ignored;
      return string(ignored, 0);
    }
    // Arrays may nest at depths 0, 1 and 2; a deeper one fails, which bounds the recursion.
    if (type != ARRAY || depth > 2) return false;
    uint32_t elem;
    uint64_t count;
    if (!u32(elem) || !u64(count)) return false;
    if (size_t n = scalar_size(elem)) {
      // Dividing avoids an overflow in count * n: with 100 bytes left and n = 8, at most 12
      // elements pass.
      return count <= remaining() / n && skip(count * n);
    }
    if (count > remaining()) return false;
    for (uint64_t i = 0; i < count; ++i) {
      if (!skip_value(elem, depth + 1)) return false;
    }
    return true;
  }

 private:
  uint64_t remaining() const { return pos_ <= size_ ? size_ - pos_ : 0; }
  bool raw(void* p, uint64_t n) {
    if (n > remaining()) return false;
    in_.read(static_cast<char*>(p), static_cast<std::streamsize>(n));
    pos_ += n;
    return static_cast<bool>(in_);
  }

  std::ifstream& in_;
  uint64_t size_;
  uint64_t pos_ = 0;
};

}  // namespace

std::optional<GgufHeaderFacts> probe_gguf_header(const std::filesystem::path& path) {
  std::error_code ec;
  uint64_t size = std::filesystem::file_size(path, ec);
  if (ec) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  GgufFileReader r(in, size);

  char magic[4];
  if (!r.bytes(magic, 4) || std::string_view(magic, 4) != "GGUF") return std::nullopt;
  GgufFileReader& body = r;
  uint32_t version;
  uint64_t n_tensors, n_kv;
  if (!body.u32(version) || !body.u64(n_tensors) || !body.u64(n_kv)) return std::nullopt;
  if (version < 2 || version > 3) return std::nullopt;

  GgufHeaderFacts facts;
  std::map<std::string, uint32_t> block_counts;  // {arch}.block_count, arch known only later
  for (uint64_t i = 0; i < n_kv; ++i) {
    std::string key;
    uint32_t type;
    if (!body.string(key, 4096) || !body.u32(type)) return std::nullopt;
    bool is_block_count = key.size() > 12 && key.ends_with(".block_count");
    // A known key with an unexpected type falls through to skip_value, so its fact stays unset and
    // the walk goes on.
    if (key == "general.architecture" && type == STRING) {
      if (!body.string(facts.architecture, 4096)) return std::nullopt;
    } else if (key == "general.name" && type == STRING) {
      if (!body.string(facts.name, 4096)) return std::nullopt;
    } else if ((key == "general.alignment" || key == "general.file_type" || is_block_count) && type == U32) {
      uint32_t v;
      if (!body.u32(v)) return std::nullopt;
      if (key == "general.alignment") {
        facts.alignment = v;
      } else if (key == "general.file_type") {
        facts.file_type = v;
      } else {
        block_counts[key] = v;
      }
    } else if (!body.skip_value(type)) {
      return std::nullopt;
    }
  }
  // Without an architecture this looks for ".block_count" alone, which the length test above never
  // stores.
  if (auto it = block_counts.find(facts.architecture + ".block_count"); it != block_counts.end()) {
    facts.block_count = it->second;
  }
  return facts;
}

}  // namespace vk::llm
