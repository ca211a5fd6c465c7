// The tuned patterns must find exactly what their plain forms find; the
// plain forms are the reference and are kept here only for this check.
#include "core/base/redact/patterns.h"

#include <gtest/gtest.h>

#include <ostream>
#include <random>

#include "core/base/util/regex.h"

namespace corvandel::util {
void PrintTo(const Span& span, std::ostream* out) { *out << "[" << span.start << "," << span.end << ")"; }
}  // namespace corvandel::util

namespace corvandel::redact {
namespace {

using util::Regex;

struct Pair {
  std::string_view name;
  std::string_view tuned;
  std::string_view plain;
  std::vector<std::string> alphabet;  // fragments random texts are made of
};

std::string_view token_shape(std::string_view label) {
  for (const auto& shape : patterns::kTokenShapes) {
    if (shape.label == label) return shape.pattern;
  }
  return {};
}

const std::vector<std::string> kKeyPieces = {
    "a",  "x",      "1",   "token", "secret", "api",  "key",     "_",      "-",      "--",  "=",      ":",
    " ",  "\"",     "'",   "\n",    ",",      "ab",   "\u212a",  "\u017f", "passwd", "id",  "session", "client",
    "TOKEN", "Key", "pass", "word", "s",      "\t",   "access",  "#",      "}",      "é"};

std::vector<std::string> with(std::vector<std::string> pieces, std::initializer_list<std::string> more) {
  pieces.insert(pieces.end(), more);
  return pieces;
}

std::vector<Pair> pairs() {
  return {
      {"jwt", token_shape("jwt"),
       R"(\beyJ[A-Za-z0-9_-]{10,}\.[A-Za-z0-9_-]{10,}\.[A-Za-z0-9_-]{10,}\b)",
       {"eyJ", "a", "A", "0", "_", "-", ".", " ", "é", "aaaaaaaaaa", "x.y", "eyJaaaaaaaaaa.", "bbbbbbbbbb."}},
      {"private_key", token_shape("private_key"),
       R"((?s)-----BEGIN [A-Z0-9 ]*PRIVATE KEY-----.*?-----END [A-Z0-9 ]*PRIVATE KEY-----)",
       {"-----BEGIN ", "-----END ", "RSA ", "PRIVATE KEY-----", "x", "\n", " ", "-", "PRIVATE KEY"}},
      {"secret_assignment", patterns::kSecretAssignment,
       R"((?i)((?:["']?(?:[a-z0-9]+[_-])*(?:api[_-]?key|access[_-]?token|auth[_-]?token|refresh[_-]?token|id[_-]?token|token|secret|client[_-]?secret|password|passwd|private[_-]?key|credential|session[_-]?key)(?:[_-][a-z0-9]+)*["']?)\s*[:=]\s*)("[^"\r\n]*"|'[^'\r\n]*'|[^\s,;}&#]{4,}))",
       kKeyPieces},
      {"secret_flag", patterns::kSecretFlag,
       R"((?i)(--(?:[a-z0-9]+[_-])*(?:api[_-]?key|access[_-]?token|auth[_-]?token|refresh[_-]?token|id[_-]?token|token|secret|client[_-]?secret|password|passwd|private[_-]?key|credential|session[_-]?key)(?:[_-][a-z0-9]+)*(?:=|\s+))("[^"\r\n]*"|'[^'\r\n]*'|[^\s,;}&#]{4,}))",
       with(kKeyPieces, {"--token ", "--api-key=", "--x-secret", "--"})},
      {"mysql_password", patterns::kMysqlPassword,
       R"((\b(?:mysql|mariadb)[a-z_-]*(?:[ \t]+[^\s]+)*?[ \t]+-p)("[^"\r\n]*"|'[^'\r\n]*'|[^\s"']+))",
       {"mysql", "mariadb", "dump", "-", "_", " ", "\t", "\n", "-p", "-P", "x", "'", "\"", "é", "a b"}},
      {"header_line_auth", patterns::kHeaderLineAuth,
       R"((?im)^(\s*(?:authorization|proxy-authorization|x-api-key|x-auth-token)\s*:\s*).+$)",
       {"\n", " ", "\t", "\r", "authorization", "Authorization", "x-api-key", ":", "a", "proxy-"}},
      {"header_line_cookie", patterns::kHeaderLineCookie, R"((?im)^(\s*(?:cookie|set-cookie)\s*:\s*).+$)",
       {"\n", " ", "\t", "\r", "cookie", "set-", "Cookie", ":", "a"}},
      {"url_credentials", patterns::kUrlCredentials, R"((?i)\b([a-z][a-z0-9+.-]*://)[^\s/:@]+:[^\s/@]+@)",
       {"a", "B", "1", "+", ".", "-", "://", ":", "@", "/", " ", "é", "http", "_", "ab://", "u:p@"}},
  };
}

std::vector<std::vector<std::optional<util::Span>>> matches(const Regex& regex, std::string_view text) {
  std::vector<std::vector<std::optional<util::Span>>> found;
  for (const auto& match : regex.find_all(text)) {
    std::vector<std::optional<util::Span>> groups;
    for (size_t g = 0; g <= match.group_count(); ++g) groups.push_back(match.span(g));
    found.push_back(std::move(groups));
  }
  return found;
}

TEST(RedactPatternsTest, TunedFormsFindWhatPlainFormsFind) {
  std::mt19937 random(20240611);
  for (const auto& pair : pairs()) {
    auto tuned = Regex::compile(pair.tuned);
    auto plain = Regex::compile(pair.plain);
    ASSERT_TRUE(tuned) << pair.name << ": " << tuned.error().message();
    ASSERT_TRUE(plain) << pair.name;
    std::uniform_int_distribution<size_t> piece(0, pair.alphabet.size() - 1);
    std::uniform_int_distribution<int> length(0, 40);
    int with_matches = 0;
    for (int round = 0; round < 20000; ++round) {
      std::string text;
      for (int n = length(random); n > 0; --n) text += pair.alphabet[piece(random)];
      auto expected = matches(*plain, text);
      ASSERT_EQ(matches(*tuned, text), expected) << pair.name << " on: " << text;
      if (!expected.empty()) ++with_matches;
    }
    // The random texts must exercise the patterns, not only miss them.
    EXPECT_GT(with_matches, 200) << pair.name;
  }
}

}  // namespace
}  // namespace corvandel::redact
