// The receipt and manifest files: their exact forms, round trips, what the
// strict readers refuse, ids, path order and the guarded write.
#include "core/memory/memory_connect/engine/records.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/test_support.h"

namespace corvandel::memory_connect::engine {
namespace {

namespace fs = std::filesystem;
using corvandel::testing::TempDir;

// A canonical version 4 id, which lets the same constant serve as valid input for validate_id and
// as a folder and file name in the save test.
constexpr const char* kId = "0b9e3c52-5c1f-4f6a-9d2e-7a41c0e8b3f1";
// Has the length of a SHA-256 digest in hex, 64 digits.
const std::string kDigest(64, 'a');

// The shared sample, with values picked to strain the writer: quotes, a backslash, a tab and a
// line break in the error, a letter outside ASCII in a path, and three empty lists. Tests that
// need another state change their own copy, so a new value here also changes the exact text
// expected below.
Receipt failed_receipt() {
  Receipt r;
  r.id = kId;
  r.tool = "claude-mem";
  r.ok = false;
  r.error = "npx exited 2: \"quoted\" \\ tab\there\nReceipt: " + std::string(kId);
  r.backup = kId;
  r.commands = {{"npx", "claude-mem@1.2.3", "install"}, {"/usr/bin/node", "--version"}};
  r.files = {"/home/u/.codex/config.toml", "/home/u/é/x"};
  r.skipped = {{"kilo", "Kilo memory mapping waits for 0.10.3"}};
  r.notes = {};
  r.health = {};
  r.uninstall = {};
  r.clients = {{"claude", "capture+recall", "native"}, {"codex", "recall", "translate"}};
  return r;
}

// Fixes the file form to the byte: two spaces of indentation, keys in a set order that is not
// alphabetical, and no line break at the end. In the raw string the backslashes are the JSON
// escapes themselves, so the tab of the error must appear as \t, while é stays as it is.
TEST(ConnectRecords, ReceiptPrettyFormIsExact) {
  const std::string expected = R"({
  "id": "0b9e3c52-5c1f-4f6a-9d2e-7a41c0e8b3f1",
  "tool": "claude-mem",
  "ok": false,
  "error": "npx exited 2: \"quoted\" \\ tab\there\nReceipt: 0b9e3c52-5c1f-4f6a-9d2e-7a41c0e8b3f1",
  "backup": "0b9e3c52-5c1f-4f6a-9d2e-7a41c0e8b3f1",
  "commands": [
    [
      "npx",
      "claude-mem@1.2.3",
      "install"
    ],
    [
      "/usr/bin/node",
      "--version"
    ]
  ],
  "files": [
    "/home/u/.codex/config.toml",
    "/home/u/é/x"
  ],
  "skipped": [
    {
      "cli": "kilo",
      "reason": "Kilo memory mapping waits for 0.10.3"
    }
  ],
  "notes": [],
  "health": [],
  "uninstall": [],
  "clients": [
    {
      "cli": "claude",
      "badge": "capture+recall",
      "mode": "native"
    },
    {
      "cli": "codex",
      "badge": "recall",
      "mode": "translate"
    }
  ]
})";
  EXPECT_EQ(pretty(failed_receipt()), expected);

  // A successful receipt keeps all its keys. An error that is not set becomes null instead of
  // vanishing, and an emptied list is written as [] on the key's own line.
  Receipt ok = failed_receipt();
  ok.ok = true;
  ok.error.reset();
  ok.health = {{"Claude Code installer", true}};
  ok.commands.clear();
  const std::string text = pretty(ok);
  EXPECT_NE(text.find("\n  \"error\": null,\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\n  \"commands\": [],\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\n  \"health\": [\n    {\n      \"label\": \"Claude Code installer\",\n      \"ok\": true\n    }\n  ],"),
            std::string::npos)
      << text;
}

// The byte 0xFF cannot occur in UTF-8, but a Linux path may hold it. Both writers put U+FFFD, the
// bytes EF BF BD, in its place instead of failing, so such a path does not read back as the same
// bytes.
TEST(ConnectRecords, BytesThatAreNotUtf8AreWrittenAsReplacementCharacters) {
  Receipt receipt = failed_receipt();
  receipt.files = {"/home/u/\xff.json"};
  EXPECT_NE(pretty(receipt).find("\"/home/u/\xEF\xBF\xBD.json\""), std::string::npos);
  EXPECT_NE(compact(receipt).find("[\"/home/u/\xEF\xBF\xBD.json\"]"), std::string::npos);
}

