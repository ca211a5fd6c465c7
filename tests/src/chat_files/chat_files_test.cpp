/*
 * Runs the chat store and the draft store against real temporary folders and checks both what they
 * answer and what is left on disk. The chat tests follow a file from listing and opening to saving
 * and removal, with damaged files renamed aside under a ".corrupt-" name. Two things decide many
 * of the outcomes: whether the reader is the window or the tools, and whether a run holds the
 * chat's lock. A ChatFiles object also remembers which version of a chat the window last opened or
 * saved, so the order of calls on one store matters. Drafts live together in one JSON file that is
 * rewritten on save and set aside as a whole when it does not read.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/conversations/headless_chat/headless_chat.h"
#include "src/chat_files/chat_files.h"
#include "src/chat_files/drafts.h"
#include "tests/support/endless_files.h"
#include "tests/support/session_fixtures.h"
#include "tests/support/test_support.h"

namespace corvandel::chat_files {
namespace {

namespace fs = std::filesystem;
using corvandel::testing::read_file;
using corvandel::testing::TempDir;
using corvandel::testing::write_file;
using nlohmann::json;

// The largest accepted size, 16777216 bytes, counted on the compact JSON text. The limit itself is
// allowed: tests pair kLimit, which passes, with kLimit + 1, which does not.
constexpr std::size_t kLimit = 16 * 1024 * 1024;

// Masks off the file type bits, so a regular private file compares equal to plain 0600.
unsigned mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

// A chat whose compact form takes exactly `bytes` bytes.
json chat_of_size(const std::string& id, std::size_t bytes) {
  // The frame is the same object with an empty "p", so its length is the fixed cost. For the id
  // "full" it is 20 bytes, which leaves 16777196 for the padding. An 'x' needs no escaping and
  // adds exactly one byte. `bytes` must be at least the frame's size, or the unsigned subtraction
  // wraps.
  const std::string frame = json{{"id", id}, {"p", ""}}.dump();
  return json{{"id", id}, {"p", std::string(bytes - frame.size(), 'x')}};
}

std::vector<std::string> ids_of(const LoadedChats& loaded) {
  std::vector<std::string> ids;
  for (const auto& chat : loaded.chats) ids.push_back(chat.id);
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Directory iteration has no defined order, so the names are sorted to compare with a fixed list.
// The folder must exist, because the iterator throws otherwise.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A missing folder counts as an empty list, not as an error, and reading does not create it.
TEST(ChatStore, BeforeAnySaveThereAreNoChats) {
  TempDir temp;
  ChatFiles store(temp / "chats");
  auto loaded = store.list(Reader::Window);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(to_json(*loaded).dump(), R"({"chats":[],"quarantined":[]})");
  EXPECT_FALSE(fs::exists(temp / "chats"));
}

TEST(ChatStore, ValidChatsLoadAndBrokenOnesAreSetAsideWhileOtherNamesAreLeftAlone) {
  TempDir folder;
  write_file(folder / "c1.json", R"({"id":"c1","title":"x"})");
  write_file(folder / "exact.json", chat_of_size("exact", kLimit).dump());
  // One case for each way a chat can be broken: an id that differs from the file name, JSON that
  // is not an object, text that is not JSON, and one byte over the limit.
  const std::vector<std::pair<std::string, std::string>> broken = {
      {"a1.json", R"({"id":"a2"})"},
      {"arr.json", "[1,2]"},
      {"text.json", "not json"},
      {"big.json", chat_of_size("big", kLimit + 1).dump()}};
  for (const auto& [name, content] : broken) write_file(folder / name, content);
  // These fall outside "<chat id>.json": another extension, a space in the id, 129 characters
  // where 128 are allowed, a leading dot, or something after ".json". Their content "{}" has no
  // id, so a store that did look at them would set them aside.
  const std::vector<std::string> ignored = {"notes.txt",
                                            "My Chat.json",
                                            std::string(129, 'a') + ".json",
                                            ".chat-1b4e28ba-2fa1-11d2-883f-0016d3cca427.tmp",
                                            "old.json.corrupt-5",
                                            "c1.lock",
                                            "c1.run"};
  for (const std::string& name : ignored) write_file(folder / name, "{}");
  ASSERT_EQ(fs::file_size(folder / "exact.json"), kLimit);

  ChatFiles store(folder.path());
  auto loaded = store.list(Reader::Window);
  ASSERT_TRUE(loaded) << loaded.error().text;
  EXPECT_EQ(ids_of(*loaded), (std::vector<std::string>{"c1", "exact"}));

  ASSERT_EQ(loaded->quarantined.size(), broken.size());
  for (const std::string& aside : loaded->quarantined) {
    const std::string name = fs::path(aside).filename().string();
    // A file set aside keeps its full old name in front, as in "a1.json.corrupt-" followed by
    // digits, so cutting at the marker gives the original back. The marker is 9 characters long,
    // hence the + 9 below.
    const std::string original = name.substr(0, name.find(".corrupt-"));
    EXPECT_TRUE(std::any_of(broken.begin(), broken.end(), [&](const auto& b) { return b.first == original; })) << aside;
    EXPECT_EQ(fs::path(aside).parent_path(), folder.path());
    EXPECT_EQ(name.substr(name.find(".corrupt-") + 9).find_first_not_of("0123456789"), std::string::npos) << aside;
    EXPECT_FALSE(fs::exists(folder / original));
  }
  // The file is moved with its content untouched, so nothing the user had is lost.
  EXPECT_EQ(read_file(fs::path(
                *std::find_if(loaded->quarantined.begin(), loaded->quarantined.end(),
                              [](const std::string& p) { return p.find("/a1.json.corrupt-") != std::string::npos; }))),
            R"({"id":"a2"})");
  for (const std::string& name : ignored) EXPECT_TRUE(fs::exists(folder / name)) << name;

  // Set aside once: the next load sees only the good ones.
  auto again = store.list(Reader::Window);
  EXPECT_EQ(again->chats.size(), 2u);
  EXPECT_TRUE(again->quarantined.empty());
}

// The list answers what the window's lists show of each chat; its
// transcript, and whatever else the chat holds, is read when it is opened.
TEST(ChatStore, AListHoldsEachChatsSummaryAndNeverItsTranscript) {
  TempDir temp;
  const std::string words(64 * 1024, 'w');
  const json chat{{"id", "c1"},
                  {"title", "Parser"},
                  {"agent", "codex"},
                  {"model", "o3"},
                  {"mode", "ask"},
                  {"projectPath", "/p"},
                  {"claudeProfileId", "work"},
                  {"sessionId", "s1"},
                  {"limit", json::object()},
                  {"worktree", {{"id", "w1"}, {"path", "/w"}, {"branch", "b"}}},
                  {"items", json::array({{{"kind", "user"}, {"text", words}}, {{"kind", "text"}, {"text", words}}})},
                  {"notes", words},
                  {"createdAt", 1},
                  {"updatedAt", 2}};
  write_file(temp / "chats/c1.json", chat.dump());
  // A title of the wrong type does not make the chat broken: it is listed with an empty title, as
  // are the absent text fields, and absent times become 0.
  write_file(temp / "chats/c2.json", R"({"id":"c2","title":7})");
  ChatFiles store(temp / "chats");
  auto loaded = store.list(Reader::Window);
  ASSERT_TRUE(loaded) << loaded.error().text;
  json chats = to_json(*loaded).at("chats");
  std::sort(chats.begin(), chats.end(), [](const json& a, const json& b) { return a.at("id") < b.at("id"); });
  // "limited" is true for c1 because the chat has a "limit" object, even an empty one. The session
  // id, worktree, items and notes are left out of the summary.
  EXPECT_EQ(chats, json::parse(R"([
      {"id":"c1","title":"Parser","agent":"codex","model":"o3","mode":"ask","projectPath":"/p",
       "claudeProfileId":"work","createdAt":1,"updatedAt":2,"limited":true},
      {"id":"c2","title":"","agent":"","model":"","mode":"","projectPath":"",
       "claudeProfileId":"","createdAt":0,"updatedAt":0,"limited":false}])"));

  auto opened = store.open("c1", Reader::Window);
  ASSERT_TRUE(opened && opened->chat);
  EXPECT_EQ(*opened->chat, chat);
  // An id with no file is a successful answer with a null chat, so callers must check the chat as
  // well as the result.
  EXPECT_EQ(to_json(*store.open("gone", Reader::Window)).dump(), R"({"chat":null,"quarantined":null})");
}

// The next start lists a chat file unchanged since from what was kept of
// it, and reads again only what changed; kept summaries of another folder,
// or that do not read, count for nothing.
TEST(ChatStore, SummariesLastBetweenStartsAndOnlyChangedFilesAreReadAgain) {
  TempDir temp;
  const fs::path folder = temp / "chats";
  const fs::path kept = temp / "cache/chat-list.json";
  for (const char* id : {"a", "b", "c"}) write_file(folder / (std::string(id) + ".json"), json{{"id", id}, {"title", id}}.dump());
  ASSERT_TRUE(ChatFiles(folder, kept).list(Reader::Window));
  json document = json::parse(read_file(kept));
  // This title exists only in the kept summaries, while a.json still says "a". Seeing "as kept"
  // later proves that the file was not read again.
  document["chats"]["a"]["summary"]["title"] = "as kept";
  write_file(kept, document.dump());
  write_file(folder / "b.json", R"({"id":"b","title":"changed"})");
  fs::remove(folder / "c.json");
  write_file(folder / "d.json", "broken");

  auto titles = [&](const LoadedChats& loaded) {
    std::map<std::string, std::string> shown;
    for (const auto& chat : loaded.chats) shown[chat.id] = chat.title;
    return shown;
  };
  ChatFiles next(folder, kept);
  auto loaded = next.list(Reader::Window);
  ASSERT_TRUE(loaded) << loaded.error().text;
  EXPECT_EQ(titles(*loaded), (std::map<std::string, std::string>{{"a", "as kept"}, {"b", "changed"}}));
  EXPECT_EQ(loaded->quarantined.size(), 1u);
  std::vector<std::string> listed;
  // The second list also rewrote what is kept: the deleted c and the broken d have no entry.
  for (const auto& [id, entry] : read_listed(kept, folder)) listed.push_back(id);
  EXPECT_EQ(listed, (std::vector<std::string>{"a", "b"}));

  EXPECT_TRUE(read_listed(kept, temp / "elsewhere").empty());
  write_file(kept, "not json");
  // With the kept file unreadable, a's title comes from the chat file again, so losing the
  // summaries costs a reread and no data.
  EXPECT_EQ(titles(*ChatFiles(folder, kept).list(Reader::Window)),
            (std::map<std::string, std::string>{{"a", "a"}, {"b", "changed"}}));
}

// A FIFO or a link to /dev/zero under a chat's name is set aside at once,
// as any file that cannot be read; the other chats load.
TEST(ChatStore, WhatIsNotARegularFileIsSetAsideAtOnce) {
  TempDir folder;
  write_file(folder / "c1.json", R"({"id":"c1"})");
  corvandel::testing::WaitingFifo fifo(folder / "f1.json", R"({"id":"f1"})");
  corvandel::testing::link_to_zero(folder / "z1.json");
  auto loaded = ChatFiles(folder.path()).list(Reader::Window);
  ASSERT_TRUE(loaded) << loaded.error().text;
  EXPECT_EQ(ids_of(*loaded), std::vector<std::string>{"c1"});
  std::vector<std::string> aside;
  for (const std::string& moved : loaded->quarantined) {
    const std::string name = fs::path(moved).filename().string();
    aside.push_back(name.substr(0, name.find(".corrupt-")));
  }
  std::sort(aside.begin(), aside.end());
  EXPECT_EQ(aside, (std::vector<std::string>{"f1.json", "z1.json"}));
  EXPECT_EQ(names_in(folder.path()).size(), 3u) << "the two moved, nothing else made";
}

TEST(ChatStore, AFileThatCannotBeSetAsideFailsTheWholeLoad) {
  TempDir temp;
  const fs::path folder = temp / "chats";
  write_file(folder / "bad.json", "not json");
  // Renaming a file needs write permission on its folder. Without it the folder can still be
  // listed and the file read, so the load gets as far as setting it aside. Root ignores these
  // bits, hence the check through with_permissions_enforced.
  fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::others_read |
                              fs::perms::others_exec);
  corvandel::testing::open_to_others(temp.path());
  EXPECT_TRUE(corvandel::testing::with_permissions_enforced([&] {
    auto loaded = ChatFiles(folder).list(Reader::Window);
    return !loaded && loaded.error().text == "Cannot store chat: could not set " + (folder / "bad.json").string() +
                                                 " aside: Permission denied";
  }));
  EXPECT_TRUE(fs::exists(folder / "bad.json"));
  // Write permission has to come back, since the folder's entries cannot be deleted without it.
  fs::permissions(folder, fs::perms::owner_all);
}

TEST(ChatStore, PathsAreForChatIdsOnly) {
  ChatFiles store("/chats");
  EXPECT_EQ(*store.path_for("c-1_A"), fs::path("/chats/c-1_A.json"));
  // Empty, a slash, a dot, and one character over the 128 that are accepted below. Refusing
  // slashes and dots keeps an id from naming a path outside the folder.
  for (const std::string& id : {std::string(""), std::string("a/b"), std::string("a.b"), std::string(129, 'a')}) {
    ASSERT_FALSE(store.path_for(id)) << id;
    EXPECT_EQ(store.path_for(id).error().text, "Cannot save chat: invalid chat id");
    EXPECT_EQ(store.open(id, Reader::Window).error().text, "Cannot save chat: invalid chat id");
  }
  EXPECT_TRUE(store.path_for(std::string(128, 'a')));
}

TEST(ChatStore, ASavedChatIsOnePrivateCompactFileWithSortedKeys) {
  TempDir temp;
  ChatFiles store(temp / "chats");
  // The numbers test exactness: 18446744073709551615 is the largest unsigned 64-bit value and
  // would be rounded if it passed through a double.
  const json chat = json::parse(
      R"({"title":"x","id":"c1","items":[{"text":"hi","kind":"user"}],"n":-3,"u":18446744073709551615,"f":0.5})");
  ASSERT_TRUE(store.save(chat));
  EXPECT_EQ(read_file(temp / "chats/c1.json"),
            R"({"f":0.5,"id":"c1","items":[{"kind":"user","text":"hi"}],"n":-3,"title":"x","u":18446744073709551615})");
  EXPECT_EQ(mode_of(temp / "chats/c1.json"), 0600u);
  // Only the chat and the lock a save takes are left: no temporary file.
  EXPECT_EQ(names_in(temp / "chats"), (std::vector<std::string>{"c1.json", "c1.lock"}));

  // Each later save replaces the file whole.
  ASSERT_TRUE(store.save(json{{"id", "c1"}}));
  EXPECT_EQ(read_file(temp / "chats/c1.json"), R"({"id":"c1"})");
  // A chat of exactly the limit is kept.
  ASSERT_TRUE(store.save(chat_of_size("full", kLimit)));
  EXPECT_EQ(fs::file_size(temp / "chats/full.json"), kLimit);
}

TEST(ChatStore, RefusedChatsTouchNothing) {
  TempDir temp;
  ChatFiles store(temp / "chats");
  const std::vector<std::pair<json, std::string>> cases = {
      {json::array({1, 2}), "Cannot save chat: expected an object"},
      {json("c1"), "Cannot save chat: expected an object"},
      {json::object(), "Cannot save chat: missing id"},
      {json{{"id", 7}}, "Cannot save chat: missing id"},
      {json{{"id", nullptr}}, "Cannot save chat: missing id"},
      {json{{"id", "a/b"}}, "Cannot save chat: invalid chat id"},
      {json{{"id", ""}}, "Cannot save chat: invalid chat id"},
      {json{{"id", std::string(129, 'a')}}, "Cannot save chat: invalid chat id"},
      {chat_of_size("big", kLimit + 1), "Cannot save chat: 16777217 bytes exceeds the 16777216-byte limit"},
  };
  // An id that is absent or not a string is "missing"; a string that breaks the id rules is
  // "invalid". The checks come before any disk work, so even the chats folder is not made.
  for (const auto& [chat, text] : cases) {
    auto saved = store.save(chat);
    ASSERT_FALSE(saved) << chat.dump().substr(0, 80);
    EXPECT_EQ(saved.error().text, text);
  }
  EXPECT_FALSE(fs::exists(temp / "chats"));
}

TEST(ChatStore, DeletingIsForChatIdsAndSucceedsForAChatAlreadyGone) {
  TempDir temp;
  ChatFiles store(temp / "chats");
  ASSERT_TRUE(store.save(json{{"id", "c1"}}));
  EXPECT_TRUE(store.remove("c1"));
  EXPECT_FALSE(fs::exists(temp / "chats/c1.json"));
  EXPECT_TRUE(store.remove("c1"));
  EXPECT_TRUE(store.remove("never"));
  EXPECT_EQ(store.remove("../c1").error().text, "Cannot save chat: invalid chat id");
}

// A chat's lock and run record go with it; while a run holds the lock both
// stay, and the window's next load removes the locks of chats that are gone.
TEST(ChatStore, TheLockGoesWithItsChat) {
  TempDir temp;
  const fs::path folder = temp / "chats";
  ChatFiles store(folder);
  for (const char* id : {"c1", "c2"}) ASSERT_TRUE(store.save(json{{"id", id}}));
  write_file(folder / "c1.run", R"({"status":"exited"})");
  ASSERT_TRUE(store.remove("c1"));
  EXPECT_EQ(names_in(folder), (std::vector<std::string>{"c2.json", "c2.lock"}));

  {
    // try_lock_chat can fail or find the lock taken, so both the result and its content are
    // checked. The lock is held until `run` leaves this block.
    auto run = headless_chat::try_lock_chat(folder, "c2");
    ASSERT_TRUE(run && *run);
    ASSERT_TRUE(store.remove("c2"));
    EXPECT_EQ(names_in(folder), (std::vector<std::string>{"c2.lock"}));
    ASSERT_TRUE(store.list(Reader::Window));
    EXPECT_EQ(names_in(folder), (std::vector<std::string>{"c2.lock"})) << "the run still holds it";
  }
  // Left by an older build, or by a removal while a run held it.
  write_file(folder / "gone.lock", "");
  ASSERT_TRUE(store.list(Reader::Tools));
  EXPECT_EQ(names_in(folder), (std::vector<std::string>{"c2.lock", "gone.lock"})) << "the tools only read";
  // The run's lock was released with the block above, so both leftover locks are free and the
  // window's load clears them.
  ASSERT_TRUE(store.list(Reader::Window));
  EXPECT_TRUE(names_in(folder).empty());
}

// A save overwrites only what the window has seen: the file as it last
// opened or saved it, or no file at all. Listing is not seeing: a list
// reads no transcript.
TEST(ChatStore, ASaveRefusesAFileChangedSinceTheWindowLastSawIt) {
  TempDir temp;
  const fs::path file = temp / "chats/c1.json";
  ChatFiles store(temp / "chats");
  ASSERT_TRUE(store.save(json{{"id", "c1"}, {"items", json::array()}}));
  // This passes because the first save also counts as seeing the file; no open is needed between
  // the window's own saves.
  ASSERT_TRUE(store.save(json{{"id", "c1"}, {"items", json::array({1})}}));

  const std::string outside = R"({"id":"c1","items":[1,"from a run"]})";
  write_file(file, outside);
  auto refused = store.save(json{{"id", "c1"}, {"items", json::array({1, 2})}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "Cannot store chat: this chat changed on disk; reload it before saving");
  EXPECT_EQ(read_file(file), outside);

  // Neither the tools' reads nor a list take over the window's view.
  ASSERT_TRUE(store.open("c1", Reader::Tools));
  ASSERT_TRUE(store.list(Reader::Window));
  EXPECT_FALSE(store.save(json{{"id", "c1"}}));
  // Opening as the window takes in the outside change, so the save after it is accepted.
  auto opened = store.open("c1", Reader::Window);
  ASSERT_TRUE(opened && opened->chat);
  EXPECT_EQ(opened->chat->dump(), outside);
  EXPECT_TRUE(store.save(json{{"id", "c1"}, {"items", json::array({1, "from a run", 2})}}));

  // A chat file the window never opened is not the window's to replace.
  write_file(temp / "chats/c2.json", R"({"id":"c2"})");
  ASSERT_TRUE(store.list(Reader::Window));
  EXPECT_EQ(store.save(json{{"id", "c2"}}).error().text,
            "Cannot store chat: this chat changed on disk; reload it before saving");
  // A chat that is gone (removed, or set aside) may be written anew.
  ASSERT_TRUE(store.remove("c1"));
  EXPECT_TRUE(store.save(json{{"id", "c1"}}));
  write_file(temp / "chats/c3.json", "broken");
  // Setting the broken file aside leaves no file under the chat's name, so the save below starts a
  // new one and the damaged text stays in the renamed file.
  auto set_aside = store.open("c3", Reader::Window);
  ASSERT_TRUE(set_aside && !set_aside->chat && set_aside->quarantined);
  EXPECT_TRUE(store.save(json{{"id", "c3"}}));
  EXPECT_EQ(read_file(*set_aside->quarantined), "broken");
}

TEST(ChatStore, ASaveNeverWaitsForARunThatHoldsTheChat) {
  TempDir temp;
  ChatFiles store(temp / "chats");
  ASSERT_TRUE(store.save(json{{"id", "c1"}, {"title", "before"}}));
  {
    auto run = headless_chat::try_lock_chat(temp / "chats", "c1");
    ASSERT_TRUE(run && *run);
    // The store already saw its own version, so the held lock is the sole reason for this refusal.
    // It comes back as an error at once, and the same save succeeds after the block.
    auto refused = store.save(json{{"id", "c1"}, {"title", "after"}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text,
              "Cannot store chat: a run outside this window is still writing this chat; save again when it ends");
    EXPECT_EQ(read_file(temp / "chats/c1.json"), R"({"id":"c1","title":"before"})");
    // Other chats are not held up.
    EXPECT_TRUE(store.save(json{{"id", "c2"}}));
  }
  EXPECT_TRUE(store.save(json{{"id", "c1"}, {"title", "after"}}));
  EXPECT_EQ(read_file(temp / "chats/c1.json"), R"({"id":"c1","title":"after"})");
}

TEST(ChatDraftStore, ADraftIsKeptPerChatUntilEmptied) {
  TempDir temp;
  const fs::path file = temp / "data/chat-drafts.json";
  ChatDrafts drafts(file);
  EXPECT_EQ(to_json(*drafts.load()).dump(), R"({"drafts":{}})");
  ASSERT_TRUE(drafts.save("c1", "First draft"));
  ASSERT_TRUE(drafts.save("c2", "For OpenCode\nonly"));
  ASSERT_TRUE(drafts.save("c1", "Second draft"));
  EXPECT_EQ(read_file(file), R"({"drafts":{"c1":"Second draft","c2":"For OpenCode\nonly"}})");
  EXPECT_EQ(mode_of(file), 0600u);

  // Saving empty text removes the entry, and doing so for a chat without a draft succeeds too. The
  // check below loads through a new ChatDrafts, so it reads the file and not state left in
  // `drafts`.
  ASSERT_TRUE(drafts.save("c2", ""));
  ASSERT_TRUE(drafts.save("never", ""));
  EXPECT_EQ(to_json(*ChatDrafts(file).load()), json::parse(R"({"drafts":{"c1":"Second draft"}})"));
  for (const char* id : {"", "../c1", "a.b"}) {
    EXPECT_EQ(drafts.save(id, "x").error().text, "Cannot keep the unsent message: invalid chat id") << id;
  }
}

TEST(ChatDraftStore, AFileThatDoesNotReadIsSetAsideAndTheDraftsStartAgain) {
  // Not JSON, a draft that is not a string, a key that is not a chat id, and entries outside the
  // "drafts" object. One bad entry is enough to set the whole file aside.
  for (const std::string& damaged : {std::string("not json"), std::string(R"({"drafts":{"c1":7}})"),
                                     std::string(R"({"drafts":{"a/b":"x"}})"), std::string(R"({"c1":"x"})")}) {
    TempDir temp;
    const fs::path file = temp / "chat-drafts.json";
    write_file(file, damaged);
    ChatDrafts drafts(file);
    EXPECT_EQ(to_json(*drafts.load()).dump(), R"({"drafts":{}})") << damaged;
    std::vector<fs::path> aside;
    for (const auto& entry : fs::directory_iterator(temp.path())) {
      if (entry.path().filename().string().starts_with("chat-drafts.json.corrupt-")) aside.push_back(entry.path());
    }
    ASSERT_EQ(aside.size(), 1u) << damaged;
    EXPECT_EQ(read_file(aside[0]), damaged);
    ASSERT_TRUE(drafts.save("c1", "again"));
    EXPECT_EQ(read_file(file), R"({"drafts":{"c1":"again"}})");
  }
}

}  // namespace
}  // namespace corvandel::chat_files
