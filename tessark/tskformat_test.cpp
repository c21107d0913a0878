/*
 * Tests the .tsk layout from both sides. Round trips send fields through write_tsk or tsk_bytes
 * and back through the reader, while files built with HandFile bring in what the writer refuses or
 * cannot express, such as repeated ids, unknown languages and false counts. Failures are checked
 * by message as well as by effect: a refused write leaves its path alone and a failed inspect
 * prints nothing.
 */
#include "vk/tsk/tskformat.h"

#include <gtest/gtest.h>

#include <sstream>

#include "vk/crypto.h"
#include "vk/errors.h"
#include "vk/fs.h"
#include "vk/testing/tsk/tsk_hand_writer.h"

namespace vk::tsk {
namespace {

using tsk_test::HandFile;
namespace stdfs = std::filesystem;

Digest digest_of(std::string_view s) { return crypto::sha256(s); }

// Returns the exception's text, or "(no error)" when `f` succeeds, so one comparison can cover
// both outcomes. Something thrown that is not a std::exception passes through.
std::string message_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

// GoogleTest builds a new fixture object for each test, so each test has its own `dir_`.
class TskFormat : public ::testing::Test {
 protected:
  stdfs::path file(const std::string& name) const { return dir_.path() / name; }
  stdfs::path put(const std::string& name, const std::string& bytes) const {
    fs::write_file(file(name), bytes);
    return file(name);
  }
  fs::TempDir dir_{"tsk_format_test_"};
};

TEST_F(TskFormat, WriteThenReadGivesBackEveryField) {
  const std::string salt(SALT_SIZE, '\x5a');
  // Given out of order to show that the file comes out sorted. The sequences with a zero byte and
  // with no bytes at all show that lengths, not terminators, mark where an entry ends.
  Codebook cb{{40, "the "}, {33, "q"}, {1000, std::string("\0\xff", 2)}, {32, ""}};
  // Symbols 7 and 17 have no codebook entry: this layer stores tile ids without looking them up.
  TileIds tiles{40, 33, 1000, 7, 17, 32};
  // Only the 2-byte languages can take part, because symbol 1000 does not fit a 1-byte tile.
  for (int lang : {LANG_1, LANG_1E}) {
    auto salt_arg = is_encrypted(lang) ? std::optional<std::string>(salt) : std::nullopt;
    // The size needs more than 32 bits and has nothing to do with the digested text; the format
    // stores both without comparing them.
    write_tsk(file("a.tsk"), "r\xc3\xa9sum\xc3\xa9.txt", 123456789012ull, digest_of("src"), tiles.size(), 640, 32, cb,
              tiles, lang, salt_arg);
    TsDocument doc = read_tsk(file("a.tsk"));
    EXPECT_EQ(doc.language_id, lang);
    EXPECT_EQ(doc.language_name, language_name(lang));
    EXPECT_EQ(doc.orig_filename, "r\xc3\xa9sum\xc3\xa9.txt");
    EXPECT_EQ(doc.orig_size, 123456789012ull);
    EXPECT_EQ(doc.sha256, digest_of("src"));
    EXPECT_EQ(doc.n_tiles, tiles.size());
    EXPECT_EQ(doc.grid_cols, 640);
    EXPECT_EQ(doc.escape_slots, 32);
    EXPECT_EQ(doc.tile_ids, tiles);
    EXPECT_EQ(doc.salt, salt_arg);
    // File order is ascending id order.
    std::vector<std::pair<uint16_t, std::string>> expected{
        {32, ""}, {33, "q"}, {40, "the "}, {1000, std::string("\0\xff", 2)}};
    EXPECT_EQ(doc.codebook, expected);
  }
}

TEST_F(TskFormat, LayoutTileWidthsAndSaltPlacement) {
  TileIds tiles(1000);
  // Ids stay below 200, so the same tiles can be written with 1-byte and with 2-byte languages.
  for (size_t i = 0; i < tiles.size(); ++i) tiles[i] = static_cast<uint16_t>(i % 200);
  Codebook cb;
  for (uint32_t i = 0; i < 200; ++i) cb[i] = std::string(1, static_cast<char>(i));
  const size_t header = 61 + 5;  // name "f.bin"
  // Each entry takes 2 bytes of id, 2 of length and 1 of sequence.
  const size_t codebook_bytes = 200 * 5;
  const std::string salt = "0123456789abcdef";
  struct Case {
    int lang;
    size_t tile_bytes;
    bool salted;
  } cases[] = {{LANG_1, 2000, false}, {LANG_2, 1000, false}, {LANG_1E, 2000, true}, {LANG_2E, 1000, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lang);
    std::string bytes = tsk_bytes("f.bin", 1000, digest_of(""), 1000, 64, 0, cb, tiles, c.lang,
                                  c.salted ? std::optional<std::string>(salt) : std::nullopt);
    // For LANG_2E this is 66 + 1000 + 16 + 1000 = 2082 bytes; for LANG_1 it is 66 + 1000 + 2000 =
    // 3066.
    ASSERT_EQ(bytes.size(), header + codebook_bytes + (c.salted ? 16 : 0) + c.tile_bytes);
    if (c.salted) {
      EXPECT_EQ(bytes.substr(header + codebook_bytes, 16), salt);
    }
    // The language byte comes straight after the 8 magic bytes; 129 and 130 show that ids above
    // 127 survive the cast to char.
    EXPECT_EQ(bytes.substr(0, 9), std::string("TESSARK\x01", 8) + static_cast<char>(c.lang));
    TsDocument doc = parse_tsk(bytes, "mem");
    EXPECT_EQ(doc.salt.has_value(), c.salted);
    EXPECT_EQ(doc.tile_ids, tiles);
  }
}

TEST_F(TskFormat, RefusedWritesLeaveThePathUntouched) {
  // A valid base for the cases below, so that each refusal comes from the argument the case
  // changes.
  const Codebook cb{{0, "a"}};
  const TileIds one{0};
  struct Case {
    std::string what;
    std::function<void(const stdfs::path&)> write;
    std::string message;  // exact when not empty
  } cases[] = {
      {"encrypted without salt", [&](auto& p) { write_tsk(p, "n", 1, digest_of(""), 1, 1, 0, cb, one, LANG_2E); },
       "Encrypted .tsk requires a 16-byte salt"},
      {"encrypted with a short salt",
       [&](auto& p) { write_tsk(p, "n", 1, digest_of(""), 1, 1, 0, cb, one, LANG_1E, std::string(15, 's')); },
       "Encrypted .tsk requires a 16-byte salt"},
      {"tile count differs", [&](auto& p) { write_tsk(p, "n", 1, digest_of(""), 2, 1, 0, cb, one, LANG_2); }, ""},
      {"tile above 255 in a 1-byte language",
       [&](auto& p) { write_tsk(p, "n", 1, digest_of(""), 1, 1, 0, cb, TileIds{256}, LANG_2); }, ""},
      {"grid too wide", [&](auto& p) { write_tsk(p, "n", 1, digest_of(""), 1, 65536, 0, cb, one, LANG_2); }, ""},
      {"escape slots too many", [&](auto& p) { write_tsk(p, "n", 1, digest_of(""), 1, 1, 65536, cb, one, LANG_1); },
       ""},
      {"symbol id too big",
       [&](auto& p) {
         // One past the largest 16-bit id; the codebook's key type is wider than the field in the
         // file, so only the check in tsk_bytes stops it.
         write_tsk(p, "n", 1, digest_of(""), 1, 1, 0, Codebook{{65536, "a"}}, one, LANG_1);
       },
       ""},
      {"sequence too long",
       [&](auto& p) {
         write_tsk(p, "n", 1, digest_of(""), 1, 1, 0, Codebook{{0, std::string(65536, 'a')}}, one);
       },
       ""},
      {"name too long",
       [&](auto& p) { write_tsk(p, std::string(65536, 'n'), 1, digest_of(""), 1, 1, 0, cb, one, LANG_2); }, ""},
      {"name not UTF-8", [&](auto& p) { write_tsk(p, "\xff", 1, digest_of(""), 1, 1, 0, cb, one, LANG_2); }, ""},
      {"language id above 255", [&](auto& p) { write_tsk(p, "n", 1, digest_of(""), 1, 1, 0, cb, one, 256); }, ""},
      {"tile count above 32 bits",
       [&](auto& p) { write_tsk(p, "n", 1, digest_of(""), 1ull << 32, 1, 0, cb, one, LANG_2); }, ""},
  };
  // Each write runs twice: on a new path, which must not come into being, and on an existing file,
  // whose contents must stay.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const stdfs::path fresh = file("fresh.tsk");
    std::string msg = message_of([&] { c.write(fresh); });
    EXPECT_NE(msg, "(no error)");
    if (!c.message.empty()) {
      EXPECT_EQ(msg, c.message);
    }
    EXPECT_FALSE(stdfs::exists(fresh));
    const stdfs::path old = put("old.tsk", "previous contents");
    // message_of accepts any standard exception, so the type is pinned down here.
    EXPECT_THROW(c.write(old), InvalidArgument);
    EXPECT_EQ(fs::read_file(old), "previous contents");
  }
}

TEST_F(TskFormat, WriteReplacesAnExistingFile) {
  const stdfs::path p = put("a.tsk", std::string(10000, 'z'));
  // With no name, codebook or tiles only the 61 fixed bytes remain, so anything left of the 10000
  // old bytes would show in the size.
  write_tsk(p, "", 0, digest_of(""), 0, 0, 0, {}, {}, LANG_2);
  EXPECT_EQ(stdfs::file_size(p), 61u);
}

TEST_F(TskFormat, ReadsHandWrittenFilesOfEveryLanguage) {
  struct Case {
    int lang;
    int width;
    bool salted;
    std::string name;
  } cases[] = {{1, 2, false, "Tessark-1 (BPE)"},
               {2, 1, false, "Tessark-2 (byte-map)"},
               {129, 2, true, "Tessark-1E (BPE, encrypted)"},
               {130, 1, true, "Tessark-2E (byte-map, encrypted)"},
               {7, 2, false, "Unknown (7)"},
               {0, 2, false, "Unknown (0)"},
               {255, 2, false, "Unknown (255)"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lang);
    // Written by hand because Codebook is a std::map: it could hold neither the repeated id nor
    // the order used here.
    HandFile h;
    h.language = c.lang;
    h.tile_width = c.width;
    h.name = "";
    h.codebook = {{200, "xy"}, {3, "z"}, {200, "w"}};  // out of order, one id twice
    // All ids fit one byte, so the list suits both widths. 255 and 0 are not in the codebook, and
    // reading does not object.
    h.tiles = {3, 200, 255, 0};
    if (c.salted) h.salt = std::string(16, '\x11');
    // Extra bytes show that the reader goes by the tile count and not by the end of the file.
    h.trailer = "trailing garbage after the tiles";
    TsDocument doc = parse_tsk(h.bytes(), "hand.tsk");
    EXPECT_EQ(doc.language_name, c.name);
    EXPECT_EQ(tile_width(c.lang), c.width);
    EXPECT_EQ(doc.tile_ids, (TileIds{3, 200, 255, 0}));
    EXPECT_EQ(doc.salt.has_value(), c.salted);
    EXPECT_EQ(doc.orig_filename, "");
    std::vector<std::pair<uint16_t, std::string>> expected{{200, "w"}, {3, "z"}};
    EXPECT_EQ(doc.codebook, expected);
  }
}

TEST_F(TskFormat, EmptyNameAndCodebookAreValid) {
  HandFile h;
  h.name = "";
  TsDocument doc = parse_tsk(h.bytes(), "e.tsk");
  EXPECT_TRUE(doc.codebook.empty());
  EXPECT_TRUE(doc.tile_ids.empty());
  EXPECT_EQ(doc.orig_filename, "");
}

TEST_F(TskFormat, WrongMagicIsNotATskFile) {
  // Covers other text, an empty file, the magic without its last byte, a different last byte, and
  // lower case. The short ones must give the same message, not one about truncation.
  for (const std::string& bytes : {std::string("0123456789"), std::string(), std::string("TESSARK"),
                                   std::string("TESSARK\x02xxxxxxxxxxxxxxxxxxxxx"), std::string("tessark\x01zz")}) {
    const stdfs::path p = put("bad.tsk", bytes);
    EXPECT_EQ(message_of([&] { read_tsk(p); }), "Not a .tsk file: " + p.string());
    std::ostringstream out;
    EXPECT_EQ(message_of([&] { inspect_tsk(p, out); }), "Not a .tsk file: " + p.string());
    EXPECT_EQ(out.str(), "");
  }
}

TEST_F(TskFormat, MissingFileIsAFileSystemError) {
  // The open in read_prefix fails first, so the error is about the file system and not about the
  // format.
  EXPECT_THROW(read_tsk(file("absent.tsk")), FileError);
  std::ostringstream out;
  EXPECT_THROW(inspect_tsk(file("absent.tsk"), out), FileError);
  EXPECT_EQ(out.str(), "");
}

TEST_F(TskFormat, FileNameThatIsNotUtf8FailsTheRead) {
  HandFile h;
  // C3 opens a two-byte UTF-8 sequence, but "(" cannot continue it. The declared length is right,
  // so only the encoding check can fail.
  h.name = "bad\xc3(.png";
  EXPECT_NE(message_of([&] { parse_tsk(h.bytes(), "n.tsk"); }).find("not valid UTF-8"), std::string::npos);
}

TEST_F(TskFormat, TruncationAtEveryOffsetFailsAsEndingEarly) {
  HandFile h;
  h.language = 129;
  h.tile_width = 2;
  h.name = "ab";
  h.escape_slots = 32;
  h.codebook = {{40, "hi"}, {41, ""}};
  h.salt = std::string(16, 's');
  h.tiles = {40, 4, 17};
  const std::string whole = h.bytes();
  const size_t header_end = 61 + 2;  // up to and including n_codebook
  // If the whole file did not parse, the cuts below could fail for some other reason than their
  // length.
  ASSERT_NO_THROW(parse_tsk(whole, "whole.tsk"));
  // The parts are 63 header bytes, 10 of codebook, 16 of salt and 6 of tiles, so the cuts fall
  // inside each field and on each border between fields.
  for (size_t cut = 0; cut < whole.size(); ++cut) {
    SCOPED_TRACE(cut);
    const stdfs::path p = put("cut.tsk", whole.substr(0, cut));
    const std::string msg = message_of([&] { read_tsk(p); });
    // Below 8 bytes the magic itself is incomplete; from 8 on the file counts as a .tsk file that
    // stops too soon.
    if (cut < 8) {
      EXPECT_EQ(msg, "Not a .tsk file: " + p.string());
    } else {
      EXPECT_NE(msg.find("ends early"), std::string::npos) << msg;
    }
    std::ostringstream out;
    const std::string inspected = message_of([&] { inspect_tsk(p, out); });
    // inspect_tsk needs nothing after the codebook count, so it accepts cuts from 63 on that
    // read_tsk refuses.
    if (cut >= header_end) {
      EXPECT_EQ(inspected, "(no error)");
    } else {
      EXPECT_NE(inspected, "(no error)");
      EXPECT_EQ(out.str(), "");
    }
  }
}

TEST_F(TskFormat, HugeDeclaredCountsFailWithoutAllocating) {
  // Each declares far more than the file holds; the read must fail at once.
  HandFile tiles;
  // Declares 4294967295 tiles while holding none; at 2 bytes each the reader would need 8589934590
  // bytes.
  tiles.n_tiles = 0xFFFFFFFF;
  tiles.tile_width = 2;
  tiles.language = 1;
  HandFile codebook;
  codebook.codebook.clear();
  std::string cb_bytes = codebook.bytes();
  // The count is the last header field. With a name of 5 bytes the header is 66 long, which puts
  // the count at offsets 64 and 65.
  cb_bytes[61 + 5 - 2] = '\xff';  // n_codebook = 65535 with no entries
  cb_bytes[61 + 5 - 1] = '\xff';
  HandFile name;
  std::string name_bytes = name.bytes();
  // The name length follows 8 magic, 1 language, 8 size and 32 digest bytes, hence offset 49.
  name_bytes[49] = '\xff';  // fname_len = 65535
  name_bytes[50] = '\xff';
  for (const std::string& bytes : {tiles.bytes(), cb_bytes, name_bytes}) {
    std::string msg = message_of([&] { parse_tsk(bytes, "huge.tsk"); });
    EXPECT_NE(msg.find("ends early"), std::string::npos) << msg;
    // The message must also name the file, which parse_tsk knows only from its path argument.
    EXPECT_NE(msg.find("huge.tsk"), std::string::npos) << msg;
  }
}

TEST_F(TskFormat, InspectPrintsTheSixLines) {
  HandFile h;
  h.language = 1;
  h.tile_width = 2;
  h.name = "photo.bmp";
  h.orig_size = 1234567;
  std::string digest(32, '\x12');
  // A leading zero byte shows that the hex text keeps both digits of each byte.
  digest[0] = '\x00';
  digest[1] = '\xab';
  h.digest = digest;
  h.n_tiles = 1048576;  // only the header is read; the tiles are not there
  h.grid_cols = 1024;
  h.escape_slots = 32;
  h.codebook = {{32, "a"}, {33, "b"}, {34, "c"}};
  const stdfs::path p = put("photo.tsk", h.bytes() + std::string(2000, '\0'));
  // 61 fixed bytes, 9 of name, 3 entries of 5 bytes and 2000 of filler make 2085. The summary must
  // show this figure although it comes from the file system and not from the header.
  ASSERT_EQ(stdfs::file_size(p), 2085u);
  std::ostringstream out;
  inspect_tsk(p, out);
  EXPECT_EQ(out.str(), "File       : " + p.string() +
                           "  (2,085 bytes)\n"
                           "Language   : Tessark-1 (BPE)\n"
                           "Original   : photo.bmp  (1,234,567 bytes)\n"
                           "SHA-256    : 00ab121212121212...\n"
                           "Tiles      : 1,048,576  grid 1024 wide  (2 byte/tile)\n"
                           "Codebook   : 3 entries  escape_slots: 32\n");

  // No salt is set for this encrypted language: the summary ends before the place where one would
  // be needed.
  h.language = 130;
  h.codebook.clear();
  h.n_tiles = 5;
  const stdfs::path q = put("q.tsk", h.bytes());
  std::ostringstream out2;
  inspect_tsk(q, out2);
  EXPECT_NE(out2.str().find("Language   : Tessark-2E (byte-map, encrypted)\n"), std::string::npos);
  EXPECT_NE(out2.str().find("Tiles      : 5  grid 1024 wide  (1 byte/tile)\n"), std::string::npos);
  // An unknown language is still summarised, with its number in the name and the fallback width of
  // 2.
  h.language = 7;
  std::ostringstream out3;
  inspect_tsk(put("u.tsk", h.bytes()), out3);
  EXPECT_NE(out3.str().find("Language   : Unknown (7)\n"), std::string::npos);
  EXPECT_NE(out3.str().find("(2 byte/tile)"), std::string::npos);
}

// These values are part of the file format: ids and magic are stored in files, and widths decide
// how tiles are read, so a change here would break files already written.
TEST(TskLanguages, Tables) {
  EXPECT_EQ(MAGIC, std::string_view("TESSARK\x01", 8));
  EXPECT_EQ(ENCRYPTED_LANGS, (std::set<int>{129, 130}));
  EXPECT_EQ(TILE_FMT.at(LANG_1), 2);
  EXPECT_EQ(TILE_FMT.at(LANG_2), 1);
  EXPECT_EQ(TILE_FMT.at(LANG_1E), 2);
  EXPECT_EQ(TILE_FMT.at(LANG_2E), 1);
  EXPECT_EQ(LANG_NAMES.size(), 4u);
  EXPECT_EQ(language_name(42), "Unknown (42)");
}

}  // namespace
}  // namespace vk::tsk
