#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "src/external_url/external_url.h"
#include "src/external_url/external_url_internal.h"
#include "tests/src/shell/shell_fixture.h"

namespace corvandel::external_url {
namespace {

using nlohmann::json;

TEST(ValidateWebUrl, OpensOnlyPlainWebLinks) {
  const std::string padded = "https://example.com/" + std::string(kMaxLinkBytes - 20, 'a');
  ASSERT_EQ(padded.size(), kMaxLinkBytes);
  struct Case {
    std::string link;
    std::string refusal;  // empty: passes
    std::string opened;   // the normalised text, when it passes
  };
  const std::vector<Case> cases = {
      {padded + "a", "Link is too long to open", ""},
      {padded, "", padded},
      {"mailto:someone@example.com", "Only http and https links can be opened", ""},
      {"file:///etc/passwd", "Only http and https links can be opened", ""},
      {"javascript:alert(1)", "Only http and https links can be opened", ""},
      {"ftp://example.com/", "Only http and https links can be opened", ""},
      {"http:///path", "Link has no host", ""},
      {"https://user@example.com/", "Links with embedded credentials are not opened", ""},
      {"https://:secret@example.com/", "Links with embedded credentials are not opened", ""},
      {"https://user:secret@example.com/", "Links with embedded credentials are not opened", ""},
      {"HTTPS://Example.COM/Path?q=1#top", "", "https://example.com/Path?q=1#top"},
      {"https://example.com:443/a", "", "https://example.com/a"},
      {"http://localhost:5173/", "", "http://localhost:5173/"},
      {"http://[::1]:3000/x", "", "http://[::1]:3000/x"},
      {"  https://example.com/\n", "", "https://example.com/"},
  };
  for (const Case& test : cases) {
    auto link = validate_web_url(test.link);
    if (test.refusal.empty()) {
      ASSERT_TRUE(link) << test.link.substr(0, 60) << ": " << link.error();
      EXPECT_EQ(link->text, test.opened);
    } else {
      ASSERT_FALSE(link) << test.link.substr(0, 60);
      EXPECT_EQ(link.error(), test.refusal) << test.link.substr(0, 60);
    }
  }
}

TEST(ValidateWebUrl, NamesTheParsersReasonForTextThatIsNoUrl) {
  const std::vector<std::string> texts = {"not a link", "", "http://example.com:99999/",
                                         std::string("https://a.com/\0x", 16)};
  for (const std::string& text : texts) {
    auto link = validate_web_url(text);
    ASSERT_FALSE(link) << text;
    auto parsed = parse_url(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(link.error(), "Invalid link: " + parsed.error());
    EXPECT_GT(parsed.error().size(), 0u);
  }
}

class OpenExternalUrl : public ::testing::Test {
 protected:
  shell::testing::Harness harness(bool opener_works) {
    shell::CommandTable table;
    register_open_external_url(table, [this, opener_works](const std::string& uri) -> Result<void> {
      opened.push_back(uri);
      if (!opener_works) return fail("No application is registered as handling this file");
      return {};
    });
    return shell::testing::Harness(std::move(table));
  }
  std::vector<std::string> opened;
};

TEST_F(OpenExternalUrl, AnswersOncePerCallAndOpensOnlyWhatPassed) {
  auto h = harness(true);
  struct Case {
    json args;
    json answer;
  };
  const std::vector<Case> cases = {
      {{{"url", "HTTPS://Example.com"}}, {{"ok", true}, {"result", nullptr}}},
      {{{"url", "mailto:a@b.c"}}, {{"ok", false}, {"error", "Only http and https links can be opened"}}},
      {json::object(),
       {{"ok", false}, {"error", "invalid args `url` for command `open_external_url`: missing required key"}}},
      {{{"url", 7}},
       {{"ok", false},
        {"error", "invalid args `url` for command `open_external_url`: invalid type: integer `7`, expected a string"}}},
  };
  for (const Case& test : cases) {
    json answer = h.call("open_external_url", test.args);
    answer.erase("id");
    EXPECT_EQ(answer, test.answer) << test.args;
  }
  EXPECT_EQ(opened, std::vector<std::string>{"https://example.com/"});
}

TEST_F(OpenExternalUrl, ABrowserThatCannotBeStartedIsNamedPlainly) {
  auto h = harness(false);
  json answer = h.call("open_external_url", {{"url", "https://example.com/"}});
  EXPECT_EQ(answer["error"], "Could not open the link in your browser");
}

}  // namespace
}  // namespace corvandel::external_url
