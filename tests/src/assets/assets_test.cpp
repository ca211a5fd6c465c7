// The embedded front end against the build folder it was made from.
#include "src/assets/assets.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include "src/assets/assets_internal.h"
#include "src/assets/embedded.h"
#include "tests/support/test_support.h"

namespace corvandel::assets {
namespace {

namespace fs = std::filesystem;
using corvandel::testing::read_file;

// Every file of dist-ui/ by its table key.
std::map<std::string, std::string> built_files() {
  const fs::path root = CORVANDEL_DIST_UI;
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) {
      files["/" + entry.path().lexically_relative(root).generic_string()] = read_file(entry.path());
    }
  }
  return files;
}

std::string hash_source(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  unsigned char base64[64];
  EVP_EncodeBlock(base64, digest, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<const char*>(base64)) + "'";
}

std::string first_script_key() {
  for (const auto& [key, bytes] : built_files()) {
    if (key.starts_with("/assets/") && key.ends_with(".js")) return key;
  }
  return {};
}

TEST(EmbeddedFiles, HoldEveryBuiltFileAndDecompressToItsBytes) {
  auto files = built_files();
  ASSERT_TRUE(files.contains("/index.html"));
  std::set<std::string> table_keys;
  for (const EmbeddedFile& file : embedded_files()) table_keys.insert(std::string(file.key));
  std::set<std::string> built_keys;
  for (const auto& [key, bytes] : files) built_keys.insert(key);
  EXPECT_EQ(table_keys, built_keys);
  EXPECT_EQ(table_keys.size(), embedded_files().size()) << "a key appears twice";

  for (const auto& [key, bytes] : files) {
    auto stored = get(key);
    ASSERT_TRUE(stored) << key;
    EXPECT_EQ(*stored, bytes) << key;
  }
}

TEST(EmbeddedFiles, MissUnknownKeys) {
  for (const char* key : {"", "/", "index.html", "/assets/", "/assets", "/INDEX.HTML", "/index.html/", "/nope.js"}) {
    EXPECT_FALSE(get(key)) << key;
  }
}

TEST(EmbeddedFiles, HashEveryScriptExactlyOnce) {
  std::multiset<std::string> expected;
  for (const auto& [key, bytes] : built_files()) {
    if (key.ends_with(".js")) expected.insert(hash_source(bytes));
  }
  ASSERT_FALSE(expected.empty());
  auto hashes = script_hashes();
  EXPECT_EQ(std::multiset<std::string>(hashes.begin(), hashes.end()), expected);
}

TEST(Serving, MapsRequestPathsToFiles) {
  const std::string script = first_script_key();
  ASSERT_FALSE(script.empty());
  const std::string script_name = script.substr(std::string("/assets/").size());
  struct Case {
    std::string path;
    std::string key;
  };
  const std::vector<Case> cases = {
      {"", "/index.html"},
      {"/", "/index.html"},
      {"/index.html", "/index.html"},
      {"/index", "/index.html"},  // "<path>.html"
      {script, script},
      {"/assets%2F" + script_name, script},
      {"/%61ssets/" + script_name, script},
      {"/assets/", "/index.html"},  // a folder is no file
      {"/chats/42", "/index.html"},
      {"/%zz/%", "/index.html"},
      {"/%FF%FE", "/index.html"},
      {"/../index.html", "/index.html"},
  };
  for (const Case& c : cases) {
    auto served = serve(c.path, content_security_policy());
    ASSERT_TRUE(served) << c.path << ": " << served.error().message();
    EXPECT_EQ(served->key, c.key) << c.path;
  }
}

TEST(Serving, SendsPagesWithThePolicyAndEveryScriptHash) {
  const Policy production = content_security_policy();
  auto page = serve("/", production);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->content_type, "text/html; charset=utf-8");
  ASSERT_TRUE(page->policy);

  std::string script_src = "script-src 'self'";
  for (std::string_view hash : script_hashes()) script_src += " " + std::string(hash);
  EXPECT_EQ(*page->policy, policy_text(production) + "; " + script_src);

  auto script = serve(first_script_key(), production);
  ASSERT_TRUE(script);
  EXPECT_EQ(script->content_type, "text/javascript; charset=utf-8");
  EXPECT_FALSE(script->policy);
  EXPECT_NE(page->policy->find(hash_source(script->body)), std::string::npos);
}

TEST(PagePolicy, ExtendsScriptSourcesWithoutRepeatingSelf) {
  const std::vector<std::string> hashes = {"'sha256-a'", "'sha256-b'"};
  Policy with_script = {{"default-src", {"'self'"}}, {"script-src", {"https://x", "'self'"}}};
  EXPECT_EQ(page_policy(with_script, hashes),
            (Policy{{"default-src", {"'self'"}}, {"script-src", {"https://x", "'self'", "'sha256-a'", "'sha256-b'"}}}));
  Policy without_self = {{"script-src", {"https://x"}}};
  EXPECT_EQ(page_policy(without_self, hashes),
            (Policy{{"script-src", {"'self'", "https://x", "'sha256-a'", "'sha256-b'"}}}));
  Policy none = {{"default-src", {"'self'"}}};
  EXPECT_EQ(page_policy(none, {}), none);
}

TEST(SchemeHandler, AnswersWithTypeAndPolicyHeaders) {
  std::vector<std::string> logged;
  auto handler = scheme_handler(content_security_policy(), [&](std::string_view line) { logged.emplace_back(line); });
  shell::SchemeRequest request{"corvandel-app://localhost/", "/", "GET", "main"};
  shell::SchemeResponse response = handler(request);
  EXPECT_EQ(response.status, 200);
  ASSERT_EQ(response.headers.size(), 2u);
  EXPECT_EQ(response.headers[0], (std::pair<std::string, std::string>{"Content-Type", "text/html; charset=utf-8"}));
  EXPECT_EQ(response.headers[1].first, "Content-Security-Policy");
  EXPECT_EQ(response.body, *get("/index.html"));
  EXPECT_TRUE(logged.empty());
}

}  // namespace
}  // namespace corvandel::assets
