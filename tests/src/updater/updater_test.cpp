/*
 * Runs the updater against a loopback server that offers a release feed and the file it names. A
 * test publishes a feed, lets a new updater check it and then asks for the download, comparing the
 * messages, the files left on disk and sometimes the number of requests. The check comes before
 * the download because an updater installs only a version that its own check has found. The last
 * tests look at the built-in settings and at the check as the page calls it.
 */
#include "src/updater/updater.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "src/updater/feed.h"
#include "src/updater/minisign.h"
#include "tests/src/entry/desktop_fixture.h"
#include "tests/src/updater/loopback_server.h"
#include "tests/src/updater/signing.h"
#include "tests/support/test_support.h"

namespace corvandel::updater {
namespace {

namespace fs = std::filesystem;
using testing::LoopbackServer;
using testing::TestKey;

const std::array<std::uint8_t, 8> kUpdaterKeyId = {0xEF, 0xCD, 0xAB, 0x89, 0x67, 0x45, 0x23, 0x01};
const std::string kFeedPath = "/releases/desktop/latest.json";
const std::string kArtifactPath = "/downloads/corvandel-desktop.tar.gz";

// Keeps only the nine permission bits. If stat fails the zeroed struct gives 0, which matches none
// of the expected modes.
unsigned mode_of(const fs::path& path) {
  struct stat info {};
  ::stat(path.c_str(), &info);
  return info.st_mode & 0777;
}

// With the error code a missing folder gives an empty list and no exception, so tests can ask
// about a download folder that was never made.
std::vector<std::string> files_in(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) names.push_back(entry.path().filename().string());
  return names;
}

// A release feed and its update on a loopback server, an updater of the
// running version "0.10.2" trusting `key`.
class UpdaterTest : public ::testing::Test {
 protected:
  // 100,013 bytes: the filler and the 13 characters at its end.
  UpdaterTest() : artifact_(std::string(100000, 'u') + "the new build") {}

  // The darwin entry carries an address under a reserved name and a signature that is none. On
  // another platform the check must pass over them and judge only its own entry.
  nlohmann::json feed(const std::string& version, const TestKey::SignatureParts& parts) const {
    return {{"version", version},
            {"notes", "Faster start."},
            {"pub_date", "2026-01-01T00:00:00Z"},
            {"platforms",
             {{"darwin-aarch64", {{"url", "https://example.invalid/mac.tar.gz"}, {"signature", "x"}}},
              {std::string(current_platform()),
               {{"url", server_.url(kArtifactPath)}, {"signature", testing::encoded_signature(parts)}}}}}};
  }

  // Serves a feed offering `version` whose signature is `parts`, and the
  // update's bytes `served`.
  void publish(const std::string& version, const TestKey::SignatureParts& parts, const std::string& served) {
    server_.serve(kFeedPath, feed(version, parts).dump());
    server_.serve(kArtifactPath, served);
  }
  // The matching case: the bytes served are the bytes that were signed.
  void publish(const std::string& version = "0.11.0") { publish(version, key_.sign(artifact_), artifact_); }

  // An empty pubkey or endpoint stands for the working default, so an updater without a key cannot
  // be had from here. Each call makes a new updater, which has found no update yet.
  std::shared_ptr<shell::Updater> updater(std::string pubkey = "", bool loopback_http = true,
                                          std::string endpoint = "") const {
    assets::UpdaterSettings settings;
    settings.endpoints = {endpoint.empty() ? server_.url(kFeedPath) : endpoint};
    settings.pubkey = pubkey.empty() ? key_.encoded_public_key() : pubkey;
    return make_updater(
        settings,
        Options{.current_version = "0.10.2", .download_folder = downloads(), .allow_loopback_http = loopback_http});
  }

  // Neither "data" nor "updates" is created by the fixture; a download has to make them.
  fs::path downloads() const { return temp_.path() / "data" / "updates"; }

  // Returns the refusal's message. An offer instead is recorded as a failure and gives an empty
  // string, so the caller's comparison fails as well and the test goes on.
  static std::string check_error(shell::Updater& updater) {
    auto found = updater.check();
    EXPECT_FALSE(found) << "an update was offered";
    return found ? "" : found.error().message();
  }

  // Passes only the version, with the other fields empty: the updater has to take the address and
  // the signature from what its check found.
  static std::string install_error(shell::Updater& updater, const std::string& version) {
    auto installed = updater.download_and_install({version, "", ""}, nullptr);
    EXPECT_FALSE(installed);
    return installed ? "" : installed.error().message();
  }