TEST(ConnectRecords, CompactFormHasTheSameKeysWithoutWhitespace) {
  const Receipt receipt = failed_receipt();
  const std::string compact_text = compact(receipt);
  EXPECT_TRUE(compact_text.starts_with(R"({"id":"0b9e3c52-5c1f-4f6a-9d2e-7a41c0e8b3f1","tool":"claude-mem","ok":false,)"))
      << compact_text;
  EXPECT_NE(compact_text.find(R"("notes":[],"health":[],"uninstall":[],"clients":[{"cli":"claude","badge")"),
            std::string::npos);
  // Dropping the whitespace between tokens of the pretty form gives it.
  EXPECT_EQ(nlohmann::ordered_json::parse(pretty(receipt)).dump(-1, ' ', false), compact_text);
  // The error of the sample contains a line break, so this also shows that it is escaped and the
  // text stays on one line.
  EXPECT_EQ(compact_text.find('\n'), std::string::npos);
}

TEST(ConnectRecords, ManifestPrettyFormIsExact) {
  // The fourth value of an entry is post_install and the fifth at_backup. The third entry tells
  // them apart: its post_install is unset and its at_backup is missing, and the text shows null.
  Manifest manifest{kId,
                    {{"/home/u/.claude.json", true, "files/0", FileState{kDigest}, FileState{kDigest}},
                     {"/home/u/.codex/config.toml", false, std::nullopt, FileState::missing(), FileState::missing()},
                     {"/home/u/.corvandel/config.toml", false, std::nullopt, std::nullopt, FileState::missing()}}};
  // post_install has three forms: an object with the digest for a file that was there, the bare
  // word "Missing" for one that was not, and null when no state was recorded.
  EXPECT_EQ(pretty(manifest), R"({
  "id": "0b9e3c52-5c1f-4f6a-9d2e-7a41c0e8b3f1",
  "files": [
    {
      "path": "/home/u/.claude.json",
      "existed": true,
      "backup": "files/0",
      "post_install": {
        "Sha256": ")" + kDigest + R"("
      }
    },
    {
      "path": "/home/u/.codex/config.toml",
      "existed": false,
      "backup": null,
      "post_install": "Missing"
    },
    {
      "path": "/home/u/.corvandel/config.toml",
      "existed": false,
      "backup": null,
      "post_install": null
    }
  ]
})");
  EXPECT_EQ(pretty(Manifest{kId, {}}), "{\n  \"id\": \"" + std::string(kId) + "\",\n  \"files\": []\n}");
}

// Reading either form of a receipt must give back an equal value, so the two differ only in
// layout.
TEST(ConnectRecords, RoundTripsAndTheBackupStateIsNeverWritten) {
  const Receipt receipt = failed_receipt();
  auto read = read_receipt(pretty(receipt));
  ASSERT_TRUE(read) << read.error().full_message();
  EXPECT_EQ(*read, receipt);
  auto from_compact = read_receipt(compact(receipt));
  ASSERT_TRUE(from_compact);
  EXPECT_EQ(*from_compact, receipt);

  Manifest manifest{kId,
                    {{"/a/b", true, backup_name(0), FileState{kDigest}, FileState{kDigest}},
                     {"/a-b", false, std::nullopt, FileState::missing(), FileState::missing()}}};
  auto manifest_read = read_manifest(pretty(manifest));
  ASSERT_TRUE(manifest_read) << manifest_read.error().full_message();
  EXPECT_EQ(manifest_read->files[0].post_install, FileState{kDigest});
  EXPECT_EQ(manifest_read->files[1].post_install, FileState::missing());
  // The entry had a state at backup, but the text does not carry it, so the reader can only leave
  // it unset.
  EXPECT_EQ(manifest_read->files[0].at_backup, std::nullopt);
  // Cleared on the original as well, since the comparison after it would otherwise fail on the one
  // field that is lost by design of the format.
  for (auto& entry : manifest.files) entry.at_backup.reset();
  EXPECT_EQ(*manifest_read, manifest);
}

