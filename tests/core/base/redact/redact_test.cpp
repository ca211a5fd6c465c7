#include "core/base/redact/redact.h"

#include <gtest/gtest.h>


#include <nlohmann/json.hpp>

#include "core/base/redact/steps.h"
#include "core/base/util/regex.h"

namespace corvandel::redact {
namespace {

using Counts = std::map<std::string, std::uint64_t>;

struct Case {
  std::string name;
  std::string input;
  std::string expected;
  Counts counts;
};

std::string repeat(std::string_view piece, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out.append(piece);
  return out;
}

const std::string kHex32 = "0123456789abcdef0123456789abcdef";
const std::string kHex64 = kHex32 + kHex32;

std::vector<Case> cases() {
  return {
      // Plain text keeps every byte, line ends included.
      {"plain", "hello world\r\nsecond line\n", "hello world\r\nsecond line\n", {}},
      {"empty", "", "", {}},
      {"blank lines kept", "a\n\n\nb", "a\n\n\nb", {}},
      {"final line feeds kept", "a\n\n", "a\n\n", {}},
      {"stray carriage returns kept", "a\r\r\nb\rc\r", "a\r\r\nb\rc\r", {}},
      {"only line ends", "\r\n\n\r\n", "\r\n\n\r\n", {}},

      // Token shapes, each with a near miss that must stay.
      {"openai key", "key sk-proj-abcdefghijklmnop1234 end", "key [REDACTED] end", {{"api_key_prefix", 1}}},
      {"openai too short", "sk-abcdefghijklmno", "sk-abcdefghijklmno", {}},
      {"tagged sk key", "use ORGsk-ABCDEFGH12345678 now", "use [REDACTED] now", {{"api_key_prefix", 1}}},
      {"github classic", "ghp_" + repeat("a1", 10) + " gho_" + repeat("B", 20) + " ghx_" + repeat("c", 20),
       "[REDACTED] [REDACTED] ghx_" + repeat("c", 20), {{"api_key_prefix", 2}}},
      {"github token glued to a word", "ghp_" + repeat("a", 20) + "é", "ghp_" + repeat("a", 20) + "é", {}},
      {"github fine-grained", "github_pat_11ABC_" + repeat("x", 20), "[REDACTED]", {{"api_key_prefix", 1}}},
      {"gitlab", "glpat-" + repeat("x-", 10) + "y", "[REDACTED]", {{"api_key_prefix", 1}}},
      {"hugging face", "hf_" + repeat("Q", 20), "[REDACTED]", {{"api_key_prefix", 1}}},
      {"digitalocean", "dop_v1_" + kHex32 + " dop_v1_" + kHex32.substr(1), "[REDACTED] dop_v1_" + kHex32.substr(1),
       {{"api_key_prefix", 1}}},
      {"google oauth", "ya29." + repeat("a_", 10), "[REDACTED]", {{"api_key_prefix", 1}}},
      {"aws ids", "AKIAABCDEFGHIJKLMNOP ASIA1234567890123456 AKIAABCDEFGHIJKLMNOPQ",
       "[REDACTED] [REDACTED] AKIAABCDEFGHIJKLMNOPQ", {{"api_key_prefix", 2}}},
      {"slack", "xoxb-123-456-abc xoxq-123-456-abc", "[REDACTED] xoxq-123-456-abc", {{"api_key_prefix", 1}}},
      {"google api key", "AIza" + repeat("Sy", 15), "[REDACTED]", {{"api_key_prefix", 1}}},
      {"npm", "npm_" + repeat("z", 20), "[REDACTED]", {{"api_key_prefix", 1}}},
      {"stripe", "sk_live_" + repeat("4", 16) + " rk_test_" + repeat("4", 16) + " pk_live_" + repeat("4", 16),
       "[REDACTED] [REDACTED] pk_live_" + repeat("4", 16), {{"api_key_prefix", 2}}},
      {"square", "sq0atp-" + repeat("A", 20) + " sq0csp-" + repeat("_", 20), "[REDACTED] [REDACTED]",
       {{"api_key_prefix", 2}}},
      {"jwt", "t=eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0In0.SflKxwRJSMeKKF2QT4fw", "t=[REDACTED]", {{"jwt", 1}}},
      {"jwt with short part", "eyJhbGciOiJIUzI1.eyJzdWIi.SflKxwRJSMeK", "eyJhbGciOiJIUzI1.eyJzdWIi.SflKxwRJSMeK", {}},
      {"private key counted once",
       "before\n-----BEGIN RSA PRIVATE KEY-----\nMIIEpAIBAAKCAQEA\nbase64line==\n-----END RSA PRIVATE KEY-----\nafter",
       "before\n[REDACTED]\nafter", {{"private_key", 1}}},
      {"private key without end", "-----BEGIN PRIVATE KEY-----\nabc", "-----BEGIN PRIVATE KEY-----\nabc", {}},
      {"corvandel key", "cvk_op_" + kHex32.substr(0, 12) + "_" + kHex64 + " cvk_xx_" + kHex32.substr(0, 12),
       "[REDACTED] cvk_xx_" + kHex32.substr(0, 12), {{"corvandel_key", 1}}},
      {"xai", "xai-" + repeat("k", 20), "[REDACTED]", {{"api_key_prefix", 1}}},
      {"dsn", "https://" + kHex32 + "@o1.ingest.example.io/42 x", "[REDACTED] x", {{"dsn", 1}}},
      {"telegram", "123456789:AA" + repeat("b", 33), "[REDACTED]", {{"api_key_prefix", 1}}},
      {"telegram wrong length", "123456789:AA" + repeat("b", 34), "123456789:AA" + repeat("b", 34), {}},
      {"sendgrid", "SG." + repeat("a", 22) + "." + repeat("b", 43), "[REDACTED]", {{"api_key_prefix", 1}}},
      {"google refresh has no end boundary", "1//0" + repeat("g", 30) + "é", "[REDACTED]é", {{"api_key_prefix", 1}}},
      {"people data labs", "pdl_live_" + repeat("a", 20), "[REDACTED]", {{"api_key_prefix", 1}}},

      // Headers: the token shape, the header line and the embedded header
      // each count the same line once.
      {"authorization bearer line", "Authorization: Bearer abcdefghijklmnopqrst", "Authorization: [REDACTED]",
       {{"auth_header", 3}}},
      {"basic auth in text", "curl -H basic dXNlcjpwYXNz now", "curl -H [REDACTED] now", {{"auth_header", 1}}},
      {"x-api-key header line", "  X-Api-Key: abc123", "  X-Api-Key: [REDACTED]",
       {{"secret_assignment", 1}, {"auth_header", 2}}},
      {"embedded header in json", R"({"authorization":"Token abcdef"})", R"({"authorization":"Token abcdef"})", {}},
      {"embedded header in a sentence", "sent authorization: ApiKey k123 ok", "sent authorization: [REDACTED] ok",
       {{"auth_header", 1}}},
      {"cookie line", "Cookie: session=abc; theme=dark", "Cookie: [REDACTED]", {{"cookie", 2}}},
      {"embedded cookie", "got set-cookie: id=1; Path=/ done", "got set-cookie: [REDACTED]", {{"cookie", 1}}},

      // Assignments and flags.
      {"quoted assignment keeps quotes", R"(api_key="hunter22")", R"(api_key="[REDACTED]")",
       {{"secret_assignment", 1}}},
      {"single-quoted assignment", "password: 'p w d'", "password: '[REDACTED]'", {{"secret_assignment", 1}}},
      {"short bare value stays", "token=abc", "token=abc", {}},
      {"json key", R"({"client_secret": "s3cr3t", "name": "x"})", R"({"client_secret": "[REDACTED]", "name": "x"})",
       {{"secret_assignment", 1}}},
      {"secret word inside a word", "mytoken=abcd1234", "mytoken=[REDACTED]", {{"secret_assignment", 1}}},
      {"secret word not at a word end", "tokens=abcd1234 credentials=abcd1234",
       "tokens=abcd1234 credentials=abcd1234", {}},
      // A file's name with what became of it is no setting; a secret
      // beside a path still is.
      {"a secret word ending a path, then a message",
       "cannot write /h/.corvandel/api.token: refusing to write through symlink /h/.corvandel/api.token",
       "cannot write /h/.corvandel/api.token: refusing to write through symlink /h/.corvandel/api.token", {}},
      {"grep's path:value", "/run/secrets/db.password:hunter", "/run/secrets/db.password:[REDACTED]",
       {{"secret_assignment", 1}}},
      {"a path, then a value that is no plain word", "conf/api.token: hunter22", "conf/api.token: [REDACTED]",
       {{"secret_assignment", 1}}},
      {"a path, then a value of letters", "secrets/db/password: correcthorsebattery",
       "secrets/db/password: [REDACTED]", {{"secret_assignment", 1}}},
      {"a path, then what the system said of it",
       "could not read /h/.corvandel/control.token: Permission denied; /h/key: Read-only file system",
       "could not read /h/.corvandel/control.token: Permission denied; /h/key: Read-only file system", {}},
      {"a dotted key without a path", "spring.datasource.password: hunter", "spring.datasource.password: [REDACTED]",
       {{"secret_assignment", 1}}},
      {"a quoted key holding a path", R"("/x/token": "hunter")", R"("/x/token": "[REDACTED]")",
       {{"secret_assignment", 1}}},
      {"several assignments", "db_password=hunter2, AUTH-TOKEN = xyz987;", "db_password=[REDACTED], AUTH-TOKEN = [REDACTED];",
       {{"secret_assignment", 2}}},
      {"flag with space", "run --api-key sk_abc123 --verbose", "run --api-key [REDACTED] --verbose",
       {{"secret_flag", 1}}},
      {"flag with equals and quotes", "--client-secret=\"a b\"", "--client-secret=\"[REDACTED]\"",
       {{"secret_assignment", 1}, {"secret_flag", 1}}},
      {"mysql's password glued to -p", "mysql -h db -u root -pS3cret shop\nmariadb-dump -p'a b' shop",
       "mysql -h db -u root -p[REDACTED] shop\nmariadb-dump -p'[REDACTED]' shop", {{"secret_flag", 2}}},
      {"mysql's -p alone asks, -P is the port", "mysqldump -P 3306 -P3306 -p shop", "mysqldump -P 3306 -P3306 -p shop",
       {}},

      // Credentials in URLs, query strings and registry configuration.
      {"url credentials", "clone https://alice:pa55@github.com/o/r.git", "clone https://[REDACTED]@github.com/o/r.git",
       {{"url_credentials", 1}}},
      {"url without password", "https://alice@github.com/x", "https://alice@github.com/x", {}},
      {"query token", "GET /x?page=2&access_token=abc.def&y=1", "GET /x?page=2&access_token=[REDACTED]&y=1",
       {{"secret_assignment", 1}, {"query_token", 1}}},
      {"registry token", "//registry.npmjs.org/:_authToken=abcdef", "//registry.npmjs.org/:_authToken=[REDACTED]",
       {{"secret_assignment", 1}, {"registry_token", 1}}},

      // Environment lines.
      {"export line", "export NODE_OPTIONS=--max-old-space\nnext", "[REDACTED ENV LINE]\nnext", {{"env_line", 1}}},
      {"env line with surrounding space", "  DATABASE_URL=postgres://h/db  \r\nok", "[REDACTED ENV LINE]\r\nok",
       {{"env_line", 1}}},
      {"env lines keep their line ends", "x\nAPI_BASE=abcdefgh\r\nAPI_BASE=abcdefgh\n",
       "x\n[REDACTED ENV LINE]\r\n[REDACTED ENV LINE]\n", {{"env_line", 2}}},
      {"a secret keeps the line ends around it", "t=ghp_" + repeat("a", 20) + "\r\n\n",
       "t=[REDACTED]\r\n\n", {{"api_key_prefix", 1}}},
      {"lower-case name", "export github_x=abcdefgh", "export github_x=abcdefgh", {}},
      {"seven character value", "MY_VAR=abcdefg", "MY_VAR=abcdefg", {}},

      // A value masked early is matched again by a later step and counted there.
      {"masked value counted again", "export DEPLOY_TOKEN=sk-abcdefghijklmnop1234",
       "[REDACTED ENV LINE]", {{"api_key_prefix", 1}, {"secret_assignment", 1}, {"env_line", 1}}},
  };
}

TEST(RedactTest, Table) {
  for (const auto& c : cases()) {
    auto [text, report] = redact_with_report(c.input);
    EXPECT_EQ(text, c.expected) << c.name;
    EXPECT_EQ(report.counts, c.counts) << c.name;
    EXPECT_EQ(redact(c.input), c.expected) << c.name;
  }
}

TEST(RedactTest, ReportJsonHasSortedKeysAndReadsBack) {
  auto [text, report] = redact_with_report("Cookie: a=b\nAuthorization: Basic QWxhZGRpbjpvcGVu");
  nlohmann::json json = report;
  EXPECT_EQ(json.dump(), R"({"auth_header":3,"cookie":2})");
  EXPECT_EQ(json.get<RedactionReport>(), report);
  EXPECT_EQ(nlohmann::json(RedactionReport{}).dump(), "{}");
  EXPECT_THROW(nlohmann::json::parse(R"({"jwt":-1})").get<RedactionReport>(), nlohmann::json::type_error);
  EXPECT_THROW(nlohmann::json::parse("[]").get<RedactionReport>(), nlohmann::json::type_error);
}

TEST(RedactTest, ApplyCountsAndReplaces) {
  auto pattern = util::Regex::compile(R"((k)=(\w+))");
  ASSERT_TRUE(pattern);
  RedactionReport report;
  report.add("x", 1);
  std::string out = apply(report, "x", *pattern, "k=1 k='a' k=z", "$1[REDACTED]");
  EXPECT_EQ(out, "k[REDACTED] k='a' k[REDACTED]");
  EXPECT_EQ(report.count("x"), 3u);
  out = apply(report, "y", *pattern, "none", "$1");
  EXPECT_EQ(out, "none");
  EXPECT_FALSE(report.counts.contains("y"));
}

TEST(RedactTest, ReplaceSecretFollowsTheValueQuote) {
  auto pattern = util::Regex::compile(R"((\w+=)(\S+))");
  ASSERT_TRUE(pattern);
  const std::pair<std::string, std::string> cases[] = {
      {"a=\"x\"", "a=\"[REDACTED]\""},
      {"a='x'", "a='[REDACTED]'"},
      {"a=x", "a=[REDACTED]"},
      {"a=\"unclosed", "a=\"[REDACTED]\""},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(pattern->replace_all(input, [](const util::Match& match) { return replace_secret(match).value(); }),
              expected);
  }
}

// Runs of characters that many patterns could start a match in at every
// position; a backtracking engine that rescans the run from each position
// takes minutes on a megabyte of any of them (redact_bench measures them).
TEST(RedactTest, AdversarialMegabyteFinishes) {
  const std::string pieces[] = {
      "0123456789abcdef",  // a hex blob: every position could begin a key
      "a_",
      "xtoken_",
      "--token_",
      "eyJ-",
      "a.",
      "\n",
      " \t",
      "-----BEGIN RSA PRIVATE KEY-----\n",
      "token=\"",
      "http://a:",
      "sk-short ghp_abc AKIA123 xoxb- eyJabc. password= Bearer x token: glpat- Cookie: ?token= //x/:_authToken= \n",
  };
  for (const auto& piece : pieces) {
    std::string text;
    while (text.size() < (1u << 20)) text += piece;
    EXPECT_FALSE(redact(text).empty()) << "piece: " << piece;
  }
}

TEST(RedactTest, InvalidUtf8IsAcceptedAndSecretsAroundItMasked) {
  std::string input = "\xff\xfe ghp_" + repeat("a", 20) + " \xc3 password=hunter22 \xe2";
  EXPECT_EQ(redact(input), "\xff\xfe [REDACTED] \xc3 password=[REDACTED] \xe2");
}

}  // namespace
}  // namespace corvandel::redact