  corvandel::testing::TempDir temp_;
  LoopbackServer server_;
  TestKey key_{kUpdaterKeyId};
  std::string artifact_;
};

TEST_F(UpdaterTest, NewerSignedReleaseIsOfferedDownloadedAndVerified) {
  publish();
  // The `this->` is needed because the new variable hides the method's name within its own
  // initializer.
  auto updater = this->updater();
  auto found = updater->check();
  ASSERT_TRUE(found) << found.error().full_message();
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->version, "0.11.0");
  EXPECT_EQ((*found)->date, "2026-01-01T00:00:00Z");
  EXPECT_EQ((*found)->notes, "Faster start.");

  std::uint64_t last_received = 0;
  std::optional<std::uint64_t> last_total;
  auto installed =
      updater->download_and_install(**found, [&](std::uint64_t received, std::optional<std::uint64_t> total) {
        EXPECT_GE(received, last_received);
        last_received = received;
        last_total = total;
      });
  fs::path saved = downloads() / "corvandel-desktop.tar.gz";
  // Even a download that verifies ends in an error here, as its message tells the user where the
  // file is. Success has to be read from that text and from the saved file.
  ASSERT_FALSE(installed) << "this build never replaces itself";
  EXPECT_EQ(installed.error().message(),
            "Version 0.11.0 was downloaded and its signature verified, but this build can't install updates itself; "
            "the update is saved at " +
                saved.string() + ".");
  EXPECT_EQ(corvandel::testing::read_file(saved), artifact_);
  // A single name in the folder shows that no partial or temporary file stays behind.
  EXPECT_EQ(files_in(downloads()), std::vector<std::string>{"corvandel-desktop.tar.gz"});
  // Only the owner may read or replace the saved update, or list the folder it is in.
  EXPECT_EQ(mode_of(saved), 0600u);
  EXPECT_EQ(mode_of(downloads()), 0700u);
  EXPECT_EQ(last_received, artifact_.size());
  EXPECT_EQ(last_total, artifact_.size());
}

TEST_F(UpdaterTest, AcceptsAVersionWithLeadingVAndALegacySignature) {
  // The "v" is dropped before the version is compared and shown. A pre-release of 0.10.3 still
  // ranks above the running 0.10.2, and "Ed" makes the signature cover the file's bytes and not
  // their digest.
  publish("v0.10.3-rc.1", key_.sign(artifact_, "Ed"), artifact_);
  auto updater = this->updater();
  auto found = updater->check();
  ASSERT_TRUE(found && found->has_value());
  EXPECT_EQ((*found)->version, "0.10.3-rc.1");
  EXPECT_TRUE(install_error(*updater, "0.10.3-rc.1")
                  .starts_with("Version 0.10.3-rc.1 was downloaded and its signature verified"));
}

TEST_F(UpdaterTest, RefusesUpdatesWhoseSignatureDoesNotHold) {
  TestKey stranger(kUpdaterKeyId);
  struct Case {
    const char* name;
    std::function<void(TestKey::SignatureParts&, std::string&)> change;
    std::string reason;
  };
  // All of these pass the check, as the signature is well formed and names the trusted id. The
  // fault shows only once the file has been downloaded.
  const std::vector<Case> cases = {
      {"bad signature", [](auto& parts, auto&) { parts.signature[3] ^= 0x10; },
       "its signature does not match the downloaded file"},
      {"signed by another key with the same id", [&](auto& parts, auto&) { parts = stranger.sign(artifact_); },
       "its signature does not match the downloaded file"},
      {"tampered file", [](auto&, auto& served) { served[500] = 'X'; },
       "its signature does not match the downloaded file"},
      {"trusted comment altered", [](auto& parts, auto&) { parts.trusted_comment = "timestamp:1\tfile:other"; },
       "the trusted comment of its signature has been altered"},
  };
  for (const Case& c : cases) {
    // Signed and copied anew in each round, so that one case's change does not reach the next.
    TestKey::SignatureParts parts = key_.sign(artifact_);
    std::string served = artifact_;
    c.change(parts, served);
    publish("0.11.0", parts, served);
    auto updater = this->updater();
    ASSERT_TRUE(updater->check()) << c.name;
    EXPECT_EQ(install_error(*updater, "0.11.0"), "The update to version 0.11.0 was refused: " + c.reason) << c.name;
    // Looked at after every case, because a file left by one of them would still be there in the
    // next.
    EXPECT_TRUE(files_in(downloads()).empty()) << c.name << ": nothing unverified is kept";
  }
}

