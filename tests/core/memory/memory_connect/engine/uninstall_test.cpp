// Undoing a connection from its receipt: files still as the connection
// left them go back, changed ones are kept and named, and a damaged or
// hand-edited receipt or manifest is refused before any file is touched.
#include "core/memory/memory_connect/engine/uninstall.h"

#include <gtest/gtest.h>

#include "core/memory/memory_connect/engine/apply.h"
#include "tests/core/memory/memory_connect/engine/engine_fixture.h"

namespace corvandel::memory_connect::engine {
namespace {

namespace fs = std::filesystem;
using corvandel::testing::read_file;
using corvandel::testing::write_file;
using test::FakeRunner;
using test::Homes;

// The tests compare against this text in both directions: equality after an uninstall shows the
// file was put back byte for byte, and inequality after a refused uninstall shows the connection's
// edit is still in place.
constexpr const char* kCodexBefore = "# mine\nmodel = \"o3\"\n";

// honcho into Hermes (native) and Codex (MCP entry), with the bridge
// settings: an existing codex config, created instruction files, config.toml.
std::string connect(const Homes& homes) {
  // Written before the plan is built and applied, so this file counts as one that existed before
  // the connection and gets a backup copy. The other files the tests look at are created by the
  // connection itself.
  write_file(homes / ".codex/config.toml", kCodexBefore);
  Plan plan = test::planned(homes, "honcho", {"hermes", "codex"}, {"hermes"});
  // Adds the bridge settings to the same plan, which is why one receipt later covers config.toml
  // in the corvandel home as well as the agent files in the user's home.
  EXPECT_TRUE(attach_bridge(homes.roots(), plan, test::tool("honcho"), std::nullopt));
  FakeRunner runner;
  auto receipt = apply(homes.roots(), plan, runner);
  // The streamed error is evaluated only when the expectation fails, so a successful receipt is
  // never asked for an error.
  EXPECT_TRUE(receipt) << receipt.error().full_message();
  // ASSERT macros return void and cannot be used in a function with a result. A failed apply is
  // recorded by the EXPECT above and yields an empty ID, so the caller's next step fails too.
  return receipt ? receipt->id : "";
}

// Builds the full line that uninstall returns for a file it leaves alone. Edited files, removed
// files and files without a post-install record share this wording, so the tests compare whole
// strings and would notice a change in the text.
std::string kept(const fs::path& path) {
  return "Kept " + path.string() + " because it changed or has no post-install record.";
}

// Runs uninstall twice with one ID. The first run restores what is unchanged and names the two
// files altered here; the second finds none of the four files in its post-install state and names
// them all, still as a success.
TEST(ConnectUninstall, RestoresUnchangedFilesAndKeepsEditedOnes) {
  Homes homes;
  const std::string id = connect(homes);
  const fs::path config = homes.corvandel.path() / "config.toml";
  // Both assertions make sure the connection really created these files. Without them, the later
  // check that config.toml is gone would also pass if it had never been written.
  ASSERT_TRUE(fs::exists(homes / ".codex/AGENTS.md"));
  ASSERT_TRUE(fs::exists(config));
  write_file(homes / ".codex/AGENTS.md", "my own edit\n");
  // Removed by the user since: no longer in its post-install state either.
  fs::remove(homes / ".hermes/AGENTS.md");

  auto first = uninstall(homes.roots(), id);
  ASSERT_TRUE(first) << first.error().full_message();
  // Compared without sorting, because both files lie under the same home and .codex comes before
  // .hermes in path order.
  EXPECT_EQ(*first, (std::vector<std::string>{kept(homes / ".codex/AGENTS.md"), kept(homes / ".hermes/AGENTS.md")}));
  EXPECT_EQ(read_file(homes / ".codex/config.toml"), kCodexBefore);
  EXPECT_EQ(read_file(homes / ".codex/AGENTS.md"), "my own edit\n");
  // A file the user removed must not be created again by the uninstall.
  EXPECT_FALSE(fs::exists(homes / ".hermes/AGENTS.md"));
  EXPECT_FALSE(fs::exists(config));  // created by the connection
  // The restored file must be readable and writable by its owner only.
  EXPECT_EQ(corvandel::testing::mode_of(homes / ".codex/config.toml"), 0600u);

  // Again: what the connection had changed no longer matches its
  // post-install state; receipt and backups are still there.
  auto second = uninstall(homes.roots(), id);
  // Keeping files is not an error: the call succeeds and the list says what was left.
  ASSERT_TRUE(second) << second.error().full_message();
  // Manifest order is path order, and the two homes are unrelated folders.
  std::vector<std::string> expected{kept(homes / ".hermes/AGENTS.md"), kept(homes / ".codex/AGENTS.md"),
                                    kept(homes / ".codex/config.toml"), kept(config)};
  std::sort(expected.begin(), expected.end());
  std::sort(second->begin(), second->end());
  EXPECT_EQ(*second, expected);
}

// Covers a connection that stopped halfway. The bridge settings were planned but not written, so
// there is no post-install record for config.toml, and a file that appears there later belongs to
// the user.
TEST(ConnectUninstall, SettingsNeverWrittenAreKept) {
  Homes homes;
  Plan plan = test::planned(homes, "honcho", {"hermes"}, {"hermes"});
  ASSERT_TRUE(attach_bridge(homes.roots(), plan, test::tool("honcho"), std::nullopt));
  FakeRunner runner;
  // This reply is what makes apply fail below. In connect the runner has no replies at all, and
  // apply succeeds there.
  runner.replies.emplace("hermes", RunOutput{"", "boom", 1});
  auto failed = apply(homes.roots(), plan, runner);
  ASSERT_FALSE(failed);
  const std::string& message = failed.error().message();
  // The failure message ends with the receipt ID, so everything after the last space is taken:
  // "... abc" gives "abc". Adding text or punctuation after the ID in that message would break
  // this test.
  const std::string id = message.substr(message.rfind(' ') + 1);
  write_file(homes.corvandel.path() / "config.toml", "# written later by the user\n");
  auto kept_files = uninstall(homes.roots(), id);
  ASSERT_TRUE(kept_files) << kept_files.error().full_message();
  EXPECT_EQ(*kept_files, (std::vector<std::string>{kept(homes.corvandel.path() / "config.toml")}));
  EXPECT_EQ(read_file(homes.corvandel.path() / "config.toml"), "# written later by the user\n");
}

// One way of spoiling a valid connection. The edit may change the parsed receipt and manifest in
// memory, which the test then writes back, or change files on disk directly.
struct Tamper {
  const char* name;
  std::function<void(const Homes&, const std::string& id, Receipt&, Manifest&)> edit;
  std::string message;  // the outermost message
  // Only the value "UPPER" has an effect; it makes the test ask for the upper-case form of the ID.
  // The default lets the other cases leave the field out.
  std::string id_override = "";
};

// Each case starts from a good connection, applies one change and expects one exact message. The
// files are compared afterwards because a refusal has to come before the first restore, not
// halfway through.
TEST(ConnectUninstall, RefusesDamagedOrForeignRecordsBeforeTouchingFiles) {
  const std::vector<Tamper> cases = {
      {"upper-case id", [](auto&, auto&, auto&, auto&) {}, "invalid memory receipt or backup ID", "UPPER"},
      {"receipt backup differs",
       [](auto&, auto&, Receipt& r, auto&) { r.backup = "0b9e3c52-5c1f-4f6a-9d2e-7a41c0e8b3f1"; },
       "memory receipt IDs do not match"},
      {"manifest id differs", [](auto&, auto&, auto&, Manifest& m) { m.id = "0b9e3c52-5c1f-4f6a-9d2e-7a41c0e8b3f1"; },
       "memory backup ID does not match"},
      {"path outside the home",
       [](auto&, auto&, auto&, Manifest& m) { m.files.back().path = "/etc/passwd"; }, "invalid backup target"},
      {"a home file that is no backup target",
       [](const Homes& h, auto&, auto&, Manifest& m) { m.files.back().path = (h / ".bashrc").string(); },
       "invalid backup target"},
      {"climbing out of an agent folder",
       [](const Homes& h, auto&, auto&, Manifest& m) { m.files.back().path = (h / ".codex/../.bashrc").string(); },
       "invalid backup target"},
      {"the home itself", [](const Homes& h, auto&, auto&, Manifest& m) { m.files.back().path = h.user.path().string(); },
       "invalid backup target"},
      {"duplicate target", [](auto&, auto&, auto&, Manifest& m) { m.files.push_back(m.files.front()); },
       "duplicate backup target"},
      {"copy of another entry",
       [](auto&, auto&, auto&, Manifest& m) {
         // Only entries with existed set carry a copy, here the codex config. Entries for created
         // files have nothing to redirect.
         for (auto& e : m.files) {
           if (e.existed) e.backup = "files/99";
         }
       },
       "invalid memory backup file"},
      {"copy outside the backup set",
       [](auto&, auto&, auto&, Manifest& m) {
         // Two steps up from the backup set's own folder, so the name would lead to a file outside
         // it.
         for (auto& e : m.files) {
           if (e.existed) e.backup = "../../memory-receipts/x";
         }
       },
       "invalid memory backup file"},
      {"existed without copy",
       [](auto&, auto&, auto&, Manifest& m) {
         for (auto& e : m.files) {
           // Leaves existed set with no copy, a combination from which the old content could not
           // be restored.
           if (e.existed) e.backup.reset();
         }
       },
       "invalid memory backup file"},
      {"agent folder replaced by a link to elsewhere",
       [](const Homes& h, auto&, auto&, auto&) {
         // The folder is moved and linked back, so every path below .codex still resolves and the
         // later reads work. The refusal is therefore due to the link itself, not to a missing
         // file.
         fs::rename(h / ".codex", h / "moved");
         fs::create_symlink(h / "moved", h / ".codex");
       },
       "memory storage path is a symlink or has the wrong file type"},
      {"copy replaced by a link",
       [](const Homes& h, const std::string& id, auto&, auto&) {
         const fs::path files = backup_folder(h.corvandel.path(), id) / "files";
         for (const auto& copy : fs::directory_iterator(files)) {
           fs::remove(copy.path());
           fs::create_symlink("/etc/hostname", copy.path());
         }
       },
       "memory storage path is a symlink or has the wrong file type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh homes for each case, so damage done by one cannot reach the next.
    Homes homes;
    const std::string id = connect(homes);
    auto receipt = read_receipt(read_file(receipt_path(homes.corvandel.path(), id)));
    auto manifest = read_manifest(read_file(backup_folder(homes.corvandel.path(), id) / "manifest.json"));
    ASSERT_TRUE(receipt && manifest);
    c.edit(homes, id, *receipt, *manifest);
    ASSERT_TRUE(write_text(receipt_path(homes.corvandel.path(), id), pretty(*receipt)));
    // Saved with the real ID first, whatever the case did to it. A changed ID is then put in place
    // by overwriting manifest.json directly, so it stands in the folder of the real one.
    ASSERT_TRUE(save_manifest(homes.corvandel.path(), Manifest{id, manifest->files}));
    if (manifest->id != id) {
      ASSERT_TRUE(write_text(backup_folder(homes.corvandel.path(), id) / "manifest.json", pretty(*manifest)));
    }
    // Read after the tampering and just before uninstall, so any difference found later is the
    // work of uninstall.
    const std::string codex = read_file(homes / ".codex/config.toml");

    std::string asked = id;
    if (c.id_override == "UPPER") {
      // The parameter is unsigned char because toupper is undefined for negative values other than
      // EOF.
      std::transform(asked.begin(), asked.end(), asked.begin(), [](unsigned char ch) { return std::toupper(ch); });
      // Gives the upper-case name a receipt of its own, so the refusal comes from the form of the
      // ID and not from a receipt that cannot be found.
      fs::copy_file(receipt_path(homes.corvandel.path(), id), receipt_path(homes.corvandel.path(), asked));
    }
    auto result = uninstall(homes.roots(), asked);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), c.message);
    EXPECT_EQ(read_file(homes / ".codex/config.toml"), codex);  // nothing restored
    EXPECT_TRUE(fs::exists(homes / ".codex/AGENTS.md"));
  }
}

// Here the files themselves are removed, overwritten or linked, where the test above mostly writes
// well-formed records with wrong contents.
TEST(ConnectUninstall, MissingOrCorruptFiles) {
  struct Case {
    const char* name;
    std::function<void(const Homes&, const std::string&)> damage;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"no receipt", [](const Homes& h, const std::string& id) { fs::remove(receipt_path(h.corvandel.path(), id)); },
       "no memory receipt "},
      {"corrupt receipt",
       [](const Homes& h, const std::string& id) { write_file(receipt_path(h.corvandel.path(), id), "{\"id\": 1}"); },
       "memory receipt is unreadable"},
      {"no manifest",
       [](const Homes& h, const std::string& id) { fs::remove(backup_folder(h.corvandel.path(), id) / "manifest.json"); },
       "missing memory backup"},
      {"corrupt manifest",
       [](const Homes& h, const std::string& id) {
         write_file(backup_folder(h.corvandel.path(), id) / "manifest.json", "[]");
       },
       "backup manifest is unreadable"},
      {"receipt is a link",
       [](const Homes& h, const std::string& id) {
         // The link points at the intact receipt, so its contents would pass. Only the fact that
         // it is a link can cause the refusal.
         const fs::path path = receipt_path(h.corvandel.path(), id);
         fs::rename(path, h.corvandel.path() / "elsewhere.json");
         fs::create_symlink(h.corvandel.path() / "elsewhere.json", path);
       },
       "memory storage path is a symlink or has the wrong file type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Homes homes;
    const std::string id = connect(homes);
    c.damage(homes, id);
    auto result = uninstall(homes.roots(), id);
    ASSERT_FALSE(result);
    // A message ending in a space stands for one that goes on with the receipt ID, which is not
    // known until connect has run: "no memory receipt " becomes "no memory receipt <id>".
    const std::string expected = c.message.back() == ' ' ? c.message + id : c.message;
    EXPECT_EQ(result.error().message(), expected);
    // The config must still hold the connection's edit, which shows that nothing was restored.
    EXPECT_NE(read_file(homes / ".codex/config.toml"), kCodexBefore);
  }
}

}  // namespace
}  // namespace corvandel::memory_connect::engine