TEST(ConnectRecords, ReadersTakeWhatTheFormsAllow) {
  // error absent or null; an unknown key lost; surrounding whitespace.
  const std::string body = R"("tool":"t","ok":true,"backup":"b","commands":[],"files":[],"skipped":[],
      "notes":[],"health":[],"uninstall":[],"clients":[])";
  // Three texts that must all be read with no error set. In the last one the unknown key holds a
  // nested object and array, so the reader has to skip a whole value and not just a word.
  for (const std::string& text : {"{\"id\":\"i\"," + body + "}", "{\"id\":\"i\",\"error\":null," + body + "}",
                                  " \n{\"id\":\"i\",\"at\":{\"x\":[1]}," + body + "}\n "}) {
    auto read = read_receipt(text);
    ASSERT_TRUE(read) << text << ": " << read.error().full_message();
    EXPECT_EQ(read->error, std::nullopt);
  }

  struct Case {
    std::string entry;
    std::optional<FileState> post_install;
  };
  // An absent key and null mean the same, and so do "Missing" and an object whose Missing is null.
  // The last case shows that the reader takes any string as a digest, so its length and digits are
  // not verified at this point. It also has existed true without a backup, which is accepted.
  const Case cases[] = {
      {R"({"path":"/p","existed":false})", std::nullopt},
      {R"({"path":"/p","existed":false,"backup":null,"post_install":null})", std::nullopt},
      {R"({"path":"/p","existed":false,"post_install":"Missing"})", FileState::missing()},
      {R"({"path":"/p","existed":false,"post_install":{"Missing":null}})", FileState::missing()},
      {R"({"path":"/p","existed":true,"post_install":{"Sha256":"not checked here"}})", FileState{"not checked here"}},
  };
  for (const auto& c : cases) {
    auto read = read_manifest(R"({"id":"i","files":[)" + c.entry + "]}");
    ASSERT_TRUE(read) << c.entry << ": " << read.error().full_message();
    EXPECT_EQ(read->files.at(0).post_install, c.post_install) << c.entry;
    EXPECT_EQ(read->files.at(0).backup, std::nullopt) << c.entry;
  }
}

// Turns a result into text so that a table can compare it. A document that is accepted by mistake
// gives "read", which then shows up in the failure next to the expected message.
std::string refusal(Result<Receipt> read) { return read ? "read" : read.error().full_message(); }
std::string refusal(Result<Manifest> read) { return read ? "read" : read.error().full_message(); }

