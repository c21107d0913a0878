// tessark-shard: inspect one shard directory — its summary, a symbol, an id, a span of
// the stream, the verbatim occurrences of a phrase.

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <exception>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vk/shard/shard_decoder.h"
#include "vk/text.h"
#include "vk/version.h"

namespace {

constexpr int kUsageError = 2;

// What the command line asked for. An unset optional means the option was not given, which differs
// from an empty value: an empty lookup is still looked up.
struct Request {
  std::string shard = ".";
  std::optional<std::string> recall, translate, lookup;
  std::optional<std::pair<std::string, std::string>> decode;
};

// Bad arguments, which main reports with exit status 2. It derives from std::exception, so its
// handler must come before the general one.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A decimal integer as the option's user would write it: surrounding blanks, a sign,
// digits with single underscores between them. Values beyond 64 bits saturate, which
// changes no result (ids stay out of range, spans stay clamped).
int64_t parse_integer(const std::string& option, const std::string& text) {
  size_t i = 0, end = text.size();
  while (i < end && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  while (end > i && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
  bool negative = false;
  if (i < end && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  bool saw_digit = false, ok = i < end;
  uint64_t magnitude = 0;
  // A negative number may reach 2^63, one more than a positive one.
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  for (size_t j = i; j < end && ok; ++j) {
    const char c = text[j];
    if (c >= '0' && c <= '9') {
      saw_digit = true;
      const uint64_t digit = static_cast<uint64_t>(c - '0');
      // Tests for overflow before multiplying. With the positive limit 9223372036854775807, the
      // digit 8 after 922337203685477580 would pass it, so the magnitude becomes the limit and
      // stays there for further digits.
      magnitude = magnitude > (limit - digit) / 10 ? limit : magnitude * 10 + digit;
    } else if (c == '_' && saw_digit && j + 1 < end && text[j + 1] >= '0' && text[j + 1] <= '9') {
      // An underscore counts only with a digit on both sides: 1_000 is 1000, while _1, 1_ and 1__0
      // are refused.
      continue;
    } else {
      ok = false;
    }
  }
  if (!ok || !saw_digit) throw UsageError(option + ": invalid integer value: '" + text + "'");
  // The magnitude 2^63 does not fit int64_t, so the minimum is returned directly rather than by
  // negation.
  if (negative)
    return magnitude == (uint64_t{1} << 63) ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(magnitude);
  return static_cast<int64_t>(magnitude);
}

void require_utf8_argument(const std::string& option, const std::optional<std::string>& value) {
  if (value && !vk::text::is_valid_utf8(*value)) throw UsageError(option + ": the argument is not valid UTF-8");
}

// "--recall=" (an empty phrase given with '=') becomes "--recall" "", which the parser
// takes as an empty value.
std::vector<std::string> split_empty_assignments(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Only an argument whose first equals sign is its last character is split, so --recall=a=
    // stays whole. The length test leaves out a bare --=.
    if (arg.size() > 3 && arg.starts_with("--") && arg.back() == '=' && arg.find('=') == arg.size() - 1) {
      args.push_back(arg.substr(0, arg.size() - 1));
      args.emplace_back();
    } else {
      args.push_back(std::move(arg));
    }
  }
  return args;
}

// Writes by length, so a zero byte inside a text does not cut it short. Write errors are left for
// main to find with ferror.
void print(const std::string& line) { std::fwrite(line.data(), 1, line.size(), stdout); }

// Parses and checks the option values before opening the shard, so a usage error prints nothing to
// stdout. Results then come in a fixed order, whatever the order of the options.
void run(const Request& request) {
  std::optional<int64_t> translate_id;
  std::optional<std::pair<int64_t, int64_t>> span;
  if (request.translate) translate_id = parse_integer("--translate", *request.translate);
  if (request.decode) {
    span =
        std::pair{parse_integer("--decode", request.decode->first), parse_integer("--decode", request.decode->second)};
  }
  require_utf8_argument("--lookup", request.lookup);
  require_utf8_argument("--recall", request.recall);

  const vk::shard::ShardDecoder shard(request.shard);
  using vk::text::with_commas;
  // Comes before the queries, so the summary is already printed when one of them throws.
  print("shard: " + with_commas(shard.papers()) + " docs \u00b7 " + with_commas(shard.total()) + " tokens \u00b7 " +
        with_commas(static_cast<long long>(shard.vocab().size())) + " symbols\n");

  if (translate_id)
    print("  symbol " + std::to_string(*translate_id) + " = " + vk::text::quoted(shard.translate(*translate_id)) +
          "\n");
  if (request.lookup) {
    const std::optional<uint32_t> id = shard.lookup(*request.lookup);
    print("  " + vk::text::quoted(*request.lookup) + " = symbol " + (id ? std::to_string(*id) : std::string("None")) +
          "\n");
  }
  if (span) print("  " + vk::text::quoted(shard.decode(span->first, span->second)) + "\n");
  // An empty phrase is not searched and prints no line at all, unlike a phrase without hits.
  if (request.recall && !request.recall->empty()) {
    const std::vector<vk::shard::RecallHit> hits = shard.recall(*request.recall);
    if (hits.empty()) print("  no match\n");
    for (const vk::shard::RecallHit& hit : hits) {
      print("  \u00b7 [" + hit.doc + "] \u2026" + hit.before + "[" + hit.match + "]" + hit.after + "\u2026\n");
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Inspect one shard directory: its summary, symbols, stream spans and verbatim phrases.",
               "tessark-shard"};
  app.set_version_flag("--version", vk::version_line("tessark-shard"));
  Request request;
  // A repeated option is no error: the later value replaces the earlier.
  const auto last = CLI::MultiOptionPolicy::TakeLast;
  app.add_option("--shard", request.shard, "shard directory (holds seq/pos/offs/meta.json)")
      ->type_name("DIR")
      ->default_str(".")
      ->multi_option_policy(last);
  app.add_option("--recall", request.recall, "find a verbatim phrase")->type_name("PHRASE")->multi_option_policy(last);
  app.add_option("--decode", request.decode, "decode stream span [A,B)")->type_name("A B")->multi_option_policy(last);
  app.add_option("--translate", request.translate, "symbol-id \u2192 surface")
      ->type_name("ID")
      ->multi_option_policy(last);
  app.add_option("--lookup", request.lookup, "surface token \u2192 symbol-id")
      ->type_name("SURFACE")
      ->multi_option_policy(last);

  try {
    std::vector<std::string> args = split_empty_assignments(argc, argv);
    std::reverse(args.begin(), args.end());  // the parser takes its arguments last first
    app.parse(args);
  } catch (const CLI::ParseError& e) {
    // Help and version requests also arrive here as exceptions, with status 0. The parser's other
    // codes are all turned into 2.
    const int status = app.exit(e);
    return status == 0 ? 0 : kUsageError;
  }

  try {
    run(request);
  } catch (const UsageError& e) {
    std::fprintf(stderr, "tessark-shard: %s\nRun with --help for more information.\n", e.what());
    return kUsageError;
  } catch (const std::exception& e) {
    // Pushes out the summary first, so that it stands before the error when both streams go to one
    // terminal or file.
    std::fflush(stdout);
    std::fprintf(stderr, "tessark-shard: error: %s\n", e.what());
    return 1;
  }
  // Buffered output may fail only when flushed, on a full disk for example, so ferror is asked
  // after the flush.
  std::fflush(stdout);
  return std::ferror(stdout) ? 1 : 0;
}
