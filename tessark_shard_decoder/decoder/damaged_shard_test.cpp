// Shards that break the format: load errors that name the file or value, and operations
// that fail cleanly (never reading outside an array) on data that breaks the invariants.
#include <gtest/gtest.h>

#include <functional>

#include "shard_meta.h"
#include "vk/errors.h"
#include "vk/fs.h"
#include "vk/shard/shard_decoder.h"
#include "vk/shard/shard_writer.h"
#include "vk/testing/shard/raw_shard.h"

namespace vk::shard {
namespace {

namespace stdfs = std::filesystem;
using testing::read_words;
using testing::write_words;

// Writes the good shard "the cat sat on the mat" (one document) into dir.
void write_good_shard(const stdfs::path& dir) {
  // The text has 11 tokens, six of them distinct, in a single document starting at 0. The cases
  // below rely on these numbers when they name positions, symbol ids or words of the .bin files.
  const TitledText doc{"Cats", "the cat sat on the mat"};
  write_shard(dir, std::span(&doc, 1));
}

// Only meta.json changes, while seq.bin, pos.bin and offs.bin stay as write_good_shard left them.
// A test that goes on to decode must therefore supply a vocabulary fitting ids 0 to 5.
void replace_meta(const stdfs::path& dir, const std::string& json) { vk::fs::write_file(dir / "meta.json", json); }

// The error type a damaged load must raise: an unreadable file, well-formed data of the wrong
// shape or size, broken JSON text, or a required key that is absent.
enum class Kind { File, Format, Json, KeyMissing };

// One way to damage a shard before loading, with the error it must cause.
struct LoadCase {
  const char* name;
  // Receives the shard directory after the good shard has been written, and before the decoder is
  // constructed.
  std::function<void(const stdfs::path&)> damage;
  Kind kind;
  std::vector<std::string> message_parts;  // each must appear in the error's message
};

// The casts go through the dynamic type, so an exception derived from the expected class also
// counts as a match.
bool is_kind(const std::exception& e, Kind kind) {
  switch (kind) {
    case Kind::File: return dynamic_cast<const vk::FileError*>(&e) != nullptr;
    case Kind::Format: return dynamic_cast<const ShardFormatError*>(&e) != nullptr;
    case Kind::Json: return dynamic_cast<const vk::JsonDecodeError*>(&e) != nullptr;
    case Kind::KeyMissing: return dynamic_cast<const vk::KeyMissing*>(&e) != nullptr;
  }
  // Reached only for a value outside the enum; each enumerator returns from the switch.
  return false;
}

// Each case runs on a shard of its own, so the one damage it applies is the only possible cause of
// the error. Both the exception type and parts of its message are checked, because the message has
// to lead a user to the broken file or entry.
TEST(DamagedShard, LoadFailsNamingTheFileOrValue) {
  // A valid docs member to splice into hand-written JSON, so that the fault under test is the only
  // one in the text. Lambdas using it capture by copy.
  const std::string docs = R"("docs": [[0, "Cats"]])";
  const LoadCase cases[] = {
      {"missing seq.bin", [](auto& d) { stdfs::remove(d / "seq.bin"); }, Kind::File, {"seq.bin"}},
      {"missing pos.bin", [](auto& d) { stdfs::remove(d / "pos.bin"); }, Kind::File, {"pos.bin"}},
      {"missing offs.bin", [](auto& d) { stdfs::remove(d / "offs.bin"); }, Kind::File, {"offs.bin"}},
      {"missing meta.json", [](auto& d) { stdfs::remove(d / "meta.json"); }, Kind::File, {"meta.json"}},
      {"first missing file in loading order",
       [](auto& d) {
         // With both files gone the message must name offs.bin, which pins the loading order:
         // offs.bin is opened before meta.json.
         stdfs::remove(d / "meta.json");
         stdfs::remove(d / "offs.bin");
       },
       Kind::File,
       {"offs.bin"}},
      {"seq.bin is a directory",
       [](auto& d) {
         // The file must go first, as create_directory cannot replace it. The path then exists but
         // cannot be read as a file, which must give the same kind of error as a missing one.
         stdfs::remove(d / "seq.bin");
         stdfs::create_directory(d / "seq.bin");
       },
       Kind::File,
       {"seq.bin"}},
      {"seq.bin size",
       [](auto& d) { vk::fs::write_file(d / "seq.bin", "123456"); },
       Kind::Format,
       {"seq.bin", "6", "multiple of 4"}},
      {"pos.bin size",
       [](auto& d) { vk::fs::write_file(d / "pos.bin", "1"); },
       Kind::Format,
       {"pos.bin", "multiple of 4"}},
      {"offs.bin size",
       [](auto& d) { vk::fs::write_file(d / "offs.bin", "12345"); },
       Kind::Format,
       {"offs.bin", "multiple of 4"}},
      {"meta.json not JSON", [](auto& d) { replace_meta(d, "{\"vocab\": [\"a\",]"); }, Kind::Json, {"meta.json"}},
      {"meta.json trailing garbage",
       [=](auto& d) { replace_meta(d, "{\"vocab\": [], " + docs + "} x"); },
       Kind::Json,
       {"meta.json"}},
      {"meta.json invalid UTF-8",
       [=](auto& d) { replace_meta(d, "{\"vocab\": [\"\xc3\x28\"], " + docs + "}"); },
       Kind::Json,
       {"meta.json"}},
      {"meta.json byte-order mark",
       [=](auto& d) { replace_meta(d, "\xEF\xBB\xBF{\"vocab\": [], " + docs + "}"); },
       Kind::Json,
       {"meta.json", "byte-order mark"}},
      {"meta.json empty", [](auto& d) { replace_meta(d, ""); }, Kind::Json, {"meta.json"}},
      {"meta.json an array", [](auto& d) { replace_meta(d, "[]"); }, Kind::Format, {"meta.json", "object"}},
      {"no vocab", [=](auto& d) { replace_meta(d, "{" + docs + "}"); }, Kind::KeyMissing, {"meta.json", "vocab"}},
      {"no docs",
       [](auto& d) { replace_meta(d, R"({"vocab": ["a"], "papers": 1})"); },
       Kind::KeyMissing,
       {"meta.json", "docs"}},
      {"vocab not an array",
       [=](auto& d) { replace_meta(d, "{\"vocab\": \"abc\", " + docs + "}"); },
       Kind::Format,
       {"vocab", "array"}},
      {"vocab entry not a string",
       [=](auto& d) { replace_meta(d, "{\"vocab\": [\"a\", 7], " + docs + "}"); },
       Kind::Format,
       {"vocab entry 1", "7"}},
      {"docs entry not a pair",
       [](auto& d) { replace_meta(d, R"({"vocab": [], "docs": [[0, "a", 1]]})"); },
       Kind::Format,
       {"docs entry 0"}},
      {"docs start not an integer",
       [](auto& d) { replace_meta(d, R"({"vocab": [], "docs": [[0, "a"], [1.5, "b"]]})"); },
       Kind::Format,
       {"docs entry 1", "1.5"}},
      {"docs label not a string",
       [](auto& d) { replace_meta(d, R"({"vocab": [], "docs": [[0, null]]})"); },
       Kind::Format,
       {"docs entry 0", "null"}},
      {"papers not an integer",
       [=](auto& d) { replace_meta(d, "{\"vocab\": [], " + docs + ", \"papers\": \"3\"}"); },
       Kind::Format,
       {"papers", "\"3\""}},
  };
  // Failures carry c.name and do not end the loop, so one run reports every broken case.
  for (const LoadCase& c : cases) {
    vk::fs::TempDir tmp;
    write_good_shard(tmp.path());
    c.damage(tmp.path());
    try {
      ShardDecoder shard(tmp.path());
      // Reached only when the constructor returned, meaning the damage went unnoticed.
      ADD_FAILURE() << c.name << ": loaded";
    } catch (const std::exception& e) {
      // Catching the common base and classifying afterwards lets an error of the wrong type show
      // its message here instead of ending the test.
      EXPECT_TRUE(is_kind(e, c.kind)) << c.name << ": " << e.what();
      for (const std::string& part : c.message_parts) {
        // A plain substring search, so the parts fix the essential facts without fixing the
        // wording. For the six-byte seq.bin these are the file name, the size 6 and the rule it
        // breaks.
        EXPECT_NE(std::string(e.what()).find(part), std::string::npos) << c.name << ": " << e.what();
      }
    }
  }
}

// For a repeated key the last value wins: the first vocab has one entry and the first docs says
// "Old", yet six entries and "New" must come out. The unknown key holds nested values, so skipping
// it has to step over a whole subtree.
TEST(DamagedShard, MetaJsonKeysMayRepeatAndExtraKeysAreIgnored) {
  vk::fs::TempDir tmp;
  write_good_shard(tmp.path());
  replace_meta(tmp.path(), R"({"vocab": ["x"], "extra": {"nested": [1, 2]}, "docs": [[0, "Old"]],
    "vocab": ["the", " ", "cat", "sat", "on", "mat"], "docs": [[0, "New"]], "papers": 9})");
  const ShardDecoder shard(tmp.path());
  EXPECT_EQ(shard.vocab().size(), 6u);
  EXPECT_EQ(shard.docs().at(0).label, "New");
  // The stated count is taken as it is, even though docs lists just one document.
  EXPECT_EQ(shard.papers(), 9);
  // The end 100 lies far past the 11 tokens; decode stops at the end of the stream instead of
  // failing.
  EXPECT_EQ(shard.decode(0, 100), "the cat sat on the mat");
}

// Calls the meta reader directly, since the directory holds no .bin files and a ShardDecoder could
// not load from it.
TEST(DamagedShard, AVocabularyOfOneHugeStringReservesNothingFromTheFileSize) {
  vk::fs::TempDir tmp;
  // 3 << 20 is 3,145,728 bytes. A reservation scaled from the file size would make room for a
  // great many entries, where the list needs one.
  const std::string huge(3 << 20, 'w');
  vk::fs::write_file(tmp.path() / "meta.json", R"({"vocab": [")" + huge + R"("], "docs": [[0, "Only"]]})");
  const detail::ShardMeta meta = detail::read_shard_meta(tmp.path() / "meta.json");
  ASSERT_EQ(meta.vocab.size(), 1u);
  EXPECT_EQ(meta.vocab[0].size(), huge.size());
  EXPECT_LT(meta.vocab.capacity(), 16u) << "the list holds what was read, not a guess from the file size";
}

TEST(DamagedShard, MetaJsonEscapesAreDecoded) {
  vk::fs::TempDir tmp;
  write_good_shard(tmp.path());
  // Six entries, as the stream needs; each spelled with escapes.
  replace_meta(tmp.path(),
               R"({"vocab": ["t\u0068e", "\u0020", "\"c\\at\/", "\ud83d\ude00", "\b\f\n\r\t", "\u00E9\u0000"],
    "docs": [[-0, "T\u00edtulo"]], "other": [[[{"deep": [true, false, null, -1.5e-3, 0, 1E+2]}]]]})");
  const ShardDecoder shard(tmp.path());
  // The last entry is three bytes, two for the accented letter in UTF-8 and one NUL. Its length is
  // given explicitly because a view built from the bare literal would stop at the NUL.
  EXPECT_EQ(shard.vocab(), (std::vector<std::string_view>{"the", " ", "\"c\\at/", "\U0001F600", "\b\f\n\r\t",
                                                          std::string_view("\u00e9\0", 3)}));
  EXPECT_EQ(shard.docs().at(0).label, "T\u00edtulo");
  // The start was written as -0, which is valid JSON and must be read as the integer 0.
  EXPECT_EQ(shard.docs().at(0).start, 0);
  // Lookup has to compare by length as well: the NUL is part of the symbol with id 5.
  EXPECT_EQ(shard.lookup(std::string_view("\u00e9\0", 3)), std::optional<uint32_t>(5));
}

