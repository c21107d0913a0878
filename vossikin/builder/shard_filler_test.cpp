// Shards filled in blocks numbered apart give the files of one shard writer fed the
// same documents in one pass, on one thread or many.
#include "vk/builder/shard_filler.h"

#include <gtest/gtest.h>

#include "vk/errors.h"
#include "vk/text.h"

namespace vk::builder {
namespace {

std::shared_ptr<NumberedDocument> numbered_document(std::string text) {
  auto doc = std::make_shared<NumberedDocument>();
  doc->text = std::move(text);
  doc->symbols = vk::shard::number_tokens(vk::text::tok(doc->text));
  return doc;
}

std::vector<ZipMember> filled_members(ShardFiller& filler) {
  std::vector<ZipMember> all;
  for (auto& group : filler.close()) {
    for (ZipMember& m : group.get()) all.push_back(std::move(m));
  }
  filler.wait();
  return all;
}

TEST(ShardFiller, BlocksNumberedApartGiveTheFilesOfOnePass) {
  // Words that recur across blocks, words new in later blocks, and one document cut
  // into parts that straddle block boundaries.
  std::vector<std::string> texts;
  for (int d = 0; d < 40; ++d) {
    std::string text;
    for (int w = 0; w < 3000; ++w)
      text += "w" + std::to_string((w * 31 + d * 977) % (200 + d * 50)) + (w % 17 ? " " : ".\n");
    texts.push_back(std::move(text));
  }
  std::string long_text;
  for (int w = 0; w < 150000; ++w) long_text += "long" + std::to_string(w % 7001) + " ";
  texts.push_back(std::move(long_text));

  vk::shard::ShardWriter expected;
  for (size_t d = 0; d + 1 < texts.size(); ++d) expected.add_document("doc " + std::to_string(d), texts[d]);
  const auto long_doc = numbered_document(texts.back());
  const size_t cut = FILL_BLOCK_TOKENS + 123, end = long_doc->symbols.stream.size();
  ASSERT_GT(end, cut + FILL_BLOCK_TOKENS);
  expected.add_document_symbols("long", long_doc->symbols, 0, cut);
  expected.add_document_symbols("long", long_doc->symbols, cut, end);
  const std::array<std::string, 4> files = expected.encode();
  ASSERT_GT(expected.tokens(), 3 * FILL_BLOCK_TOKENS);

  // Room made ahead for none of the tokens, for fewer than the shard holds, and for more.
  const size_t room_for[] = {0, 1000, 2 * static_cast<size_t>(expected.tokens())};
  TaskPool pool(3);
  for (TaskPool* on : {static_cast<TaskPool*>(nullptr), &pool}) {
    for (const size_t tokens : room_for) {
      ShardFiller filler("s007", on, false, tokens);
      for (size_t d = 0; d + 1 < texts.size(); ++d) {
        const auto doc = numbered_document(texts[d]);
        filler.add("doc " + std::to_string(d), doc, 0, doc->symbols.stream.size());
      }
      filler.add("long", long_doc, 0, cut);
      filler.add("long", long_doc, cut, end);
      const std::vector<ZipMember> members = filled_members(filler);
      ASSERT_EQ(members.size(), 4u);
      const char* names[] = {"seq.bin", "pos.bin", "offs.bin", "meta.json"};
      for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(members[i].name, std::string("shards/s007/") + names[i]);
        EXPECT_EQ(members[i].bytes, files[i])
            << names[i] << (on ? " on the pool" : " on one thread") << ", room for " << tokens << " tokens";
      }
    }
  }
}

TEST(ShardFiller, ATokenIndexOutsideItsDocumentFailsTheShard) {
  TaskPool pool(2);
  for (TaskPool* on : {static_cast<TaskPool*>(nullptr), &pool}) {
    auto doc = std::make_shared<NumberedDocument>();
    doc->text = "a b";
    doc->symbols = vk::shard::number_tokens(vk::text::tok(doc->text));
    doc->symbols.stream.push_back(99);
    ShardFiller filler("s001", on);
    filler.add("bad", doc, 0, doc->symbols.stream.size());
    EXPECT_THROW(filled_members(filler), vk::InvalidArgument);
    EXPECT_THROW(filler.add("outside", doc, 2, 1), vk::InvalidArgument);
  }
}

}  // namespace
}  // namespace vk::builder