TEST(ConnectRecords, ReceiptReaderRefusesCorruptDocuments) {
  const std::string good = compact(failed_receipt());
  // Parses the good text anew for each call, so the cases do not affect one another, and keeps the
  // remaining keys in their order.
  auto without = [&](const std::string& key) {
    nlohmann::ordered_json value = nlohmann::ordered_json::parse(good);
    value.erase(key);
    return value.dump();
  };
  // Assigning to a key that exists replaces its value where it stands, so the document differs
  // from the good one in that value alone.
  auto with = [&](const std::string& key, const std::string& json) {
    nlohmann::ordered_json value = nlohmann::ordered_json::parse(good);
    value[key] = nlohmann::ordered_json::parse(json);
    return value.dump();
  };
  struct Case {
    std::string text;
    std::string message;
  };
  // The duplicate key is spliced in as text, because a parsed object holds one value per key:
  // substr(1) drops the opening brace, and ok then occurs first as true and later as false. A
  // wrong type names the path down to the value, while the duplicate is reported by its key alone.
  // Null is refused for ok although it is allowed for error, and a client row given as an array is
  // refused even with its three values in the right order.
  const std::vector<Case> cases = {
      {without("clients"), "missing field `clients`"},
      {without("id"), "missing field `id`"},
      {"{\"ok\":true," + good.substr(1), "duplicate field `ok`"},
      {with("ok", "\"true\""), "field `ok`: invalid type: string \"true\", expected a boolean"},
      {with("ok", "null"), "field `ok`: invalid type: null, expected a boolean"},
      {with("error", "7"), "field `error`: invalid type: integer `7`, expected a string"},
      {with("commands", "[\"npx\"]"), "field `commands`: element 0: invalid type: string \"npx\", expected a sequence"},
      {with("skipped", R"([{"cli":"kilo"}])"), "field `skipped`: element 0: missing field `reason`"},
      {with("health", R"([{"label":"x","ok":1}])"),
       "field `health`: element 0: field `ok`: invalid type: integer `1`, expected a boolean"},
      {with("clients", R"([["claude","recall","native"]])"),
       "field `clients`: element 0: invalid type: sequence, expected struct ClientRow"},
      {"[]", "invalid type: sequence, expected struct Receipt"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(read_receipt(c.text)), c.message) << c.text;

  // Syntax: trailing text and a cut document name their place.
  for (const std::string& text : {good + " {}", good.substr(0, good.size() - 1), std::string()}) {
    const std::string message = refusal(read_receipt(text));
    EXPECT_NE(message, "read") << text;
    EXPECT_NE(message.find("line 1"), std::string::npos) << message;
  }
}

TEST(ConnectRecords, ManifestReaderRefusesCorruptDocuments) {
  struct Case {
    std::string files;
    std::string message;
  };
  // The common start of the messages about a bad state: the path from the document to post_install
  // of the first entry.
  const std::string refused_state = "field `files`: element 0: field `post_install`: ";
  // Most cases vary the state. Sha256 needs a digest, so the bare word is refused; Missing may
  // carry nothing but null; and an object must have exactly one key, so both two keys and none
  // give the same message. As in receipts, a duplicate key is reported without the path, whereas a
  // missing one inside an entry has it.
  const std::vector<Case> cases = {
      {R"([{"path":"/p"}])", "field `files`: element 0: missing field `existed`"},
      {R"([{"path":"/p","existed":true,"existed":false}])", "duplicate field `existed`"},
      {R"([{"path":7,"existed":true}])", "field `files`: element 0: field `path`: invalid type: integer `7`, expected a string"},
      {R"([{"path":"/p","existed":true,"backup":0}])",
       "field `files`: element 0: field `backup`: invalid type: integer `0`, expected a string"},
      {R"([{"path":"/p","existed":true,"post_install":"Sha256"}])",
       refused_state + "invalid type: unit variant, expected newtype variant"},
      {R"([{"path":"/p","existed":true,"post_install":"Present"}])",
       refused_state + "unknown variant `Present`, expected `Missing` or `Sha256`"},
      {R"([{"path":"/p","existed":true,"post_install":{"Md5":"x"}}])",
       refused_state + "unknown variant `Md5`, expected `Missing` or `Sha256`"},
      {R"([{"path":"/p","existed":true,"post_install":{"Sha256":null}}])",
       refused_state + "invalid type: null, expected a string"},
      {R"([{"path":"/p","existed":true,"post_install":{"Missing":"x"}}])",
       refused_state + "invalid type: string \"x\", expected unit variant"},
      {R"([{"path":"/p","existed":true,"post_install":{"Sha256":"a","Missing":null}}])",
       refused_state + "invalid value: map, expected map with a single key"},
      {R"([{"path":"/p","existed":true,"post_install":{}}])",
       refused_state + "invalid value: map, expected map with a single key"},
      {R"([{"path":"/p","existed":true,"post_install":true}])",
       refused_state + "invalid type: boolean `true`, expected enum FileState"},
      {R"({"path":"/p","existed":true})", "field `files`: invalid type: map, expected a sequence"},
  };
  for (const auto& c : cases) {
    const std::string text = R"({"id":"i","files":)" + c.files + "}";
    EXPECT_EQ(refusal(read_manifest(text)), c.message) << text;
  }
  // At the top level there is no path to name, so the message stands alone.
  EXPECT_EQ(refusal(read_manifest(R"({"files":[]})")), "missing field `id`");
}

// The same rows have another key order here than in a receipt: badge, cli, mode instead of cli,
// badge, mode. A list without rows is still an array and not null.
TEST(ConnectRecords, PreviewTreesHoldTheKeysInAscendingOrder) {
  EXPECT_EQ(to_tree(std::vector<ClientRow>{{"codex", "recall", "translate"}}).dump(),
            R"([{"badge":"recall","cli":"codex","mode":"translate"}])");
  EXPECT_EQ(to_tree(std::vector<Skip>{{"kilo", "why"}}).dump(), R"([{"cli":"kilo","reason":"why"}])");
  EXPECT_EQ(to_tree(std::vector<Skip>{}).dump(), "[]");
}

TEST(ConnectRecords, OnlyCanonicalVersionFourIdsAreValid) {
  const std::string fresh = new_connection_id();
  EXPECT_TRUE(validate_id(fresh)) << fresh;
  // Two calls in a row must differ, since the id names the backup folder and the receipt file of a
  // connection.
  EXPECT_NE(fresh, new_connection_id());
  EXPECT_TRUE(validate_id(kId));
  // Other spellings of the same UUID are refused too: capitals, braces, the urn prefix and the
  // form without hyphens. The third group must start with 4 for the version and the fourth with 8,
  // 9, a or b for the variant, so 9d2e passes and cd2e does not. As the id becomes part of a path,
  // text that climbs out of the folder must fail as well.
  for (const std::string& id : {std::string("0B9E3C52-5C1F-4F6A-9D2E-7A41C0E8B3F1"),
                                "{" + std::string(kId) + "}", "urn:uuid:" + std::string(kId),
                                std::string("0b9e3c525c1f4f6a9d2e7a41c0e8b3f1"),
                                std::string("0b9e3c52-5c1f-1f6a-9d2e-7a41c0e8b3f1"),  // version 1
                                std::string("0b9e3c52-5c1f-4f6a-cd2e-7a41c0e8b3f1"),  // another variant
                                std::string("../../etc/passwd"), std::string()}) {
    auto valid = validate_id(id);
    ASSERT_FALSE(valid) << id;
    // The message is the same for all of them, whatever is wrong with the id.
    EXPECT_EQ(valid.error().message(), kInvalidId);
  }
}

TEST(ConnectRecords, PathsSortComponentByComponent) {
  // Compared as plain strings, "/a-b" and "/a.b" would come before "/a/b", because both '-' and
  // '.' are lower than '/'. By components, "a" is shorter than "a-b" and sorts first, which keeps
  // a folder together with its contents. Capitals precede small letters, and the repeated "/a/b"
  // is dropped, so seven paths become six.
  std::vector<fs::path> paths = {"/a-b", "/a/c", "/a/b", "/a/b", "/a", "/a.b", "/B"};
  sort_paths(paths);
  EXPECT_EQ(paths, (std::vector<fs::path>{"/B", "/a", "/a/b", "/a/c", "/a-b", "/a.b"}));
  EXPECT_EQ(backup_name(12), "files/12");
}

TEST(ConnectRecords, FilesAreSavedPrivatelyAndNeverThroughALink) {
  TempDir home;
  Manifest manifest{kId, {}};
  // The home is empty at this point, so saving has to create the folders on the way to the file.
  ASSERT_TRUE(save_manifest(home.path(), manifest));
  const fs::path written = home / "memory-backups" / kId / "manifest.json";
  EXPECT_EQ(corvandel::testing::read_file(written), pretty(manifest));
  // Only the owner may read or write the file.
  EXPECT_EQ(corvandel::testing::mode_of(written), 0600u);

  Receipt receipt = failed_receipt();
  ASSERT_TRUE(save_receipt(home.path(), receipt));
  EXPECT_EQ(corvandel::testing::read_file(receipt_path(home.path(), kId)), pretty(receipt));
  EXPECT_EQ(receipt_path(home.path(), kId), home / "memory-receipts" / (std::string(kId) + ".json"));

  corvandel::testing::write_file(home / "elsewhere", "kept");
  fs::create_symlink(home / "elsewhere", home / "link");
  // The write must fail and not replace the link or follow it. The target is read afterwards to
  // show that its text is unchanged.
  auto refused = write_text(home / "link", "new");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "refusing to write through symlink " + (home / "link").string());
  EXPECT_EQ(corvandel::testing::read_file(home / "elsewhere"), "kept");

  // The widely published SHA-256 test value for "abc", which fixes both the algorithm and the
  // lower-case hex form.
  EXPECT_EQ(FileState::of_content("abc"),
            FileState{"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"});
}

}  // namespace
}  // namespace corvandel::memory_connect::engine