TEST_F(UpdaterTest, RefusesAtCheckWhatCannotBeInstalled) {
  TestKey::SignatureParts foreign = key_.sign(artifact_);
  // Only the id is replaced; the signature itself would hold. The check can therefore refuse by
  // the id alone, before anything is downloaded.
  foreign.key_id = {1, 2, 3, 4, 5, 6, 7, 8};
  auto plain_address = feed("0.11.0", key_.sign(artifact_));
  plain_address["platforms"][std::string(current_platform())]["url"] = "http://example.com/update.tar.gz";
  auto other_platform_only = feed("0.11.0", key_.sign(artifact_));
  other_platform_only["platforms"].erase(std::string(current_platform()));
  auto bad_signature_text = feed("0.11.0", key_.sign(artifact_));
  bad_signature_text["platforms"][std::string(current_platform())]["signature"] = "not base64";

  // Each feed is well formed but has one reason why its update could not be installed, and the
  // user learns it at the check and not after a download.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {feed("0.11.0", foreign).dump(),
       "the update to version 0.11.0 is refused: it is signed with key 0807060504030201, but this build trusts "
       "only key 0123456789ABCDEF"},
      {plain_address.dump(),
       "the address of the update to version 0.11.0 is refused: \"http://example.com/update.tar.gz\" does not use "
       "https"},
      {other_platform_only.dump(), "the release feed has no update for " + std::string(current_platform())},
      {bad_signature_text.dump(), "the signature of the update to version 0.11.0 is malformed: it is not valid base64"},
  };
  for (const auto& [document, error] : cases) {
    server_.serve(kFeedPath, document);
    auto updater = this->updater();
    EXPECT_EQ(check_error(*updater), error);
    // A refused update is not remembered, so asking for it by its version gets the same answer as
    // if no check had been made.
    EXPECT_EQ(install_error(*updater, "0.11.0"),
              "No update to version 0.11.0 has been found; check for updates first.");
  }
}

TEST_F(UpdaterTest, MalformedFeedsAreRefused) {
  // The second string is only looked for within the message, after the common beginning. The
  // repeated `version` is refused although JSON parsers commonly keep just one of the two, and in
  // the last case an entry without a signature makes the feed malformed.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"not json", "syntax error"},
      {"[]", "invalid type: sequence, expected a release feed"},
      {R"({"platforms": {}})", "missing field `version`"},
      {R"({"version": "0.11", "platforms": {}})", "field `version`: \"0.11\" is not a semantic version"},
      {R"({"version": 11, "platforms": {}})", "field `version`: invalid type"},
      {R"({"version": "0.11.0"})", "missing field `platforms`"},
      {R"({"version": "0.11.0", "platforms": []})", "field `platforms`: invalid type: sequence, expected a map"},
      {R"({"version": "0.11.0", "version": "0.12.0", "platforms": {}})", "duplicate field `version`"},
      {R"({"version": "0.11.0", "platforms": {"linux-x86_64": {"url": "https://a/b"}, )"
       R"("linux-aarch64": {"url": "https://a/b"}}})",
       "missing field `signature`"},
  };
  for (const auto& [document, error] : cases) {
    server_.serve(kFeedPath, document);
    std::string message = check_error(*updater());
    EXPECT_TRUE(message.starts_with("the release feed is malformed: ")) << message;
    EXPECT_NE(message.find(error), std::string::npos) << message;
  }
}

TEST_F(UpdaterTest, SameOrOlderReleaseIsNoUpdate) {
  // The order is that of semantic versions: 0.9.99 is older because 9 is less than 10 as a number,
  // 0.10.2-rc.1 comes before 0.10.2, and the build text after "+" does not count, which makes
  // 0.10.2+rebuild the same release.
  for (const char* version : {"0.10.2", "0.10.1", "0.9.99", "0.10.2-rc.1", "0.10.2+rebuild"}) {
    publish(version);
    auto updater = this->updater();
    auto found = updater->check();
    ASSERT_TRUE(found) << version << ": " << found.error().full_message();
    EXPECT_FALSE(found->has_value()) << version;
    // These releases are correctly signed, so the refusal rests only on the check having offered
    // nothing.
    EXPECT_EQ(install_error(*updater, version),
              "No update to version " + std::string(version) + " has been found; check for updates first.");
  }
  EXPECT_TRUE(files_in(downloads()).empty());
}

