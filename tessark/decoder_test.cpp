/*
 * Checks the decoding of .tsk files, from laid-out bytes to the written output, the exact log text
 * and the exact error text. Most tests fill a HandFile with tiles, a codebook and the expected
 * source, then pass it through the fixture's run, which turns files, log and exceptions into one
 * Outcome to compare. Sink tests parse the same kind of HandFile into a document and decode it
 * into memory or into a recording sink, which shows the order of begin, write and finish. The
 * encrypted fixture builds on the plain one and permutes the tiles with a fixed key and salt
 * before the file is written.
 */
#include "vk/tsk/decoder.h"

#include <gtest/gtest.h>

#include <optional>
#include <sstream>

#include "vk/errors.h"
#include "vk/fs.h"
#include "vk/testing/tsk/tsk_hand_writer.h"
#include "vk/tsk/crypto_tsk.h"
#include "vk/tsk/tskformat.h"

namespace vk::tsk {
namespace {

using tsk_test::HandFile;
namespace stdfs = std::filesystem;

// A missing output and an empty one are different results here: output has no value when no file
// exists after the call, and holds "" when a file of zero bytes was written.
struct Outcome {
  std::string log;
  std::string error;  // empty when the decode returned
  std::optional<std::string> output;
};

class TskDecoding : public ::testing::Test {
 protected:
  // Turns an exception into its message, so one table can hold successes and failures alike. Tests
  // that need the exception's type have to call the decoder directly.
  Outcome run(const HandFile& h, const std::optional<std::string>& key = std::nullopt) {
    const stdfs::path in = dir_.path() / "in.tsk";
    const stdfs::path out = dir_.path() / "out.bin";
    // A test may call run several times with the same paths. Without this, a decode that fails
    // would appear to have produced the output of the run before it.
    stdfs::remove(out);
    fs::write_file(in, h.bytes());
    Outcome o;
    std::ostringstream log;
    try {
      decode(in, out, key, log);
    } catch (const std::exception& e) {
      o.error = e.what();
    }
    // Taken after the catch, so lines logged before a throw are kept and the failure tests can
    // tell how far the decode came.
    o.log = log.str();
    if (stdfs::exists(out)) o.output = fs::read_file(out);
    return o;
  }
  // Must name the same file as `out` in run, since the expected log lines contain this path.
  std::string out_path() const { return (dir_.path() / "out.bin").string(); }

