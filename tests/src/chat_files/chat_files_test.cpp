#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "src/chat_files/chat_files.h"
#include "tests/support/test_support.h"

namespace corvandel::chat_files {
namespace {

namespace fs = std::filesystem;
using corvandel::testing::read_file;
using corvandel::testing::TempDir;
using corvandel::testing::write_file;
using nlohmann::json;

TEST(ChatStore, BeforeAnySaveThereAreNoChats) {
  TempDir temp;
  auto loaded = ChatFiles(temp / "chats").load();
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(loaded->chats.empty());
  EXPECT_TRUE(loaded->quarantined.empty());
}

TEST(ChatStore, ValidChatsLoadAndBrokenOnesAreSetAsideWhileOtherNamesAreLeftAlone) {
  TempDir folder;
  write_file(folder / "c1.json", R"({"id":"c1","title":"x"})");
  write_file(folder / "exact.json", "{\"id\":\"exact\",\"p\":\"" + std::string(16 * 1024 * 1024 - 21, 'x') + "\"}");
  const std::vector<std::pair<std::string, std::string>> broken = {
      {"a1.json", R"({"id":"a2"})"}, {"arr.json", "[1,2]"}, {"text.json", "not json"},
      {"big.json", "{\"id\":\"big\",\"p\":\"" + std::string(16 * 1024 * 1024, 'x') + "\"}"}};
  for (const auto& [name, content] : broken) write_file(folder / name, content);
  const std::vector<std::string> ignored = {"notes.txt", "My Chat.json", std::string(129, 'a') + ".json",
                                            ".chat-1b4e28ba-2fa1-11d2-883f-0016d3cca427.tmp", "old.json.corrupt-5"};
  for (const std::string& name : ignored) write_file(folder / name, "{}");
  ASSERT_EQ(fs::file_size(folder / "exact.json"), 16u * 1024 * 1024);

  auto loaded = ChatFiles(folder.path()).load();
  ASSERT_TRUE(loaded) << loaded.error().text;
  std::vector<std::string> ids;
  for (const json& chat : loaded->chats) ids.push_back(chat.at("id"));
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"c1", "exact"}));

  ASSERT_EQ(loaded->quarantined.size(), broken.size());
  for (const std::string& aside : loaded->quarantined) {
    const std::string name = fs::path(aside).filename().string();
    const std::string original = name.substr(0, name.find(".corrupt-"));
    EXPECT_TRUE(std::any_of(broken.begin(), broken.end(), [&](const auto& b) { return b.first == original; })) << aside;
    EXPECT_EQ(fs::path(aside).parent_path(), folder.path());
    EXPECT_EQ(name.substr(name.find(".corrupt-") + 9).find_first_not_of("0123456789"), std::string::npos) << aside;
    EXPECT_FALSE(fs::exists(folder / original));
  }
  EXPECT_EQ(read_file(fs::path(*std::find_if(loaded->quarantined.begin(), loaded->quarantined.end(),
                                             [](const std::string& p) { return p.find("/a1.json.corrupt-") != std::string::npos; }))),
            R"({"id":"a2"})");
  for (const std::string& name : ignored) EXPECT_TRUE(fs::exists(folder / name)) << name;

  // Set aside once: the next load sees only the good ones.
  auto again = ChatFiles(folder.path()).load();
  EXPECT_EQ(again->chats.size(), 2u);
  EXPECT_TRUE(again->quarantined.empty());
}

TEST(ChatStore, AFileThatCannotBeSetAsideFailsTheWholeLoad) {
  TempDir temp;
  const fs::path folder = temp / "chats";
  write_file(folder / "bad.json", "not json");
  fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
  auto loaded = ChatFiles(folder).load();
  fs::permissions(folder, fs::perms::owner_all);
  if (::geteuid() == 0) GTEST_SKIP() << "root renames in a read-only folder";
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().text, "Cannot store chat: Permission denied");
}

TEST(ChatStore, PathsAreForChatIdsOnly) {
  ChatFiles store("/chats");
  EXPECT_EQ(*store.path_for("c-1_A"), fs::path("/chats/c-1_A.json"));
  for (const std::string& id : {std::string(""), std::string("a/b"), std::string("a.b"), std::string(129, 'a')}) {
    ASSERT_FALSE(store.path_for(id)) << id;
    EXPECT_EQ(store.path_for(id).error().text, "Cannot save chat: invalid chat id");
  }
  EXPECT_TRUE(store.path_for(std::string(128, 'a')));
}

}  // namespace
}  // namespace corvandel::chat_files