// Syntax errors must surface as JsonDecodeError. In the last case vocab is also of the wrong type,
// which alone would be a ShardFormatError, but the stray x after it decides the kind. The nested
// case has balanced brackets, 2,000 deep, so depth is its only fault.
TEST(DamagedShard, MetaJsonThatIsNotStrictJsonIsRejected) {
  const std::pair<const char*, std::string> cases[] = {
      {"lone high surrogate", R"({"vocab": ["\ud83d"], "docs": []})"},
      {"lone low surrogate", R"({"vocab": ["\ude00x"], "docs": []})"},
      {"bad escape", R"({"vocab": ["\q"], "docs": []})"},
      {"short \\u escape", R"({"vocab": ["\u12"], "docs": []})"},
      {"raw line feed in a string", "{\"vocab\": [\"a\nb\"], \"docs\": []}"},
      {"single quotes", R"({'vocab': [], 'docs': []})"},
      {"trailing comma", R"({"vocab": [], "docs": [],})"},
      {"leading zero", R"({"vocab": [], "docs": [[01, "a"]]})"},
      {"bare word", R"({"vocab": [], "docs": [], "x": nope})"},
      {"NaN", R"({"vocab": [], "docs": [], "x": NaN})"},
      {"unterminated", R"({"vocab": ["abc)"},
      {"two values", R"({"vocab": [], "docs": []} {})"},
      {"nested too deeply",
       "{\"vocab\": [], \"docs\": [], \"x\": " + std::string(2000, '[') + std::string(2000, ']') + "}"},
      {"type error does not hide a later syntax error", R"({"vocab": 5, "docs": [] x})"},
  };
  for (const auto& [name, json] : cases) {
    vk::fs::TempDir tmp;
    write_good_shard(tmp.path());
    replace_meta(tmp.path(), json);
    EXPECT_THROW(ShardDecoder{tmp.path()}, vk::JsonDecodeError) << name;
  }
}