  fs::TempDir dir_{"tsk_decoder_test_"};
};

// With the default 32 escape slots, ids 0..15 are high nibbles and 16..31 are low nibbles, so
// codebook symbols 40 and 41 lie clear of them. Pass the expected output as `source` wherever a
// digest match is wanted.
HandFile lang1(std::vector<uint32_t> tiles, std::string source, uint16_t escapes = 32) {
  HandFile h;
  h.language = 1;
  h.tile_width = 2;
  h.escape_slots = escapes;
  h.codebook = {{40, "xy"}, {41, "z"}};
  h.tiles = std::move(tiles);
  h.source = std::move(source);
  return h;
}

// A byte is spelled as its high nibble, then 16 plus its low nibble: {4, 17} gives 4 * 16 + 1 =
// 0x41, "A". In {3, 5, 20} the 5 replaces the 3, giving 0x54, "T". The mixed case needs an
// explicit string length because its expected bytes contain a NUL, which would otherwise end the
// literal.
TEST_F(TskDecoding, Language1NibbleEscapesAndCodebookSymbols) {
  struct Case {
    std::string what;
    std::vector<uint32_t> tiles;
    std::string expected;
  } cases[] = {
      {"high 4, low 17", {4, 17}, "A"},
      {"second high nibble replaces the first", {3, 5, 20}, "T"},
      {"trailing high nibble is dropped", {4, 17, 6}, "A"},
      {"lone trailing high nibble", {9}, ""},
      {"codebook symbols", {40, 41, 40}, "xyzxy"},
      {"mixed", {41, 0, 16, 15, 31, 40}, std::string("z\x00\xff", 3) + "xy"},
      {"nothing", {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Outcome o = run(lang1(c.tiles, c.expected));
    EXPECT_EQ(o.error, "");
    // Comparing the optional with a string also requires that a file exists, so the cases that
    // decode to nothing must still write an empty one.
    EXPECT_EQ(o.output, c.expected);
    EXPECT_EQ(o.log, "Language : Tessark-1 (BPE)\nDecoded  : " + std::to_string(c.expected.size()) + " bytes -> " +
                         out_path() + "\nSHA-256 match -- perfect reconstruction\n");
  }
}

// A pair uses up its high nibble, so in {4, 17, 20} the 20 stands alone. A pending high nibble is
// an error before a codebook symbol, though it is merely dropped at the end of the tiles. The last
// case raises the escape slots to 300 so that 290 counts as a low nibble: 290 - 16 = 274, which no
// byte can hold.
TEST_F(TskDecoding, Language1FailuresWriteNoOutput) {
  struct Case {
    std::string what;
    HandFile file;
    std::string message;  // exact, or a part of it when `partial`
    bool partial;
  } cases[] = {
      {"low nibble first", lang1({16}, ""), "Low nibble symbol 16 without preceding high nibble", false},
      {"low nibble after a used pair", lang1({4, 17, 20}, ""), "Low nibble symbol 20 without preceding high nibble",
       false},
      {"codebook symbol while a high nibble is pending", lang1({4, 40}, ""), "High nibble not followed by low nibble",
       false},
      {"symbol missing from the codebook", lang1({40, 77}, ""), "77", true},
      {"nibble pair above 255", lang1({0, 290}, "", 300), "corrupt", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Outcome o = run(c.file);
    if (c.partial) {
      EXPECT_NE(o.error.find(c.message), std::string::npos) << o.error;
    } else {
      EXPECT_EQ(o.error, c.message);
    }
    EXPECT_FALSE(o.output.has_value());
    // The language line is logged before the tiles are decoded and the "Decoded" line only after
    // success, so a failure leaves just the first.
    EXPECT_EQ(o.log, "Language : Tessark-1 (BPE)\n");
  }
}

TEST_F(TskDecoding, Language2ByteMap) {
  HandFile h;
  h.codebook = tsk_test::byte_map();
  h.source = "hello, tiles";
  // The unsigned type matters: a plain char may be negative from 128 up and would become a huge
  // 32-bit tile id.
  for (unsigned char c : h.source) h.tiles.push_back(c);
  Outcome o = run(h);
  EXPECT_EQ(o.output, h.source);
  EXPECT_EQ(o.log, "Language : Tessark-2 (byte-map)\nDecoded  : 12 bytes -> " + out_path() +
                       "\nSHA-256 match -- perfect reconstruction\n");

  // Any sequence length is taken.
  h.codebook = {{1, "ab"}, {2, ""}, {3, "c"}};
  // Symbol 2 adds nothing, so the pieces are "ab", "", "c" and "ab".
  h.tiles = {1, 2, 3, 1};
  h.source = "abcab";
  EXPECT_EQ(run(h).output, "abcab");
}

TEST_F(TskDecoding, Language2UnknownSymbolFails) {
  HandFile h;
  h.codebook = {{1, "a"}};
  h.tiles = {1, 9};
  Outcome o = run(h);
  EXPECT_EQ(o.error, "Tessark-2: unknown symbol ID 9 \xe2\x80\x94 corrupt .tsk?");
  EXPECT_FALSE(o.output.has_value());
}

// The tiles spell "xyxyzA". A size of 3 cuts inside the second "xy", and the digest of "xyx"
// matches, so the hash covers the bytes after the cut. The size is an upper bound only: with 100,
// all 6 bytes come out and 6 is what the log reports.
TEST_F(TskDecoding, OutputIsCutToTheOriginalSize) {
  HandFile h = lang1({40, 40, 41, 4, 17}, "xyx");
  h.orig_size = 3;
  Outcome o = run(h);
  EXPECT_EQ(o.output, "xyx");
  EXPECT_NE(o.log.find("Decoded  : 3 bytes"), std::string::npos);
  EXPECT_NE(o.log.find("SHA-256 match -- perfect reconstruction"), std::string::npos);

  // A shorter result is not padded.
  h.orig_size = 100;
  h.source = "xyxyzA";
  Outcome longer = run(h);
  EXPECT_EQ(longer.output, "xyxyzA");
  EXPECT_NE(longer.log.find("Decoded  : 6 bytes"), std::string::npos);
  EXPECT_NE(longer.log.find("SHA-256 match -- perfect reconstruction"), std::string::npos);
}

// A wrong digest is reported in the log, not thrown, and the decoded bytes are kept.
TEST_F(TskDecoding, DigestMismatchStillWritesTheOutput) {
  HandFile h = lang1({40}, "xy");
  h.digest = std::string(32, '\0');
  Outcome o = run(h);
  EXPECT_EQ(o.error, "");
  EXPECT_EQ(o.output, "xy");
  EXPECT_EQ(o.log, "Language : Tessark-1 (BPE)\nDecoded  : 2 bytes -> " + out_path() + "\nHASH MISMATCH\n");
}

TEST_F(TskDecoding, ThousandsAreGroupedInTheDecodedLine) {
  HandFile h;
  // Id 0 is an ordinary codebook symbol in this language, which has no nibble escapes. 1234 tiles
  // of 1000 bytes make 1,234,000.
  h.codebook = {{0, std::string(1000, 'k')}};
  h.tiles = std::vector<uint32_t>(1234, 0);
  h.source = std::string(1234000, 'k');
  Outcome o = run(h);
  EXPECT_NE(o.log.find("Decoded  : 1,234,000 bytes -> "), std::string::npos) << o.log;
}

TEST_F(TskDecoding, LargeOutputsVerifyAcrossManyChunks) {
  // Several megabytes, so the digest is computed while the output is being filled.
  std::string text;
  // The pattern repeats every 23 bytes, which does not divide a power of two, so blocks of such a
  // size that were swapped or repeated would change the text.
  for (int i = 0; text.size() < 3500000; ++i) text += static_cast<char>('a' + i % 23);
  HandFile map;
  map.codebook = tsk_test::byte_map();
  for (unsigned char c : text) map.tiles.push_back(c);
  map.source = text;
  EXPECT_EQ(run(map).output, text);

  // One two-byte symbol at the very end leaves the one-byte fast path late.
  HandFile late = map;
  late.codebook.emplace_back(300, "zz");
  late.tile_width = 1;
  // The text holds only 'a' to 'w', so symbol 7 is free to be given two bytes and appears first in
  // the tile added at the end. This relies on the byte map listing its entries in id order.
  late.codebook[7].second = "\x07\x07";
  late.tiles.push_back(7);
  late.source = text + "\x07\x07";
  Outcome o = run(late);
  EXPECT_EQ(o.output, late.source);
  EXPECT_NE(o.log.find("perfect reconstruction"), std::string::npos);

  // Language 1 with escapes spread over the whole output, cut short of the tiles' end.
  HandFile escaped = lang1({}, "");
  // Each source byte becomes three tiles and three output bytes: 'a' is 0x61, so it gives 6, 17
  // and 40, which decode to "axy".
  for (unsigned char c : text) {
    escaped.tiles.push_back(c >> 4);
    escaped.tiles.push_back(16 + (c & 15));
    escaped.tiles.push_back(40);
  }
  std::string expected;
  for (char c : text) expected += std::string(1, c) + "xy";
  // Five bytes fewer drops the whole last group of three and the "xy" of the one before, so the
  // output ends just after an escaped byte while tiles remain.
  escaped.source = expected.substr(0, expected.size() - 5);
  Outcome e = run(escaped);
  EXPECT_EQ(e.output, escaped.source);
  EXPECT_NE(e.log.find("perfect reconstruction"), std::string::npos);

  escaped.digest = std::string(32, '\x01');
  Outcome mismatch = run(escaped);
  EXPECT_EQ(mismatch.output, escaped.source);
  EXPECT_NE(mismatch.log.find("HASH MISMATCH"), std::string::npos);
}

TEST_F(TskDecoding, UnlistedLanguageHasNoDecoder) {
  HandFile h;
  h.language = 7;
  h.tile_width = 2;
  h.codebook = {{0, "a"}};
  h.tiles = {0};
  Outcome o = run(h);
  EXPECT_EQ(o.error, "Unknown language ID: 7");
  EXPECT_EQ(o.log, "Language : Unknown (7)\n");
  EXPECT_FALSE(o.output.has_value());
  // Each encrypted language shares its plain language's decoder, because encryption only permutes
  // the tile ids and that is undone before decoding.
  EXPECT_EQ(DECODERS.size(), 4u);
  EXPECT_EQ(DECODERS.at(LANG_1), DECODERS.at(LANG_1E));
  EXPECT_EQ(DECODERS.at(LANG_2), DECODERS.at(LANG_2E));
  EXPECT_NE(DECODERS.at(LANG_1), DECODERS.at(LANG_2));
}

TEST_F(TskDecoding, OutputPathNotWritableIsAFileSystemError) {
  const stdfs::path in = dir_.path() / "in.tsk";
  HandFile h = lang1({40}, "xy");
  fs::write_file(in, h.bytes());
  std::ostringstream log;
  // Calls decode directly because run would reduce the exception to its text. The parent
  // directories don't exist, so this also shows that decode doesn't create them.
  EXPECT_THROW(decode(in, dir_.path() / "no" / "such" / "dir" / "out", std::nullopt, log), FileError);
}

TEST_F(TskDecoding, MissingSaltInADocument) {
  TsDocument doc;
  doc.language_id = LANG_2E;
  doc.language_name = language_name(LANG_2E);
  std::ostringstream log;
  // An absent salt and an empty one must give the same error. A passphrase is supplied below so
  // that the error for a missing passphrase can't come first.
  for (const std::optional<std::string>& salt : {std::optional<std::string>(), std::optional<std::string>("")}) {
    doc.salt = salt;
    try {
      decode_document(doc, dir_.path() / "out.bin", std::string("pw"), log);
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), "Encrypted .tsk is missing salt in header.");
    }
  }
  EXPECT_FALSE(stdfs::exists(dir_.path() / "out.bin"));
}

// What decode_document_to did with a sink: the calls it made, and what it threw.
struct RecordingSink : OutputSink {
  // Stays without a value until begin is called, which tells a sink that was never begun from one
  // begun with size 0.
  std::optional<uint64_t> begun;
  std::string bytes;
  int writes = 0, finishes = 0;
  int fail_on_write = 0;  // throw on this write (1-based); 0: never
  void begin(uint64_t size) override { begun = size; }
  void write(const char* data, size_t size) override {
    // The count goes up before the comparison, so a failing write is included in `writes` but its
    // bytes are not stored. Since the count is at least 1 here, 0 never matches.
    if (++writes == fail_on_write) throw FileError("the sink is full");
    bytes.append(data, size);
  }
  void finish() override { ++finishes; }
};

TsDocument document_of(const HandFile& h) { return parse_tsk(h.bytes(), "in.tsk"); }

// A byte-map file of several output blocks.
HandFile multi_block_file() {
  HandFile h;
  h.codebook = tsk_test::byte_map();
  for (int i = 0; h.source.size() < 2500000; ++i) h.source += static_cast<char>('a' + i % 23);
  for (unsigned char c : h.source) h.tiles.push_back(c);
  return h;
}

// The file path serves as the reference: each case is decoded both ways, and the size and digest
// result must agree with the file and its log. The cut case decodes to 7 bytes, of which the first
// 5, "xyxyz", are kept.
TEST_F(TskDecoding, MemorySinkGetsExactlyTheBytesOfTheFile) {
  HandFile sequences;
  sequences.codebook = {{1, "ab"}, {2, ""}, {3, "c"}};
  sequences.tiles = {1, 2, 3, 1};
  sequences.source = "abcab";
  HandFile mismatch = lang1({40, 4, 17}, "xyA");
  mismatch.digest = std::string(32, '\1');
  HandFile cut = lang1({40, 40, 41, 0, 16, 15, 31}, "xyxyz");
  cut.orig_size = 5;
  const struct Case {
    std::string what;
    HandFile file;
  } cases[] = {{"language 1 escapes and symbols", lang1({41, 0, 16, 15, 31, 40}, std::string("z\x00\xffxy", 5))},
               {"language 2 byte map over several blocks", multi_block_file()},
               {"language 2 sequences", sequences},
               {"digest mismatch", mismatch},
               {"cut to the original size", cut},
               {"nothing", lang1({}, "")}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Outcome file = run(c.file);
    ASSERT_EQ(file.error, "");
    // The largest limit keeps the sink's own bound out of this comparison.
    MemorySink memory(UINT64_MAX);
    const DecodeResult result = decode_document_to(document_of(c.file), memory, std::nullopt);
    EXPECT_EQ(memory.bytes(), file.output);
    EXPECT_EQ(result.size, memory.bytes().size());
    EXPECT_EQ(result.digest_matches, file.log.find("perfect reconstruction") != std::string::npos);
  }
}

TEST_F(TskDecoding, SizeBoundsRefuseBeforeAnyOutput) {
  const HandFile h = lang1({40, 41, 40, 41}, "xyzxyz");  // declares 6 bytes
  // The decoder's bound: refused before the sink begins, with what was declared.
  RecordingSink sink;
  try {
    decode_document_to(document_of(h), sink, std::nullopt, 5);
    ADD_FAILURE() << "no error";
  } catch (const OutputTooLarge& e) {
    EXPECT_EQ(e.size, 6u);
    EXPECT_EQ(e.limit, 5u);
    EXPECT_STREQ(e.what(), "the file would decode to 6 bytes, more than the 5 allowed here");
  }
  EXPECT_FALSE(sink.begun.has_value());
  // The limit is inclusive: 6 bytes pass a limit of 6. The same sink can be used again because the
  // refused call never touched it, and the single finish counted below confirms that.
  EXPECT_EQ(decode_document_to(document_of(h), sink, std::nullopt, 6).size, 6u);
  EXPECT_EQ(sink.bytes, "xyzxyz");
  EXPECT_EQ(sink.finishes, 1);

  // A memory sink's own bound holds whatever the decoder allows.
  MemorySink small(5);
  EXPECT_THROW(decode_document_to(document_of(h), small, std::nullopt), OutputTooLarge);
  EXPECT_EQ(small.bytes(), "");

  // The file decoders: the same error, and a file already at the output path stays as it was.
  const stdfs::path out = dir_.path() / "kept.bin";
  fs::write_file(out, "kept");
  std::ostringstream log;
  EXPECT_THROW(decode_document(document_of(h), out, std::nullopt, log, 5), OutputTooLarge);
  // A lone low nibble fails during decoding rather than on size, and the existing file must
  // survive that too.
  EXPECT_THROW(decode_document(document_of(lang1({16}, "")), out, std::nullopt, log), Error);
  EXPECT_EQ(fs::read_file(out), "kept");
}

TEST_F(TskDecoding, ASinkThatFailsEndsTheDecodeUnfinished) {
  const HandFile h = multi_block_file();
  RecordingSink sink;
  sink.fail_on_write = 2;
  try {
    decode_document_to(document_of(h), sink, std::nullopt);
    ADD_FAILURE() << "no error";
  } catch (const FileError& e) {
    EXPECT_STREQ(e.what(), "the sink is full");
  }
  // begin receives the full size before the first write, even though the decode fails later.
  EXPECT_EQ(sink.begun, h.source.size());
  EXPECT_EQ(sink.writes, 2);  // nothing after the failure
  // finish is called only for a complete output, so a sink can rely on it as the sign of success.
  EXPECT_EQ(sink.finishes, 0);
}

// Encrypted files laid out by hand, tiles permuted with the plain reference permutation.
class TskEncryptedDecoding : public TskDecoding {
 protected:
  // Cached by size alone, which is enough because key and salt are the same for every call. The
  // returned reference stays valid when other sizes are added, since a std::map doesn't move its
  // elements.
  static const std::vector<uint32_t>& table(size_t size) {
    static std::map<size_t, std::vector<uint32_t>> cache;
    auto it = cache.find(size);
    if (it == cache.end()) {
      // The 12288-symbol table would take one OpenSSL call minutes; its agreement with the
      // reference is shown at fewer iterations in the permutation tests.
      auto table =
          size == 12288 ? derive_permutation(kKey, kSalt, size) : tsk_test::reference_permutation(kKey, kSalt, size);
      it = cache.emplace(size, std::move(table)).first;
    }
    return it->second;
  }

  static HandFile encrypted_lang2(const std::string& text) {
    HandFile h;
    h.language = 130;
    h.codebook = tsk_test::byte_map();
    h.salt = kSalt;
    h.source = text;
    // The table leads from plain id to stored id, so the decoder has to apply its inverse. The
    // codebook keeps its plain ids, and the salt in the header must be the one the table was
    // derived from.
    for (unsigned char c : text) h.tiles.push_back(table(256)[c]);
    return h;
  }

  static inline const std::string kKey = tsk_test::kKey;
  static inline const std::string kSalt = tsk_test::kSalt;
};

TEST_F(TskEncryptedDecoding, Language130WithThePassphrase) {
  Outcome o = run(encrypted_lang2("secret figure bytes"), kKey);
  EXPECT_EQ(o.error, "");
  EXPECT_EQ(o.output, "secret figure bytes");
  EXPECT_EQ(o.log,
            "Language : Tessark-2E (byte-map, encrypted)\n"
            "Decrypt : passphrase accepted, permutation reversed (256 symbols)\n"
            "Decoded  : 19 bytes -> " +
                out_path() + "\nSHA-256 match -- perfect reconstruction\n");
}

// An empty passphrase counts as none. The log stops after the language line, so the check comes
// before the permutation is reversed.
TEST_F(TskEncryptedDecoding, MissingOrEmptyPassphraseFailsBeforeAnyOutput) {
  for (const std::optional<std::string>& key : {std::optional<std::string>(), std::optional<std::string>("")}) {
    Outcome o = run(encrypted_lang2("abc"), key);
    EXPECT_EQ(o.error, "This .tsk file is encrypted (Tessark-1E/2E). Provide --key <passphrase> to decode.");
    EXPECT_EQ(o.log, "Language : Tessark-2E (byte-map, encrypted)\n");
    EXPECT_FALSE(o.output.has_value());
  }
}

TEST_F(TskEncryptedDecoding, WrongPassphraseIsAcceptedAndShowsAsAMismatch) {
  Outcome o = run(encrypted_lang2("a longer text so that a scramble shows"), std::string("wrong horse"));
  EXPECT_NE(o.log.find("Decrypt : passphrase accepted, permutation reversed (256 symbols)\n"), std::string::npos);
  EXPECT_EQ(o.log.find("perfect reconstruction"), std::string::npos);
  // A wrong key can't be noticed when the permutation is derived; it only yields other tile ids.
  // These may decode to wrong bytes, which the digest exposes, or be rejected by the decoder, so
  // both endings are accepted.
  if (o.error.empty()) {
    EXPECT_NE(o.log.find("HASH MISMATCH"), std::string::npos);
    EXPECT_NE(o.output, "a longer text so that a scramble shows");
  } else {
    EXPECT_FALSE(o.output.has_value());
  }
}

TEST_F(TskEncryptedDecoding, Language129WithThePassphrase) {
  // Escapes and codebook symbols, all permuted among 12288 ids.
  HandFile h = lang1({40, 4, 17, 12287, 41}, "xyAqz");
  // 12287 is the highest id that a permutation of 12288 entries covers, so this symbol tests its
  // upper edge.
  h.codebook.emplace_back(12287, "q");
  h.language = 129;
  h.salt = kSalt;
  // Escapes are permuted like all other ids, so 4 and 17 work as nibbles again only once the
  // permutation is reversed.
  for (uint32_t& t : h.tiles) t = table(12288)[t];
  Outcome o = run(h, kKey);
  EXPECT_EQ(o.error, "");
  EXPECT_EQ(o.output, "xyAqz");
  EXPECT_NE(o.log.find("Decrypt : passphrase accepted, permutation reversed (12288 symbols)\n"), std::string::npos);
  EXPECT_NE(o.log.find("SHA-256 match -- perfect reconstruction"), std::string::npos);
}

// The directory is dropped at either kind of slash, and only the last dot of the final name
// counts: "archive.tar.gz" gives ".gz", while the dot in "dir.png/inner" gives nothing. A leading
// dot starts no extension, so ".tsk" is kept whole as the stem. A bare trailing dot or an
// extension containing a NUL adds nothing, and the explicit length of 6 keeps that NUL in the
// string.
TEST(TskDefaultOutputName, StemDecodedAndTheSourceExtension) {
  struct Case {
    std::string tsk, source, expected;
  } cases[] = {
      {"figs/chart.tsk", "plot.png", "chart.decoded.png"},
      {"fig.tsk", "scan", "fig.decoded"},
      {"C:\\data\\pic.tsk", "x.jpeg", "pic.decoded.jpeg"},
      {"a.b.tsk", "archive.tar.gz", "a.b.decoded.gz"},
      {"noext", ".bashrc", "noext.decoded"},
      {".tsk", "name.", ".tsk.decoded"},
      {"d/f.tsk", "dir.png/inner", "f.decoded"},
      {"d/f.tsk", "dir\\x.bmp", "f.decoded.bmp"},
      {"f.tsk", std::string("a.p\0ng", 6), "f.decoded"},
  };
  for (const Case& c : cases) EXPECT_EQ(default_output_name(c.tsk, c.source), c.expected) << c.tsk << " " << c.source;
}

}  // namespace
}  // namespace vk::tsk
