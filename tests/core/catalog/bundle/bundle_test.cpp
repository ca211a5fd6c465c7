#include "core/catalog/bundle/bundle.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/util/digest.h"
#include "tests/support/test_support.h"

namespace corvandel::catalog {
namespace {

namespace fs = std::filesystem;
using corvandel::testing::TempDir;
using corvandel::testing::write_file;

std::string skill_text(const std::string& name) {
  return "---\nname: " + name + "\ndescription: Reviews a change\n---\nRead the diff first.\n";
}

// A bundle folder `name` holding a valid SKILL.md.
fs::path make_bundle(const fs::path& parent, const std::string& name = "review") {
  fs::path folder = parent / name;
  write_file(folder / "SKILL.md", skill_text(name));
  return folder;
}

std::string error_of(const Result<BundleReview>& review) { return review ? "ok" : review.error().message(); }
std::string error_of(const Result<std::string>& imported) { return imported ? "ok" : imported.error().message(); }

// The stream the fingerprint hashes, built here by hand.
std::string stream_of(const std::vector<BundleFile>& files) {
  std::string out;
  for (const BundleFile& file : files) {
    out += file.path;
    out += '\xff';
    std::uint64_t length = file.content.size();
    for (int i = 0; i < 8; ++i) out += static_cast<char>((length >> (8 * i)) & 0xff);
    out += file.content;
    out += file.executable ? '\x01' : '\x00';
  }
  return out;
}

TEST(Bundle, ReviewListsFilesDepthFirstInNameOrderWithTheirSizeAndDigest) {
  TempDir dir;
  fs::path folder = make_bundle(dir.path());
  write_file(folder / "scripts/run.sh", "#!/bin/sh\necho hi\n", 0755);
  write_file(folder / "a.txt", "alpha", 0644);
  write_file(folder / "nested/b/c.md", "deep", 0600);
  fs::create_directories(folder / "empty");

  Result<BundleReview> review = review_import(folder);
  ASSERT_TRUE(review) << review.error().message();
  const std::vector<BundleFile> expected_files = {{"SKILL.md", skill_text("review"), false},
                                                  {"a.txt", "alpha", false},
                                                  {"nested/b/c.md", "deep", false},
                                                  {"scripts/run.sh", "#!/bin/sh\necho hi\n", true}};
  const std::string digest = util::sha256_hex(stream_of(expected_files));
  nlohmann::ordered_json expected = {{"name", "review"},
                                     {"files", {"SKILL.md", "a.txt", "nested/b/c.md", "scripts/run.sh"}},
                                     {"bytes", skill_text("review").size() + 5 + 4 + 18},
                                     {"fingerprint", digest}};
  EXPECT_EQ(bundle_review_json(*review).dump(), expected.dump());
  EXPECT_EQ(review->fingerprint.size(), 64u);
}

TEST(Bundle, FingerprintChangesWithNamesContentsAndExecuteBitsOnly) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> change;
    bool changes;
  };
  const Case cases[] = {
      {"nothing", [](const fs::path&) {}, false},
      {"modification time",
       [](const fs::path& f) { fs::last_write_time(f / "notes.md", fs::file_time_type::clock::now() - std::chrono::hours(5)); },
       false},
      {"an empty folder", [](const fs::path& f) { fs::create_directory(f / "empty"); }, false},
      {"one byte", [](const fs::path& f) { write_file(f / "notes.md", "Notez"); }, true},
      {"a rename", [](const fs::path& f) { fs::rename(f / "notes.md", f / "notes2.md"); }, true},
      {"the execute bit", [](const fs::path& f) { fs::permissions(f / "notes.md", fs::perms::owner_exec, fs::perm_options::add); }, true},
      {"an added file", [](const fs::path& f) { write_file(f / "more.md", ""); }, true},
      {"a removed file", [](const fs::path& f) { fs::remove(f / "notes.md"); }, true},
  };
  for (const Case& c : cases) {
    TempDir dir;
    fs::path folder = make_bundle(dir.path());
    write_file(folder / "notes.md", "Notes", 0644);
    Result<BundleReview> before = review_import(folder);
    ASSERT_TRUE(before) << c.what;
    c.change(folder);
    Result<BundleReview> after = review_import(folder);
    ASSERT_TRUE(after) << c.what;
    EXPECT_EQ(before->fingerprint != after->fingerprint, c.changes) << c.what;
  }
}

