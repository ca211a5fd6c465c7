/*
 * Follows a saved chat from its file to the forms made from it. The file tests write JSON into a
 * temporary folder and check which files are found, refused or passed over; the others build
 * records in memory and check the summary, the messages, the shortened transcript and the filtered
 * rows. Malformed content is tolerated: a field of the wrong type counts as absent and a record
 * without a text id yields no summary, while a bad id or an unreadable file is an error when one
 * chat is loaded.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/control/chats/chats.h"
#include "tests/support/endless_files.h"
#include "tests/support/test_support.h"

namespace corvandel::control::chats {
namespace {

namespace fs = std::filesystem;
using corvandel::testing::ScopedEnv;
using corvandel::testing::TempDir;
using corvandel::testing::write_file;
using nlohmann::json;

std::vector<std::string> ids(const std::vector<ChatSummary>& summaries) {
  std::vector<std::string> listed;
  for (const ChatSummary& summary : summaries) listed.push_back(summary.id);
  return listed;
}

TEST(ChatFolder, TheVariableWinsWhenSetAndNotEmptyTakenLiterally) {
  ScopedEnv data("XDG_DATA_HOME", "/data");
  {
    ScopedEnv chats("CORVANDEL_CHATS_DIR", "");
    EXPECT_EQ(chats_dir(), fs::path("/data/dev.corvandel.terminal/chats"));
  }
  ScopedEnv chats("CORVANDEL_CHATS_DIR", "~/chats");
  // The tilde is not expanded: this is a relative path whose first folder is named "~".
  // store_dir() takes no notice of the variable.
  EXPECT_EQ(chats_dir(), fs::path("~/chats"));
  EXPECT_EQ(store_dir(), fs::path("/data/dev.corvandel.terminal/chats"));
}

TEST(ChatFiles, LoadReadsOneFileByASafeIdAndTreatsMissingOrBrokenFilesAsNone) {
  TempDir folder;
  write_file(folder / "c-1_A.json", R"({"id":"other","title":"t"})");
  write_file(folder / "broken.json", "{not json");
  // The file name finds the chat; the different id inside is neither checked nor corrected. load()
  // returns a result around an optional, so the star yields the optional.
  EXPECT_EQ(*load(folder.path(), "c-1_A"), (json{{"id", "other"}, {"title", "t"}}));
  EXPECT_EQ(*load(folder.path(), "broken"), std::nullopt);
  EXPECT_EQ(*load(folder.path(), "missing"), std::nullopt);
  // The id becomes part of a path, and "../c" would lead out of the folder. Such ids are errors,
  // unlike a well-formed id without a file.
  for (const char* id : {"", "a.b", "../c", "a/b", "a b"}) {
    auto refused = load(folder.path(), id);
    ASSERT_FALSE(refused) << id;
    EXPECT_EQ(refused.error().full_message(), "invalid chat id") << id;
  }
  // A folder under a chat's name exists but cannot be read as a file, so it is an error and does
  // not count as missing.
  fs::create_directory(folder / "dir.json");
  auto unreadable = load(folder.path(), "dir");
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().full_message(),
            "could not read " + (folder / "dir.json").string() + ": is not a regular file");
}

// A FIFO or a link to /dev/zero under a chat's name is refused at once,
// naming the file; listing all chats passes over it.
TEST(ChatFiles, WhatIsNotARegularFileIsRefusedAtOnce) {
  TempDir folder;
  write_file(folder / "c1.json", R"({"id":"c1"})");
  // Opening a FIFO for reading normally blocks until a writer comes, and /dev/zero never ends, so
  // a plain open and read could hang here.
  corvandel::testing::WaitingFifo fifo(folder / "f1.json", R"({"id":"f1"})");
  corvandel::testing::link_to_zero(folder / "z1.json");
  for (const char* id : {"f1", "z1"}) {
    auto refused = load(folder.path(), id);
    ASSERT_FALSE(refused) << id;
    EXPECT_EQ(refused.error().full_message(),
              "could not read " + (folder / (std::string(id) + ".json")).string() + ": is not a regular file");
  }
  auto all = summaries(folder.path());
  ASSERT_TRUE(all) << all.error().full_message();
  EXPECT_EQ(ids(*all), std::vector<std::string>{"c1"});
}

TEST(ChatFiles, SummariesAreOfRecordsWithATextIdNewestFirstAndSkipTheRest) {
  TempDir folder;
  // A time counts when it is an integer and not negative: b has none, d is a float to the JSON
  // parser because of its exponent and e is negative, so these three rank as 0. n has a number for
  // an id, and the names of u and v do not end in ".json".
  write_file(folder / "a.json", R"({"id":"a","updatedAt":5})");
  write_file(folder / "b.json", R"({"id":"b"})");
  write_file(folder / "c.json", R"({"id":"c","updatedAt":9})");
  write_file(folder / "d.json", R"({"id":"d","updatedAt":1e3})");
  write_file(folder / "e.json", R"({"id":"e","updatedAt":-4})");
  write_file(folder / "n.json", R"({"id":7,"updatedAt":99})");
  write_file(folder / "x.json", "not json");
  write_file(folder / "u.JSON", R"({"id":"u","updatedAt":50})");
  write_file(folder / "v.json.bak", R"({"id":"v","updatedAt":50})");
  // The padding takes the file just over 16 MiB. Its time of 70 would put it first, so its absence
  // from the list shows that it was passed over.
  write_file(folder / "big.json", "{\"id\":\"big\",\"updatedAt\":70,\"pad\":\"" + std::string(16 * 1024 * 1024, 'x') + "\"}");
  auto listed_summaries = summaries(folder.path());
  ASSERT_TRUE(listed_summaries) << listed_summaries.error().full_message();
  std::vector<std::string> listed = ids(*listed_summaries);
  ASSERT_EQ(listed.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(listed.begin(), listed.begin() + 2), (std::vector<std::string>{"c", "a"}));
  // The three that count as 0 keep the folder's order among themselves.
  EXPECT_TRUE(std::is_permutation(listed.begin() + 2, listed.end(), std::vector<std::string>{"b", "d", "e"}.begin()));
  EXPECT_TRUE(summaries(folder / "missing")->empty());
}

TEST(ChatSummaries, EveryKeyIsThereAndWrongTypesCountAsAbsent) {
  // The numeric model becomes "", the fractional updatedAt becomes 0 and the missing mode becomes
  // "". An object under limit, even an empty one, means limited; null and true do not.
  json record = json::parse(R"({"id":"c1","title":"Fix","agent":"claude","model":7,"projectPath":"/p",
      "sessionId":null,"items":[{"kind":"user","text":"hi"},{"kind":"question"}],"limit":{},
      "createdAt":3,"updatedAt":4.5,"claudeProfileId":"work"})");
  // The profile is the window's own: the tools' summary leaves it out.
  EXPECT_EQ(summarize(record)->claude_profile_id, "work");
  EXPECT_EQ(summarize(record)->to_json(),
            json::parse(R"({"id":"c1","title":"Fix","agent":"claude","model":"","mode":"","project":"/p",
                "sessionId":null,"items":2,"lastItem":"question","limited":true,"createdAt":3,"updatedAt":0})"));
  for (const json& limit : {json(nullptr), json(true)}) {
    EXPECT_FALSE(summarize(json{{"id", "c"}, {"limit", limit}})->limited);
  }
  json bare = summarize(json{{"id", "c"}, {"items", json::array()}})->to_json();
  EXPECT_EQ(bare["items"], 0);
  EXPECT_TRUE(bare["lastItem"].is_null());
  EXPECT_EQ(bare.size(), 12u);
  EXPECT_EQ(summarize(json{{"id", 7}}), std::nullopt);
  EXPECT_EQ(summarize(json::array()), std::nullopt);
}

TEST(ChatMessages, ItemsMapByKindAndOthersAreLeftOut) {
  // A "text" item is the assistant's, and text that is not a string becomes empty. A tool's
  // message starts with its label and a space, so without a label it is " ".
  json record = json::parse(R"({"items":[{"kind":"user","text":"q"},{"kind":"text","text":5},
      {"kind":"tool","label":"Bash"},{"kind":"tool"},{"kind":"question","text":"?"},{"kind":"note","text":"n"},
      {"kind":"error","text":"e"},{"text":"no kind"},7]})");
  EXPECT_EQ(messages(record), (std::vector<Message>{{"user", "q"}, {"assistant", ""}, {"tool", "Bash "},
                                                    {"tool", " "}, {"note", "n"}, {"error", "e"}}));
  EXPECT_TRUE(messages(json{{"items", "x"}}).empty());
}

TEST(ChatTranscripts, TheNewestMessagesAreKeptMaskedAndCutToTheBudget) {
  auto record_of = [](const std::vector<std::string>& texts) {
    json items = json::array();
    for (const std::string& text : texts) items.push_back(json{{"kind", "text"}, {"text", text}});
    return json{{"items", items}};
  };
  const std::string token = "ghp_" + std::string(36, 'b');
  // A limit of 0 still yields the newest message.
  auto kept = transcript(record_of({"one", "two", "key " + token}), 0, 10);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].text.find(token), std::string::npos);

  // 300 bytes with a two-byte character across byte 256: the cut backs off.
  std::string newest = std::string(255, 'a') + "\xc3\xa9" + std::string(43, 'z');
  // Byte 256 falls inside the two-byte character, so 255 bytes stay. The byte given up is not
  // passed on: nothing is left for "older" and "old", which shrink to the marker. The marker is
  // not counted in the budget, and the empty message, having lost nothing, gets none.
  kept = transcript(record_of({"old", "", "older", newest}), 20, 256);
  ASSERT_EQ(kept.size(), 4u);
  EXPECT_EQ(kept[3].text, std::string(255, 'a') + " \u2026[truncated]");
  EXPECT_EQ(kept[2].text, " \u2026[truncated]");
  EXPECT_EQ(kept[1].text, "");
  EXPECT_EQ(kept[0].text, " \u2026[truncated]");

  kept = transcript(record_of({"a", "b", "c"}), 2, 1 << 20);
  EXPECT_EQ(kept, (std::vector<Message>{{"assistant", "b"}, {"assistant", "c"}}));
}

TEST(ChatLists, RowsFollowTheFiltersAndTheLimit) {
  std::vector<ChatSummary> records;
  for (const json& record : {json{{"id", "a"}, {"projectPath", "/p"}}, json{{"id", "b"}, {"projectPath", "/p/"}},
                             json{{"id", "c"}}, json{{"id", "d"}, {"projectPath", "/p"}}}) {
    records.push_back(*summarize(record));
  }
  auto status_of = [](const ChatSummary& summary) { return summary.id == "d" ? "running" : "idle"; };
  auto listed = [&](ListFilter filter) {
    std::vector<std::string> found;
    for (const json& row : list_rows(records, filter, status_of)) found.push_back(row.at("id"));
    return found;
  };
  // Projects compare as plain text, so "/p/" is not "/p". An empty project selects the chats that
  // have none, while an unset one does not filter.
  EXPECT_EQ(listed({"/p", std::nullopt, 20}), (std::vector<std::string>{"a", "d"}));
  EXPECT_EQ(listed({"", std::nullopt, 20}), (std::vector<std::string>{"c"}));
  EXPECT_EQ(listed({std::nullopt, "running", 20}), (std::vector<std::string>{"d"}));
  EXPECT_EQ(listed({std::nullopt, std::nullopt, 2}), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(list_rows(records, {}, status_of)[0]["status"], "idle");
}

}  // namespace
}  // namespace corvandel::control::chats