// These texts are all valid JSON, so the error is ShardFormatError and not JsonDecodeError. The
// spelling counts, not just the value: 1e2 and 1.0 are whole numbers but are refused.
// 9223372036854775808 is one more than the largest signed 64-bit integer.
TEST(DamagedShard, MetaJsonNumbersMustBe64BitIntegers) {
  const std::pair<const char*, std::string> cases[] = {
      {"exponent start", R"({"vocab": [], "docs": [[1e2, "a"]]})"},
      {"start beyond 64 bits", R"({"vocab": [], "docs": [[9223372036854775808, "a"]]})"},
      {"fractional papers", R"({"vocab": [], "docs": [], "papers": 1.0})"},
      {"null papers", R"({"vocab": [], "docs": [], "papers": null})"},
      {"one-element entry", R"({"vocab": [], "docs": [[0]]})"},
      {"empty entry", R"({"vocab": [], "docs": [[]]})"},
  };
  for (const auto& [name, json] : cases) {
    vk::fs::TempDir tmp;
    write_good_shard(tmp.path());
    replace_meta(tmp.path(), json);
    EXPECT_THROW(ShardDecoder{tmp.path()}, ShardFormatError) << name;
  }
  // The counterpart to the cases above: both ends of the signed 64-bit range must load.
  vk::fs::TempDir tmp;
  write_good_shard(tmp.path());
  replace_meta(tmp.path(), R"({"vocab": [], "docs": [[-9223372036854775808, "a"], [9223372036854775807, "b"]]})");
  const ShardDecoder extremes(tmp.path());
  // Position 0 lies between the two starts, so it belongs to the first document.
  EXPECT_EQ(extremes.doc_of(0).label, "a");
  // The last document ends with the stream, at 11, even though its own start is far beyond that.
  EXPECT_EQ(extremes.doc_of(INT64_MAX).end, 11);
}