TEST_F(UpdaterTest, FeedThatCannotBeReadIsRefused) {
  // The port was bound and released just before, so a connection to it is refused at once.
  std::string unreachable = "http://127.0.0.1:" + std::to_string(testing::closed_port()) + kFeedPath;
  EXPECT_TRUE(check_error(*updater("", true, unreachable))
                  .starts_with("the release feed could not be read: Failed to connect"));

  EXPECT_EQ(check_error(*updater("", true, server_.url("/missing.json"))),
            "the release feed could not be read: the server answered HTTP 404");

  // One byte over the limit. The spaces would not parse as JSON either, but the size has to be
  // reported and not a malformed feed.
  server_.serve(kFeedPath, std::string(1024 * 1024 + 1, ' '));
  EXPECT_EQ(check_error(*updater()), "the release feed could not be read: it is larger than 1 MiB");
}

TEST_F(UpdaterTest, PlainHttpIsRefusedOutsideTheTestOverride) {
  publish();
  // The count is compared at the end: an address that is refused must not be contacted at all.
  int before = server_.requests();
  EXPECT_EQ(check_error(*updater("", false)),
            "the release feed could not be read: \"" + server_.url(kFeedPath) + "\" does not use https");
  // The override is on here and still does not help, because it covers loopback addresses and not
  // plain http to other hosts.
  EXPECT_EQ(check_error(*updater("", true, "http://example.com" + kFeedPath)),
            "the release feed could not be read: \"http://example.com" + kFeedPath + "\" does not use https");
  EXPECT_EQ(server_.requests(), before);
}

TEST_F(UpdaterTest, WithoutAUsableKeyNothingIsOfferedOrFetched) {
  publish();
  // Built by hand, since the fixture's updater() replaces an empty key with the working one.
  assets::UpdaterSettings settings;
  settings.endpoints = {server_.url(kFeedPath)};
  auto keyless = make_updater(
      settings, Options{.current_version = "0.10.2", .download_folder = downloads(), .allow_loopback_http = true});
  EXPECT_EQ(check_error(*keyless), "no update signing key is configured");
  EXPECT_EQ(install_error(*keyless, "0.11.0"), "no update signing key is configured");
  // This is valid base64, so it gets past the outer decoding and fails on what it contains.
  EXPECT_EQ(check_error(*updater(testing::base64("garbage"))),
            "the configured update signing key is unusable: it is not a minisign public key");
  // publish() only fills the server's table, so any request counted would come from an updater.
  // The key is thus examined before the feed is fetched.
  EXPECT_EQ(server_.requests(), 0);
}

// The built-in configuration: one https feed, and a key that is either a
// real minisign key or empty.
TEST(BuiltInUpdater, KeyIsEmptyOrAMinisignKey) {
  assets::UpdaterSettings settings = assets::updater_settings();
  // An empty key is a permitted setting and leaves nothing more to check.
  if (settings.pubkey.empty()) return;
  EXPECT_EQ(settings.pubkey.size(), 152u);
  EXPECT_TRUE(parse_encoded_public_key(settings.pubkey));
}

// The page's check, through the desktop's own builder, dispatcher and
// permission table: without a release key the answer is the reason the
// About page puts in its "Automatic updates aren't available for this
// build (…)." line.
TEST(BuiltInUpdater, CheckFromThePageSaysWhyUpdatesAreUnavailable) {
  // With a release key configured the check would go on to the feed, and the answer expected below
  // would not come.
  if (!assets::updater_settings().pubkey.empty()) GTEST_SKIP() << "a release key is configured";
  entry::testing::Desktop desktop;
  // start() reports a failure as a value, so nullopt means that the desktop is up.
  ASSERT_EQ(desktop.start(), std::nullopt);
  nlohmann::json answer = desktop.call("updater|check");
  EXPECT_EQ(answer["ok"], false);
  EXPECT_EQ(answer["error"], "no update signing key is configured");
  // The permission table stops this command before it gets to the updater, so the error is about
  // the permission and not about the missing key.
  answer = desktop.call("updater|download", {});
  EXPECT_EQ(answer["error"], "Command updater|download not allowed by ACL");
}

}  // namespace
}  // namespace corvandel::updater
