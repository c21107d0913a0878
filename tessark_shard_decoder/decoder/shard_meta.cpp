#include "shard_meta.h"

#include <simdjson.h>

#include <cstring>
#include <string>

#include "shard_files.h"
#include "vk/errors.h"
#include "vk/text.h"

namespace vk::shard::detail {

namespace {

namespace dom = simdjson::dom;

// A JSON value for an error message, cut short when long.
std::string shown(dom::element value) {
  constexpr size_t kLimit = 60;
  std::string text = simdjson::to_string(value);
  if (vk::text::code_point_count(text) <= kLimit) return text;
  return vk::text::first_code_points(text, kLimit) + "\u2026";
}

class MetaReader {
 public:
  explicit MetaReader(const std::filesystem::path& file) : name_(file.string()) {}

  ShardMeta parse(const simdjson::padded_string& text) {
    if (text.size() >= 3 && std::memcmp(text.data(), "\xEF\xBB\xBF", 3) == 0) {
      throw vk::JsonDecodeError(name_ + ": starts with a byte-order mark; shard metadata is UTF-8 without one");
    }
    dom::parser parser;
    dom::element root;
    if (auto err = parser.parse(text).get(root)) {
      throw vk::JsonDecodeError(name_ + ": not valid UTF-8 JSON: " + simdjson::error_message(err));
    }
    dom::object object;
    if (root.get_object().get(object)) fail("is not a JSON object");

    // With a key given twice, the last one counts, as JSON readers commonly do.
    std::optional<dom::array> vocab, docs;
    std::optional<dom::element> papers;
    for (dom::key_value_pair field : object) {
      if (field.key == "vocab") {
        vocab = as_array(field.value, "vocab");
      } else if (field.key == "docs") {
        docs = as_array(field.value, "docs");
      } else if (field.key == "papers") {
        papers = field.value;
      }
    }
    if (!vocab) throw vk::KeyMissing("vocab", name_ + ": lacks the key \"vocab\"");
    if (!docs) throw vk::KeyMissing("docs", name_ + ": lacks the key \"docs\"");

    ShardMeta meta;
    read_vocab(*vocab, meta);
    read_docs(*docs, meta);
    if (papers) {
      int64_t n;
      if (papers->get_int64().get(n)) fail("\"papers\" must be an integer, not " + shown(*papers));
      meta.papers = n;
    }
    return meta;
  }

 private:
  [[noreturn]] void fail(const std::string& what) const { throw ShardFormatError(name_ + ": " + what); }

  dom::array as_array(dom::element value, const char* key) const {
    dom::array array;
    if (value.get_array().get(array)) fail(std::string("\"") + key + "\" must be an array");
    return array;
  }

  void read_vocab(dom::array array, ShardMeta& meta) const {
    size_t bytes = 0;
    for (dom::element entry : array) {
      std::string_view s;
      if (entry.get_string().get(s)) {
        fail("vocab entry " + std::to_string(meta.vocab.size()) + " is not a string: " +
             shown(entry));
      }
      meta.vocab.push_back(s);  // into the parser's buffer until copied below
      bytes += s.size();
    }
    if (meta.vocab.size() >= UINT32_MAX) fail("the vocabulary has more entries than 32-bit ids can number");
    meta.vocab_text.reset(new char[bytes > 0 ? bytes : 1]);
    char* at = meta.vocab_text.get();
    for (std::string_view& s : meta.vocab) {
      std::memcpy(at, s.data(), s.size());
      s = std::string_view(at, s.size());
      at += s.size();
    }
  }

  void read_docs(dom::array array, ShardMeta& meta) const {
    for (dom::element entry : array) {
      const std::string where = "docs entry " + std::to_string(meta.docs.size());
      dom::array pair;
      if (entry.get_array().get(pair) || pair.size() != 2) {
        fail(where + " must be a [start, label] pair, not " + shown(entry));
      }
      ShardDocument doc;
      std::string_view label;
      if (pair.at(0).get_int64().get(doc.start)) {
        fail(where + ": start must be an integer, not " + shown(pair.at(0).value_unsafe()));
      }
      if (pair.at(1).get_string().get(label)) {
        fail(where + ": label must be a string, not " + shown(pair.at(1).value_unsafe()));
      }
      doc.label = label;
      meta.docs.push_back(std::move(doc));
    }
  }

  std::string name_;
};

}  // namespace

ShardMeta read_shard_meta(const std::filesystem::path& file) {
  simdjson::padded_string text;
  read_whole_file(file, [&](size_t size) {
    text = simdjson::padded_string(size);
    return text.data();
  });
  return MetaReader(file).parse(text);
}

}  // namespace vk::shard::detail
