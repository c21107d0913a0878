// Pack opening on arbitrary archives: the ZIP reader, the manifests (any encoding) and the
// shards inside, extracted and read in place (the ZIP directory read for member places,
// the lexicons). Opening either gives a realm, which is searched, recalled and closed,
// or fails with a vk::Error; nothing may be written outside the work directory.
#include <cstddef>
#include <cstdint>
#include <string>

#include "vk/errors.h"
#include "vk/fs.h"
#include "vk/realm/pack.h"

namespace {

const vk::fs::TempDir& scratch() {
  static vk::fs::TempDir dir("vk_fuzz_pack_");
  return dir;
}

}  // namespace

namespace {

void exercise(const vk::realm::LocalRealm& realm) {
  try {
    (void)realm.search("What does the Kernel say about memory?", 5);
    (void)realm.recall("the kernel", 5);
    (void)realm.best_passages("What does the Kernel say about memory?", 5);
  } catch (const vk::Error&) {
  }
  (void)realm.stats();
  (void)realm.has_figures();
  (void)realm.figures_for(std::string("a"));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto& base = scratch().path();
  const auto pack = base / "input.vkn";
  const auto work = base / "work";
  vk::fs::write_file(pack, std::string_view(reinterpret_cast<const char*>(data), size));
  try {
    (void)vk::realm::read_manifest(pack);
  } catch (const vk::Error&) {
  }
  try {
    vk::realm::LocalRealm realm = vk::realm::open_pack(pack, work);
    exercise(realm);
    realm.close();
  } catch (const vk::Error&) {
  }
  try {
    (void)vk::realm::pack_layout(pack);
    if (auto realm = vk::realm::open_pack_in_place(pack)) exercise(*realm);
  } catch (const vk::Error&) {
  }
  vk::fs::remove_tree_quietly(work);
  return 0;
}