// A loaded shard whose data breaks an invariant: `op` must throw ShardFormatError whose
// message holds `part`.
struct OperationCase {
  const char* name;
  std::function<void(const stdfs::path&)> damage;
  // Any result is dropped; only the exception matters.
  std::function<void(const ShardDecoder&)> op;
  std::string part;
};

// Word `index` of a .bin file set to `value`.
std::function<void(const stdfs::path&)> set_word(const char* file, size_t index, uint32_t value) {
  // Captures by copy, because the returned function runs after set_word has returned. The file
  // pointer stays valid since callers pass string literals.
  return [=](const stdfs::path& dir) {
    std::vector<uint32_t> words = read_words(dir / file);
    // at() throws when a case names a word the file does not have, so a mistaken index fails the
    // test instead of passing silently.
    words.at(index) = value;
    write_words(dir / file, words);
  };
}

// Every damage here must survive loading, because the constructor does not scan the arrays; the
// operation that meets the bad value has to report it. For example, setting offs[3] to 0 makes
// cat's row run from 7 to 0, and setting pos[7] to 11 names the first position past the 11-token
// stream.
TEST(DamagedShard, OperationsMeetingBrokenDataFailCleanly) {
  // Stream: the(0) ' '(1) cat(2) ' ' sat(4) ' ' on(6) ' ' the(8) ' ' mat(10); ids the=0,
  // ' '=1, cat=2, sat=3, on=4, mat=5; offs 0 2 7 8 9 10 11, so cat's one posting is pos[7].
  const OperationCase cases[] = {
      {"symbol id beyond the vocabulary, in decode", set_word("seq.bin", 4, 6), [](auto& s) { s.decode(0, 11); },
       "seq.bin"},
      {"symbol id far beyond the vocabulary, in recall context", set_word("seq.bin", 6, 0xFFFFFFFF),
       [](auto& s) { s.recall("sat"); }, "4,294,967,295"},
      {"posting beyond the stream", set_word("pos.bin", 7, 11), [](auto& s) { s.recall("cat"); }, "pos.bin"},
      {"posting far beyond the stream", set_word("pos.bin", 7, 0xFFFFFFF0), [](auto& s) { s.recall("cat"); },
       "pos.bin"},
      {"offs.bin shorter than the vocabulary",
       [](auto& d) {
         // Leaves 0 2 7, so the row of "the" (id 0) is still whole. Recall must refuse all the
         // same, because the index no longer covers the vocabulary.
         std::vector<uint32_t> offs = read_words(d / "offs.bin");
         offs.resize(3);
         write_words(d / "offs.bin", offs);
       },
       [](auto& s) { s.recall("the"); }, "offs.bin"},
      {"offs.bin empty", [](auto& d) { vk::fs::write_file(d / "offs.bin", ""); }, [](auto& s) { s.recall("mat"); },
       "offs.bin"},
      {"row index decreasing", set_word("offs.bin", 3, 0), [](auto& s) { s.recall("cat"); }, "decreases"},
      {"row running past pos.bin", set_word("offs.bin", 6, 500), [](auto& s) { s.recall("mat"); }, "pos.bin"},
      {"document starts descending",
       [](auto& d) {
         // The starts 0, 6, 3 break the ascending order that a binary search over documents
         // depends on.
         replace_meta(d,
                      R"({"vocab": ["the", " ", "cat", "sat", "on", "mat"], "docs": [[0, "A"], [6, "B"], [3, "C"]]})");
       },
       [](auto& s) { s.doc_of(4); }, "ascend"},
      {"no documents, in doc_of",
       [](auto& d) { replace_meta(d, R"({"vocab": ["the", " ", "cat", "sat", "on", "mat"], "docs": []})"); },
       [](auto& s) { s.doc_of(0); }, "no documents"},
      {"no documents, at the first hit of recall",
       [](auto& d) { replace_meta(d, R"({"vocab": ["the", " ", "cat", "sat", "on", "mat"], "docs": []})"); },
       [](auto& s) { s.recall("on the"); }, "no documents"},
      {"posting beyond the stream, in the document scans", set_word("pos.bin", 7, 11),
       [](auto& s) { s.occurrences_by_document(2); }, "pos.bin"},
      {"posting beyond the stream, in keyword crediting", set_word("pos.bin", 7, 11),
       [](auto& s) {
         // The row of id 0 is sound and is credited first; the scan then fails on id 2, whose only
         // posting is the damaged one. The cap of 4000 is larger than either row, so it hides
         // nothing.
         s.credit_documents(std::vector<uint32_t>{0, 2}, 4000);
       },
       "pos.bin"},
      {"row index decreasing, in postings", set_word("offs.bin", 3, 0), [](auto& s) { s.postings(2); }, "decreases"},
      {"offs.bin shorter than the vocabulary, in positions_between",
       [](auto& d) {
         // Symbol 4 needs offs[4] and offs[5], and only three entries remain.
         std::vector<uint32_t> offs = read_words(d / "offs.bin");
         offs.resize(3);
         write_words(d / "offs.bin", offs);
       },
       [](auto& s) { s.positions_between(4, 0, 11); }, "offs.bin"},
      {"no documents, in the document scans",
       [](auto& d) { replace_meta(d, R"({"vocab": ["the", " ", "cat", "sat", "on", "mat"], "docs": []})"); },
       [](auto& s) { s.occurrences_by_document(0); }, "no documents"},
      {"symbol id beyond the vocabulary, in token_at", set_word("seq.bin", 4, 6), [](auto& s) { s.token_at(4); },
       "seq.bin"},
      {"stream longer than its index claims (seq id beyond vocab of a shorter meta)",
       [](auto& d) { replace_meta(d, R"({"vocab": ["the", " ", "cat"], "docs": [[0, "A"]]})"); },
       [](auto& s) { s.recall("cat"); }, "seq.bin"},
  };
  for (const OperationCase& c : cases) {
    vk::fs::TempDir tmp;
    write_good_shard(tmp.path());
    c.damage(tmp.path());
    // Constructed outside the try block, so an error raised while loading fails the test and
    // cannot pass for the expected one.
    const ShardDecoder shard(tmp.path());
    try {
      c.op(shard);
      ADD_FAILURE() << c.name << ": no error";
    } catch (const ShardFormatError& e) {
      // Only ShardFormatError is caught; another type escapes and fails the test.
      EXPECT_NE(std::string(e.what()).find(c.part), std::string::npos) << c.name << ": " << e.what();
    }
  }
}