TEST(Bundle, RefusesWhatCannotBeImported) {
  struct Case {
    const char* what;
    std::function<fs::path(const fs::path&)> make;
    const char* message;
  };
  const Case cases[] = {
      {"a missing folder", [](const fs::path& d) { return d / "nowhere"; }, "Skill folder is unavailable"},
      {"a file", [](const fs::path& d) { write_file(d / "review", "x"); return d / "review"; },
       "Select a skill folder containing SKILL.md"},
      {"front matter naming another folder",
       [](const fs::path& d) { write_file(d / "review/SKILL.md", skill_text("other")); return d / "review"; },
       "Skill name must match its folder: 1–64 lowercase letters, digits and single hyphens"},
      {"a link inside",
       [](const fs::path& d) { fs::path f = make_bundle(d); fs::create_symlink("/etc/hostname", f / "host"); return f; },
       "Skill bundle contains a link; resolve it in a separate copy before importing"},
      {"SKILL.md as a link to a valid file",
       [](const fs::path& d) {
         write_file(d / "elsewhere/SKILL.md", skill_text("review"));
         fs::create_directory(d / "review");
         fs::create_symlink(d / "elsewhere/SKILL.md", d / "review/SKILL.md");
         return d / "review";
       },
       "Skill bundle contains a link; resolve it in a separate copy before importing"},
      {"a .git folder",
       [](const fs::path& d) { fs::path f = make_bundle(d); write_file(f / ".git/HEAD", "ref"); return f; },
       "A skill bundle cannot contain .git"},
      {"a pipe",
       [](const fs::path& d) { fs::path f = make_bundle(d); mkfifo((f / "pipe").c_str(), 0600); return f; },
       "Bundle contains a non-regular file"},
      {"a name that is not UTF-8",
       [](const fs::path& d) { fs::path f = make_bundle(d); write_file(f / "bad\xff.md", "x"); return f; },
       "Import requires UTF-8 file names"},
      {"501 entries",
       [](const fs::path& d) {
         fs::path f = make_bundle(d);
         for (int i = 0; i < 500; ++i) write_file(f / ("f" + std::to_string(i)), "");
         return f;
       },
       "Import is limited to 500 files and folders"},
      {"16 MiB and one byte",
       [](const fs::path& d) {
         fs::path f = make_bundle(d);
         write_file(f / "big.bin", std::string(kBundleByteLimit - skill_text("review").size() + 1, 'x'));
         return f;
       },
       "Import is limited to 16 MiB"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    EXPECT_EQ(error_of(review_import(c.make(dir.path()))), c.message) << c.what;
  }
}

TEST(Bundle, TakesExactlyFiveHundredEntriesAndSixteenMebibytes) {
  TempDir dir;
  fs::path folder = make_bundle(dir.path());
  // SKILL.md, the folder "more" and 498 files in it.
  for (int i = 0; i < 498; ++i) write_file(folder / "more" / ("f" + std::to_string(i)), "");
  EXPECT_EQ(error_of(review_import(folder)), "ok");

  TempDir other;
  fs::path big = make_bundle(other.path());
  write_file(big / "big.bin", std::string(kBundleByteLimit - skill_text("review").size(), 'x'));
  Result<BundleReview> review = review_import(big);
  ASSERT_TRUE(review) << review.error().message();
  EXPECT_EQ(review->bytes, kBundleByteLimit);
}

class BundleImport : public ::testing::Test {
 protected:
  BundleImport() {
    fs::create_directories(project);
    fs::create_directories(home);
    bundle = make_bundle(dir.path() / "bundles");
    write_file(bundle / "scripts/run.sh", "#!/bin/sh\n", 0755);
    write_file(bundle / "guide.md", "Guide", 0644);
  }

  Result<std::string> import(std::string_view provider = "claude", std::string_view scope = "project") {
    Result<BundleReview> review = review_import(bundle);
    if (!review) return fail(review.error());
    return import_bundle(project, home, bundle, provider, scope, review->fingerprint);
  }

  TempDir dir;
  fs::path project = dir.path() / "project";
  fs::path home = dir.path() / "home";
  fs::path bundle;
};

unsigned masked(unsigned mode) {
  mode_t mask = umask(0);
  umask(mask);
  return mode & ~mask;
}

TEST_F(BundleImport, CopiesTheBundleWithPrivateModesIntoTheProvidersFolder) {
  Result<std::string> imported = import();
  ASSERT_TRUE(imported) << imported.error().message();
  fs::path skill = fs::canonical(project) / ".claude/skills/review";
  EXPECT_EQ(*imported, (skill / "SKILL.md").string());
  EXPECT_EQ(corvandel::testing::read_file(skill / "SKILL.md"), skill_text("review"));
  EXPECT_EQ(corvandel::testing::read_file(skill / "scripts/run.sh"), "#!/bin/sh\n");
  EXPECT_EQ(corvandel::testing::mode_of(skill / "scripts/run.sh"), masked(0700));
  EXPECT_EQ(corvandel::testing::mode_of(skill / "guide.md"), masked(0600));
}

TEST_F(BundleImport, UserScopeCreatesTheMissingSkillsChainInTheHomeFolder) {
  Result<std::string> imported = import("claude", "user");
  ASSERT_TRUE(imported) << imported.error().message();
  EXPECT_EQ(*imported, (fs::canonical(home) / ".claude/skills/review/SKILL.md").string());
  EXPECT_FALSE(fs::exists(project / ".claude"));
}

TEST_F(BundleImport, RefusesABundleChangedSinceItsReviewAndWritesNothing) {
  Result<BundleReview> review = review_import(bundle);
  ASSERT_TRUE(review);
  write_file(bundle / "guide.md", "Guide, swapped");
  EXPECT_EQ(error_of(import_bundle(project, home, bundle, "claude", "project", review->fingerprint)),
            "Skill bundle changed after review; inspect it again before importing");
  EXPECT_EQ(error_of(import_bundle(project, home, bundle, "claude", "project", "")),
            "Skill bundle changed after review; inspect it again before importing");
  EXPECT_FALSE(fs::exists(project / ".claude"));
}

TEST_F(BundleImport, LeavesAnExistingSkillFolderAsItWas) {
  write_file(project / ".claude/skills/review/SKILL.md", "mine");
  EXPECT_EQ(error_of(import()), "A skill already exists here or the destination cannot be created");
  EXPECT_EQ(corvandel::testing::read_file(project / ".claude/skills/review/SKILL.md"), "mine");
  EXPECT_FALSE(fs::exists(project / ".claude/skills/review/guide.md"));
}

TEST_F(BundleImport, PassesOnTheDestinationsRefusals) {
  EXPECT_EQ(error_of(import("claude", "team")), "Choose project or user scope");
  EXPECT_EQ(error_of(import("gemini", "project")), "Unknown provider");
  fs::create_directories(project / ".claude");
  fs::create_symlink(dir.path(), project / ".claude/skills");
  EXPECT_EQ(error_of(import("claude", "project")), "Linked instruction paths cannot be changed");
  EXPECT_FALSE(fs::exists(dir.path() / "review"));
}

// The file-size limit makes the third file's write fail: the skill folder
// with the two files already written goes.
TEST_F(BundleImport, AFailedCopyRemovesTheNewSkillFolder) {
  write_file(bundle / "scripts/run.sh", std::string(64 * 1024, 'x'), 0755);
  struct rlimit before {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
  Result<BundleReview> review = review_import(bundle);
  ASSERT_TRUE(review);
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = before;
  small.rlim_cur = 4096;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  Result<std::string> imported = import_bundle(project, home, bundle, "claude", "project", review->fingerprint);
  setrlimit(RLIMIT_FSIZE, &before);
  std::signal(SIGXFSZ, old_handler);
  EXPECT_EQ(error_of(imported), "File too large");
  EXPECT_TRUE(fs::is_directory(project / ".claude/skills"));
  EXPECT_FALSE(fs::exists(project / ".claude/skills/review"));
}

}  // namespace
}  // namespace corvandel::catalog
