/*
 * Checks the Hermes session code against literal inputs: loading the cached session list, building
 * the ssh arguments and remote command of a batch run, and turning JSONL transcripts into handoff
 * messages. The cache tests write text to a file in a temporary home and load it back, so reading
 * from disk is covered along with parsing. The transcript tests start with the small rules for
 * ids, session keys, content and single messages, then run parse_messages over a text where those
 * rules meet. Tables of cases stream the input into the failure message so that the failing row
 * can be found.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/agents/hermes_sessions/hermes_sessions.h"
#include "core/agents/hermes_sessions/transcript.h"
#include "core/agents/hermes_sessions/transcript_parts.h"
#include "tests/support/test_support.h"

namespace corvandel::hermes_sessions {
namespace {

namespace fs = std::filesystem;
using model::HandoffMessage;
using model::Role;
using nlohmann::json;
using corvandel::testing::TempDir;
using corvandel::testing::write_file;

class HermesSessionCache : public ::testing::Test {
 protected:
  // Each call overwrites the same file, so one test can load several texts in turn. The result has
  // two layers: an error means the file could not be used, while an empty optional means there was
  // no file.
  Result<std::optional<SessionCache>> load_text(const std::string& text) {
    write_file(file, text);
    return load_at(file);
  }

  // Must stay declared before file, whose initializer uses it; members are initialized in
  // declaration order.
  TempDir home;
  fs::path file = home / "hermes/sessions.json";
};

TEST_F(HermesSessionCache, MissingKeysTakeDefaultsAndUnknownKeysAreIgnored) {
  // Nothing has been written yet. An absent cache is an ordinary success with no value, not an
  // error.
  auto missing = load_at(file);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());

  // Null is accepted for remote_cwd and for a session's title and means the same as leaving the
  // key out, so the second and third sessions both equal a default CachedSession.
  auto cache = load_text(R"({"host":"box","remote_cwd":null,"extra":[1],"sessions":[
      {"id":"20250101_120000_ab","title":"T","updated_at":42,"transcript":true,"more":{}},
      {"title":null},
      {}]})");
  ASSERT_TRUE(cache && *cache) << cache.error().full_message();
  EXPECT_EQ((*cache)->host, "box");
  EXPECT_FALSE((*cache)->remote_cwd);
  EXPECT_EQ((*cache)->synced_at, 0u);
  ASSERT_EQ((*cache)->sessions.size(), 3u);
  EXPECT_EQ((*cache)->sessions[0], (CachedSession{"20250101_120000_ab", "T", 42, true}));
  EXPECT_EQ((*cache)->sessions[1], CachedSession{});
  EXPECT_EQ((*cache)->sessions[2], CachedSession{});
}

TEST_F(HermesSessionCache, AValueOfTheWrongTypeSpoilsTheWholeCache) {
  // One bad value rejects the file as a whole; no readable part is kept. Null is refused for host
  // and sessions, unlike remote_cwd and title above, and a repeated key or a cut-off document
  // counts as corrupt too.
  const std::string cases[] = {
      R"({"sessions":[{"updated_at":-1}]})",
      R"({"sessions":[{"updated_at":1.5}]})",
      R"({"sessions":[{"id":7}]})",
      R"({"sessions":[{"title":5}]})",
      R"({"sessions":[{"transcript":"yes"}]})",
      R"({"sessions":{}})",
      R"({"sessions":null})",
      R"({"host":null})",
      R"({"synced_at":"now"})",
      R"([])",
      R"({"host":"a","host":"b"})",
      R"({"host":)",
  };
  for (const auto& text : cases) {
    auto cache = load_text(text);
    ASSERT_FALSE(cache) << text;
    EXPECT_EQ(cache.error().message(), "corrupt Hermes session cache at " + file.string()) << text;
  }
  // A directory at the path exists but cannot be read as a file, which gives a different message
  // from bad content. The regular file has to go first, since a directory cannot be created over
  // it.
  fs::remove(file);
  fs::create_directories(file);
  auto folder = load_at(file);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().message(), "could not read " + file.string());
}

TEST(HermesBatch, SshArgsAskForNoTerminalAndEndOptionsBeforeTheHost) {
  // The spaces around the host must be trimmed, or ssh would take them as part of the name.
  // BatchMode makes ssh fail instead of prompting, and "--" keeps a host that starts with a dash
  // from being read as an option. The remote command stays a single argument.
  hermes_config::SshLane lane{"  me@box ", "hermes", std::nullopt};
  EXPECT_EQ(batch_ssh_args(lane, "exec hermes"),
            (std::vector<std::string>{"-o", "BatchMode=yes", "-o", "ConnectTimeout=10", "--", "me@box",
                                      "exec hermes"}));
}

TEST(HermesBatch, RemoteCommandReducesOnlyTheWordDashIt) {
  // Words are separated by spaces only, so "-it\t-it" is one word and stays as it is. Runs of
  // spaces survive, which rules out splitting the command and joining it again with single spaces.
  const std::pair<std::string, std::string> cases[] = {
      {"docker exec -it hermes hermes", "docker exec -i hermes hermes"},
      {"-it", "-i"},
      {"a  -it  b ", "a  -i  b "},
      {"x --it -itx -it= it", "x --it -itx -it= it"},
      {"hermes", "hermes"},
      {"", ""},
      {"  spaced   out  ", "  spaced   out  "},
      {"-it\t-it", "-it\t-it"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(batch_remote_command(in), out) << in;
}

namespace transcript_tests {

using namespace transcript;

TEST(HermesTranscript, SessionIdsMustMatchTheWholePattern) {
  // A valid id is eight digits, an underscore, six digits, an underscore and at least one more
  // character, where capitals, slashes and dots are refused. The row ending in a line feed guards
  // against a pattern whose end anchor also matches just before a final line feed.
  const std::pair<std::string, bool> cases[] = {
      {"20250101_120000_abc123", true},
      {"20250101_120000_0", true},
      {"\u0663\u0663\u0663\u0663\u0663\u0663\u0663\u0663_120000_a", true},  // Unicode digits count as \d
      {"", false},
      {"20250101_120000_", false},
      {"20250101_120000_Abc", false},
      {"20250101_120000_a/b", false},
      {"20250101_120000_../x", false},
      {"20250101_120000_abc\n", false},
      {"2025010_120000_abc", false},
      {"x20250101_120000_abc", false},
  };
  for (const auto& [id, valid] : cases) EXPECT_EQ(is_valid_session_id(id), valid) << id;
  EXPECT_EQ(path_for("/home/.corvandel", "20250101_120000_ab"),
            fs::path("/home/.corvandel/hermes/transcripts/20250101_120000_ab.jsonl"));
  // An id that fails the pattern gets no path, so its ".." segments never become part of a file
  // name.
  EXPECT_FALSE(path_for("/home/.corvandel", "../../etc/passwd"));
}

TEST(HermesTranscript, BelongsToTheFirstSessionKeyPresent) {
  // Keys are tried in the order session_id, sessionId, session, conversation_id, and the first one
  // present decides. If its value is not a string the record counts as belonging, so a null
  // session_id hides the sessionId "other" after it. Strings are compared with case.
  const std::pair<json, bool> cases[] = {
      {json::object(), true},
      {{{"role", "user"}}, true},
      {{{"session_id", "s"}}, true},
      {{{"session_id", "other"}}, false},
      {{{"session_id", 5}}, true},
      {{{"session_id", nullptr}, {"sessionId", "other"}}, true},
      {{{"sessionId", "other"}, {"session", "s"}}, false},
      {{{"session", "s"}, {"conversation_id", "other"}}, true},
      {{{"conversation_id", "S"}}, false},
  };
  for (const auto& [record, belongs] : cases) EXPECT_EQ(belongs_to(record, "s"), belongs) << record.dump();
}

TEST(HermesTranscript, ContentTextTakesStringsAndTextParts) {
  // A part of an array counts when its text is a string and its type is "text", missing or not a
  // string. The image, the loose string and the numeric text are therefore skipped, and the four
  // others are joined by line feeds.
  const std::pair<json, std::string> cases[] = {
      {"plain", "plain"},
      {json::parse(R"([{"type":"text","text":"a"},{"text":"b"},{"type":7,"text":"c"},
                       {"type":"image","text":"no"},"loose",{"type":"text","text":5},{"type":"text","text":"d"}])"),
       "a\nb\nc\nd"},
      {json::array(), ""},
      {nullptr, ""},
      {42, ""},
      {{{"text", "obj"}}, ""},
  };
  for (const auto& [content, text] : cases) EXPECT_EQ(content_text(content), text) << content.dump();
}

TEST(HermesTranscript, PushMessageKeepsUserAndAssistantTextTrimmedAndCut) {
  struct Case {
    json candidate;
    std::optional<HandoffMessage> message;
  };
  const std::string long_text(2001, 'x');
  // A three-byte character over the 2000-byte mark moves the cut back.
  const std::string straddling = std::string(1999, 'y') + "\u20ac" + "tail";
  // The type key is consulted only when role is missing or not a string: role 3 falls back to
  // type, but role "system" drops the message whatever type says. The limit counts bytes, so 2000
  // pass whole and 2001 are cut. In the straddling text the euro sign takes bytes 2000 to 2002, so
  // the cut falls back to 1999.
  const Case cases[] = {
      {{{"role", "user"}, {"content", "  hi \n"}}, HandoffMessage{Role::User, "hi"}},
      {{{"type", "assistant"}, {"content", "yo"}}, HandoffMessage{Role::Assistant, "yo"}},
      {{{"role", 3}, {"type", "user"}, {"content", "t"}}, HandoffMessage{Role::User, "t"}},
      {{{"role", "system"}, {"type", "user"}, {"content", "t"}}, std::nullopt},
      {{{"role", "User"}, {"content", "t"}}, std::nullopt},
      {{{"role", "user"}, {"content", " \t\n"}}, std::nullopt},
      {{{"role", "user"}}, std::nullopt},
      {{{"content", "t"}}, std::nullopt},
      {{{"role", "user"}, {"content", long_text}}, HandoffMessage{Role::User, std::string(2000, 'x') + " …[truncated]"}},
      {{{"role", "user"}, {"content", std::string(2000, 'z')}}, HandoffMessage{Role::User, std::string(2000, 'z')}},
      {{{"role", "user"}, {"content", straddling}}, HandoffMessage{Role::User, std::string(1999, 'y') + " …[truncated]"}},
  };
  for (const auto& c : cases) {
    std::vector<HandoffMessage> messages;
    push_message(c.candidate, messages);
    if (c.message) {
      ASSERT_EQ(messages.size(), 1u) << c.candidate.dump().substr(0, 80);
      EXPECT_EQ(messages[0], *c.message);
    } else {
      EXPECT_TRUE(messages.empty()) << c.candidate.dump().substr(0, 80);
    }
  }
}

TEST(HermesTranscript, ParseMessagesReadsRecordsOfTheSessionInFileOrder) {
  // A record whose messages key is an array contributes its elements and not its own content, so
  // "outer skipped" is absent. Elements are not checked for their own session, which is why "two"
  // appears despite its id "t", but the enclosing record is, which drops "hidden". The line that
  // ends in an open bracket is not complete JSON and is skipped alone, as is the line with the
  // invalid byte \xff. The last record needs no line feed.
  const std::string text =
      "{\"role\":\"user\",\"content\":\"one\",\"session_id\":\"s\"}\r\n"
      "\n"
      "not json\n"
      "[{\"role\":\"user\",\"content\":\"array line\"}]\n"
      "{\"role\":\"user\",\"content\":\"other\",\"session_id\":\"t\"}\n"
      "{\"session_id\":\"s\",\"role\":\"user\",\"content\":\"outer\",\"messages\":[\n"
      "{\"session_id\":\"s\",\"role\":\"user\",\"content\":\"outer skipped\",\"messages\":["
      "{\"role\":\"assistant\",\"content\":\"two\",\"session_id\":\"t\"},{\"role\":\"user\",\"content\":\"three\"},5]}\n"
      "{\"session_id\":\"t\",\"messages\":[{\"role\":\"user\",\"content\":\"hidden\"}]}\n"
      "{\"messages\":\"no array\",\"role\":\"assistant\",\"content\":[{\"text\":\"four\"}]}\n"
      "{\"role\":\"user\",\"content\":\"\xff five\"}\n"
      "{\"role\":\"assistant\",\"content\":\"six\"}";
  EXPECT_EQ(parse_messages(text, "s"),
            (std::vector<HandoffMessage>{{Role::User, "one"},
                                         {Role::Assistant, "two"},
                                         {Role::User, "three"},
                                         {Role::Assistant, "four"},
                                         {Role::Assistant, "six"}}));
  EXPECT_TRUE(parse_messages("", "s").empty());
}

}  // namespace transcript_tests

}  // namespace
}  // namespace corvandel::hermes_sessions