// The reverse promise: damage in one place must not disable operations that never read it.
TEST(DamagedShard, OperationsThatDoNotMeetTheDamageStillAnswer) {
  vk::fs::TempDir tmp;
  write_good_shard(tmp.path());
  // set_word only builds the function; the second pair of parentheses applies it to the directory.
  set_word("seq.bin", 10, 77)(tmp.path());  // "mat" replaced by an id beyond the vocabulary
  replace_meta(tmp.path(), R"({"vocab": ["the", " ", "cat", "sat", "on", "mat"], "docs": []})");
  const ShardDecoder shard(tmp.path());
  // The end is exclusive, so positions 0 to 9 are read and the bad word at 10 is not. The trailing
  // space is the token at position 9.
  EXPECT_EQ(shard.decode(0, 10), "the cat sat on the ");
  // Goes from id to string through the vocabulary alone, so the damaged stream plays no part.
  EXPECT_EQ(shard.translate(5), "mat");
  EXPECT_TRUE(shard.recall("dog").empty());      // a token missing from the vocabulary: no scan
  EXPECT_TRUE(shard.recall("the mat").empty());  // no verified candidate, so no doc_of
  // With no papers key the count falls back to the number of documents, here none.
  EXPECT_EQ(shard.papers(), 0);
}

}  // namespace
}  // namespace vk::shard
