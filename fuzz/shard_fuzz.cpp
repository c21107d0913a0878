// Shard loading and every shard operation on arbitrary data. The input is cut into the
// four shard files (three little-endian u32 lengths first, meta.json takes the rest);
// loading may refuse the data, and every operation either answers or throws a vk::Error.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "vk/errors.h"
#include "vk/fs.h"
#include "vk/shard/shard_decoder.h"

namespace {

// The function-local static is built on the first call and shared by every input of the process,
// so each run overwrites the same four files instead of creating a new directory.
const vk::fs::TempDir& scratch() {
  static vk::fs::TempDir dir("vk_fuzz_shard_");
  return dir;
}

// Cuts up to `want` bytes off the front and moves the caller's `data` and `size` past them. A
// request beyond the end gives whatever is left, down to an empty string.
std::string take(const uint8_t*& data, size_t& size, size_t want) {
  size_t n = want < size ? want : size;
  std::string out(reinterpret_cast<const char*>(data), n);
  data += n;
  size -= n;
  return out;
}

// When fewer than four bytes remain, those missing stay zero. The modulo keeps a length at 4095 or
// less: 4097 becomes 1.
uint32_t take_length(const uint8_t*& data, size_t& size) {
  uint32_t v = 0;
  std::string b = take(data, size, 4);
  std::memcpy(&v, b.data(), b.size());
  return v % 4096;
}

// Swallows vk::Error alone; any other exception escapes and ends the run as a finding.
template <class F>
void tolerate(F&& f) {
  try {
    f();
  } catch (const vk::Error&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto& dir = scratch().path();
  // A braced list is evaluated left to right, so the three lengths leave the input in the order of
  // `names`.
  uint32_t lens[3] = {take_length(data, size), take_length(data, size), take_length(data, size)};
  const char* names[] = {"seq.bin", "pos.bin", "offs.bin"};
  for (int i = 0; i < 3; ++i) vk::fs::write_file(dir / names[i], take(data, size, lens[i]));
  vk::fs::write_file(dir / "meta.json", take(data, size, size));

  std::optional<vk::shard::ShardDecoder> shard;
  try {
    shard.emplace(dir);
  } catch (const vk::Error&) {
    return 0;
  }
  const int64_t total = shard->total();
  // One id below the range, two ordinary ones, and the vocabulary size, which is one past the last
  // index.
  for (int64_t id : {int64_t{-1}, int64_t{0}, int64_t{1}, static_cast<int64_t>(shard->vocab().size())}) {
    tolerate([&] { (void)shard->translate(id); });
  }
  for (int64_t p : {int64_t{-3}, int64_t{0}, total / 2, total - 1, total, total + 7}) {
    tolerate([&] { (void)shard->doc_of(p); });
    tolerate([&] { (void)shard->decode(p, p + 40); });
  }
  tolerate([&] { (void)shard->decode(-5, total + 5); });
  size_t probes = 0;
  for (std::string_view surface : shard->vocab()) {
    // Eight surfaces at most, so a large vocabulary does not slow each run.
    if (++probes > 8) break;
    (void)shard->lookup(surface);
    tolerate([&] { (void)shard->recall(std::string(surface), 16, 5); });
    tolerate([&] { (void)shard->recall(std::string(surface) + " " + std::string(surface), 2, 1); });
    if (auto id = shard->lookup(surface)) {
      tolerate([&] { (void)shard->occurrences_by_document(*id); });
      tolerate([&] { (void)shard->positions_between(*id, total / 4, total); });
      // The same id twice, to exercise duplicate handling.
      const uint32_t ids[] = {*id, *id};
      tolerate([&] { (void)shard->credit_documents(ids, 3); });
    }
  }
  for (int64_t p : {int64_t{0}, total - 1, total}) tolerate([&] { (void)shard->token_at(p); });
  return 0;
}
