// Each pattern is tried only where its anchor words let a match start; that
// must mask exactly what running every step over the whole text masks, as
// redaction did before the anchors.
#include "core/base/redact/anchors.h"

#include <gtest/gtest.h>

#include <random>

#include "core/base/redact/patterns.h"
#include "core/base/redact/steps.h"
#include "core/base/util/regex.h"

namespace corvandel::redact {
namespace {

// Anchor words in several cases, what may stand before and after them,
// every separator the patterns cross lines with, Unicode spaces, and
// values long enough to be masked.
const std::vector<std::string> kPieces = {
    "sk-", "SK-", "ghp_", "github_pat_", "glpat-", "hf_", "dop_v1_", "ya29.", "AKIA", "asia", "xoxb-", "AIza",
    "npm_", "sk_live_", "rk_test_", "sq0atp-", "eyJ", "Bearer", "basic", "-----BEGIN RSA PRIVATE KEY-----",
    "-----END RSA PRIVATE KEY-----", "cvk_op_", "xai-", "https://", "://", "12345678", ":AA", "SG.", "1//0",
    "pdl_live_", "key", "Token", "SECRET", "passwd", "password", "credential", "authorization", "Cookie",
    "set-", "proxy-", "x-api-", "x-auth-", "api_", "client-", "--", "-", "_", ".", "+", "a", "Z", "7",
    "abcdefghijklmnopqrstuvwxyz012345", "0123456789abcdef0123456789abcdef", ":", "=", " ", "  ", "\t", "\n",
    "\r\n", "\n\n", "\"", "'", "?", "&", "@", "u:p@", "/", "//registry.example/:_authToken=", ",", ";", "}",
    "#", "[REDACTED]", "\xc2\xa0", "\xe2\x80\xa8", "\xc3\xa9", "\xff", "mysql", "MySQL", "mariadb", " -p", "-P",
};

std::string random_text(std::mt19937& random, std::size_t pieces) {
  std::uniform_int_distribution<std::size_t> pick(0, kPieces.size() - 1);
  std::string text;
  for (std::size_t i = 0; i < pieces; ++i) text += kPieces[pick(random)];
  return text;
}

struct ReferenceStep {
  std::string label;
  util::Regex regex;
  Replacement replacement;
};

// Every step in its order, each pattern searched over the whole text.
const std::vector<ReferenceStep>& reference_steps() {
  static const std::vector<ReferenceStep> built = [] {
    auto compile = [](std::string_view pattern) { return util::Regex::compile_builtin(pattern, "valid pattern"); };
    std::vector<ReferenceStep> all;
    for (const auto& shape : patterns::kTokenShapes) {
      all.push_back({std::string(shape.label), compile(shape.pattern), std::string_view("[REDACTED]")});
    }
    all.push_back({"secret_assignment", compile(patterns::kSecretAssignment), &replace_secret});
    all.push_back({"secret_flag", compile(patterns::kSecretFlag), &replace_secret});
    all.push_back({"secret_flag", compile(patterns::kMysqlPassword), &replace_secret});
    all.push_back({"auth_header", compile(patterns::kHeaderLineAuth), std::string_view("$1[REDACTED]")});
    all.push_back({"cookie", compile(patterns::kHeaderLineCookie), std::string_view("$1[REDACTED]")});
    all.push_back({"auth_header", compile(patterns::kEmbeddedHeader), std::string_view("$1[REDACTED]")});
    all.push_back({"cookie", compile(patterns::kEmbeddedCookie), std::string_view("$1[REDACTED]")});
    all.push_back({"url_credentials", compile(patterns::kUrlCredentials), std::string_view("$1[REDACTED]@")});
    all.push_back({"query_token", compile(patterns::kQueryToken), std::string_view("$1[REDACTED]")});
    all.push_back({"registry_token", compile(patterns::kRegistryToken), std::string_view("$1[REDACTED]")});
    return all;
  }();
  return built;
}

std::string reference_mask(std::string_view text, RedactionReport& report) {
  std::string out(text);
  for (const auto& step : reference_steps()) out = apply(report, step.label, step.regex, out, step.replacement);
  return out;
}

void expect_same_as_reference(const std::string& text) {
  RedactionReport anchored_report;
  RedactionReport reference_report;
  const std::string anchored = mask_patterns(text, anchored_report);
  const std::string reference = reference_mask(text, reference_report);
  ASSERT_EQ(anchored, reference) << "text: " << text;
  ASSERT_EQ(anchored_report, reference_report) << "text: " << text;
}

TEST(RedactAnchorsTest, AnchoredStartsMaskWhatWholeTextStepsMask) {
  std::mt19937 random(20250107);
  for (int round = 0; round < 4000; ++round) {
    expect_same_as_reference(random_text(random, 1 + static_cast<std::size_t>(round % 60)));
  }
}

// Long texts: words far apart and close together, runs a search stops
// inside, and blocks that span many words.
TEST(RedactAnchorsTest, LongTextsMaskWhatWholeTextStepsMask) {
  std::mt19937 random(7);
  const std::vector<std::string> lines = {
      "2025-01-02T03:04:05Z INFO job_started job_id=4f1c repo=acme/web\n",
      "Authorization: Bearer sk-proj-abcdefghijklmnopqrstuvwx123456\n",
      "password=hunter22 token: 'abc123xyz' --api-key sk_test_abcdefghijklmnop\n",
      "git clone https://user:pass@github.com/acme/web.git\n",
      "eyJ-eyJ-eyJ-eyJ-eyJ-eyJ-eyJ-eyJ-eyJ-eyJ-eyJ-eyJ-eyJ-eyJ-eyJ-eyJ-eyJ-\n",
      "xtoken_xtoken_xtoken_xtoken_xtoken_xtoken_xtoken_xtoken_=abcdef\n",
      "-----BEGIN RSA PRIVATE KEY-----\nMIIEow\n",
      "-----END RSA PRIVATE KEY-----\n",
      "   \n  \n cookie: a=b\n",
      "//registry.example/:_authToken=abcdefgh ?token=x&secret=y\n",
      "ghp_abcdefghijklmnopqrstuvwxyz0123 AKIAABCDEFGHIJKLMNOP\n",
      "mysqldump -h db -P 3306 -u root -pS3cret shop > shop.sql\n",
  };
  std::uniform_int_distribution<std::size_t> pick(0, lines.size() - 1);
  for (int round = 0; round < 20; ++round) {
    std::string text;
    while (text.size() < 20'000) text += lines[pick(random)];
    expect_same_as_reference(text);
  }
}

TEST(RedactAnchorsTest, WordsAreFoundInAnyAsciiCaseAndOverlapping) {
  std::vector<anchors::Hit> hits;
  const std::string text = "x-API-KeY sk-Token";
  anchors::find(text, 0, text.size(), hits);
  std::vector<std::pair<anchors::WordSet, std::size_t>> found;
  for (const auto& hit : hits) found.emplace_back(hit.word, hit.start);
  const std::vector<std::pair<anchors::WordSet, std::size_t>> expected = {
      {anchors::word("key"), 6}, {anchors::word("sk-"), 10}, {anchors::word("token"), 13}};
  EXPECT_EQ(found, expected);
  // Letters that equal an ASCII letter only when case is ignored.
  EXPECT_TRUE(anchors::has_folding_letters("to\xe2\x84\xaa" "en"));
  EXPECT_TRUE(anchors::has_folding_letters("\xc5\xbf" "ecret"));
  EXPECT_FALSE(anchors::has_folding_letters("token secret"));
}

TEST(RedactAnchorsTest, FoldingLettersStillMask) {
  EXPECT_EQ(redact("to\xe2\x84\xaa" "en=abcd1234"), "to\xe2\x84\xaa" "en=[REDACTED]");
  EXPECT_EQ(redact("\xc5\xbf" "ecret: 'x'"), "\xc5\xbf" "ecret: '[REDACTED]'");
}

}  // namespace
}  // namespace corvandel::redact
