/*
 * Feeds small documents to a ShardWriter and compares the files it writes, or the strings it
 * encodes, with values worked out by hand or by a second route. Each test builds its own writer,
 * and those that write files do so in a temporary directory. Documents go in first, and finish or
 * one of the encode calls then turns what has gathered into output. The later tests hold two
 * routes to the same bytes against each other: text against ids, and one run against many parts.
 */
#include "vk/shard/shard_writer.h"

#include <gtest/gtest.h>

#include <set>

#include "vk/errors.h"
#include "vk/fs.h"
#include "vk/json.h"
#include "vk/shard/shard_decoder.h"
#include "vk/text.h"
#include "vk/testing/shard/raw_shard.h"

namespace vk::shard {
namespace {

using testing::read_words;

TEST(ShardWriter, NumbersSymbolsInFirstSeenOrderAndWritesAscendingRows) {
  vk::fs::TempDir tmp;
  ShardWriter writer;
  writer.add_document("One", "b a b");
  writer.add_document("Two", "a, é");
  writer.finish(tmp.path());

  // Tokens: b ' ' a ' ' b | a ',' ' ' é
  EXPECT_EQ(read_words(tmp.path() / "seq.bin"), (std::vector<uint32_t>{0, 1, 2, 1, 0, 2, 3, 1, 4}));
  // Running totals of the symbol counts 2, 3, 2, 1, 1: symbol i owns the entries of pos.bin from
  // offs[i] up to offs[i + 1]. Symbol 1, the space, has entries 2 to 4, which are the positions 1,
  // 3 and 7.
  EXPECT_EQ(read_words(tmp.path() / "offs.bin"), (std::vector<uint32_t>{0, 2, 5, 7, 8, 9}));
  EXPECT_EQ(read_words(tmp.path() / "pos.bin"), (std::vector<uint32_t>{0, 4, 1, 3, 7, 2, 5, 6, 8}));
  EXPECT_EQ(vk::fs::read_file(tmp.path() / "meta.json"),
            R"({"vocab": ["b", " ", "a", ",", "\u00e9"], "docs": [[0, "One"], [5, "Two"]], "papers": 2})");
}

TEST(ShardWriter, ReportsProgressAsDocumentsArrive) {
  ShardWriter writer;
  EXPECT_EQ(writer.tokens(), 0u);
  writer.add_document("A", "x y");
  EXPECT_EQ(writer.tokens(), 3u);
  EXPECT_EQ(writer.symbols(), 3u);
  writer.add_document("Empty", "");
  writer.add_document("B", "y  x");
  // Three more tokens (y, the double space, x) take the total from 3 to 6. The empty document adds
  // none but still counts as a document.
  EXPECT_EQ(writer.tokens(), 6u);
  EXPECT_EQ(writer.symbols(), 4u);  // the two-space run is a symbol of its own
  EXPECT_EQ(writer.documents(), 3u);
}

TEST(ShardWriter, EmptyDocumentSharesItsStartWithTheNext) {
  vk::fs::TempDir tmp;
  ShardWriter writer;
  writer.add_document("A", "x");
  writer.add_document("Empty", "");
  writer.add_document("B", "y");
  // "Empty" starts at 1 because one token came before it, and "B" starts there too because it
  // added nothing. With include_papers off, the key is left out of the metadata altogether.
  writer.finish(tmp.path(), ShardWriteOptions{.include_papers = false});
  EXPECT_EQ(vk::fs::read_file(tmp.path() / "meta.json"),
            R"({"vocab": ["x", "y"], "docs": [[0, "A"], [1, "Empty"], [1, "B"]]})");
}

TEST(ShardWriter, EmptyShardIsWellFormed) {
  vk::fs::TempDir tmp;
  ShardWriter().finish(tmp.path() / "made" / "here");
  // There is one offset more than there are symbols, so even without symbols the closing 0 is
  // written. The nested target also shows that finish creates missing parent directories.
  EXPECT_EQ(read_words(tmp.path() / "made/here/offs.bin"), (std::vector<uint32_t>{0}));
  EXPECT_EQ(vk::fs::read_file(tmp.path() / "made/here/seq.bin"), "");
  EXPECT_EQ(vk::fs::read_file(tmp.path() / "made/here/meta.json"), R"({"vocab": [], "docs": [], "papers": 0})");
}

TEST(ShardWriter, MetadataIsWrittenInTheJsonWritersForm) {
  // Surfaces and titles that need every kind of escape the JSON writer knows.
  const std::vector<std::pair<std::string, std::string>> docs = {
      {"Quote \" and \\ back", "say \"hi\"\\path\n\tend\r\x01\x7f"},
      {"caf\u00e9 \U0001F600", "na\u00efve \U0001F600\f\b"},
      {"", "x"},
  };
  for (const bool papers : {true, false}) {
    ShardWriter writer;
    vk::json::Json expected = vk::json::Json::object();
    expected["vocab"] = vk::json::Json::array();
    expected["docs"] = vk::json::Json::array();
    std::set<std::string_view> seen;
    for (const auto& [title, text] : docs) {
      // The token count must be read before the document is added, since at that moment it is the
      // document's start.
      expected["docs"].push_back(vk::json::Json::array({writer.tokens(), title}));
      writer.add_document(title, text);
      for (std::string_view token : vk::text::tok(text)) {
        // insert reports true only for a token not met before, which gives the vocabulary in
        // first-seen order.
        if (seen.insert(token).second) expected["vocab"].push_back(std::string(token));
      }
    }
    if (papers) expected["papers"] = docs.size();
    EXPECT_EQ(writer.encode_meta(ShardWriteOptions{.include_papers = papers}), vk::json::dump(expected));
  }
}

TEST(ShardWriter, DocumentsOfIdsNumberedElsewhereGiveTheSameFiles) {
  vk::fs::TempDir tmp;
  ShardWriter by_text;
  by_text.add_document("One", "b a b");
  by_text.add_document("Two", "a, \u00e9 b");
  by_text.finish(tmp.path() / "text");

  // The same tokens, their ids asked for in the order the text first shows them.
  ShardWriter by_ids;
  auto ids = [&](std::initializer_list<std::string_view> tokens) {
    std::vector<uint32_t> out;
    // symbol_id hands out a number on first request, so the order of these calls fixes the
    // numbering.
    for (std::string_view t : tokens) out.push_back(by_ids.symbol_id(t));
    return out;
  };
  by_ids.add_document_ids("One", ids({"b", " ", "a", " ", "b"}));
  by_ids.add_document_ids("Two", ids({"a", ",", " ", "\u00e9", " ", "b"}));
  by_ids.finish(tmp.path() / "ids");
  for (const char* file : {"seq.bin", "pos.bin", "offs.bin", "meta.json"}) {
    EXPECT_EQ(vk::fs::read_file(tmp.path() / "ids" / file), vk::fs::read_file(tmp.path() / "text" / file)) << file;
  }

  // Five symbols exist, numbered 0 to 4, so 5 is the first id out of range. The valid 0 before it
  // must not leave a partial document behind.
  const std::vector<uint32_t> unknown{0, 5};
  EXPECT_THROW(by_ids.add_document_ids("Three", unknown), vk::InvalidArgument);
  EXPECT_EQ(by_ids.documents(), 2u);
}

TEST(ShardWriter, StreamAndIndexMadeInPartsAreTheSameBytes) {
  // Frequent and rare symbols, rows that span several runs of the stream.
  ShardWriter writer;
  uint32_t x = 1;
  for (int d = 0; d < 30; ++d) {
    std::string text;
    for (int w = 0; w < 2000; ++w) {
      // Unsigned arithmetic wraps, so the sequence is the same on every run. The first 15
      // documents draw from 300 numbered words, the rest from 9000.
      x = x * 1103515245u + 12345u;
      text += (x >> 16) % 4 == 0 ? "the " : "w" + std::to_string((x >> 8) % (d < 15 ? 300 : 9000)) + " ";
    }
    writer.add_document("doc " + std::to_string(d), text);
  }
  const std::array<std::string, 3> serial = writer.encode_stream_and_index();
  for (size_t parts : {2, 3, 8, 64}) {
    std::vector<size_t> ran;
    // Parts run last to first, as threads may take them.
    const auto made = writer.encode_stream_and_index(parts, [&](size_t n, const std::function<void(size_t)>& part) {
      // With n = 3 this runs parts 2, 1, 0, so a part that relied on an earlier one having
      // finished would change the bytes.
      for (size_t i = n; i-- > 0;) {
        part(i);
        ran.push_back(i);
      }
    });
    for (size_t f = 0; f < 3; ++f) EXPECT_EQ(made[f], serial[f]) << SHARD_FILES[f] << " in " << parts << " parts";
    // Fails if the encoder never used the runner, in which case the comparison above would prove
    // nothing about parts.
    EXPECT_FALSE(ran.empty());
  }
}

TEST(ShardWriter, RejectsInvalidUtf8) {
  ShardWriter writer;
  // The byte ff occurs nowhere in UTF-8, and c3 below lacks its continuation byte. Text and title
  // are both checked, and a refused document is not counted.
  EXPECT_THROW(writer.add_document("ok", "bad \xff byte"), vk::InvalidArgument);
  EXPECT_THROW(writer.add_document("bad \xc3", "ok"), vk::InvalidArgument);
  EXPECT_EQ(writer.documents(), 0u);
}

TEST(ShardWriter, NamesTheDirectoryItCannotCreate) {
  vk::fs::TempDir tmp;
  vk::fs::write_file(tmp.path() / "plain", "a file");
  try {
    // A regular file stands where a parent directory is needed, so creating the path has to fail.
    ShardWriter().finish(tmp.path() / "plain" / "shard");
    FAIL() << "expected a FileError";
  } catch (const vk::FileError& e) {
    EXPECT_NE(std::string(e.what()).find("plain"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace vk::shard
