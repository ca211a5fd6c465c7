/*
 * Asks the configured release feeds for a newer build, remembers the one offered, and later
 * downloads exactly that one, verifies it and leaves it in the download folder. check() has to
 * come before download_and_install(): the second takes the address and signature from what the
 * first stored, not from its caller. The mutex guards only that remembered offer; feed requests
 * and downloads run without it. Each layer adds context to an error, and the two public methods
 * flatten it to one text on the way out.
 */
#include "src/updater/updater.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <utility>

#include "core/base/util/fd.h"
#include "core/base/util/private_write.h"
#include "src/updater/feed.h"
#include "src/updater/fetch.h"
#include "src/updater/minisign.h"

namespace corvandel::updater {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kFeedLimit = 1024 * 1024;
// The same bound goes to the download and to the verification, so a change must reach both. The
// first factor is 64 bits wide, which makes the whole product 64-bit: 1,073,741,824.
constexpr std::uint64_t kUpdateLimit = std::uint64_t{1024} * 1024 * 1024;
constexpr std::size_t kMaxFileName = 128;

// What a check found, kept for the download that follows it.
struct FoundUpdate {
  shell::UpdateInfo info;
  std::string url;
  Signature signature;
};

// Since '/' is not allowed and "." and ".." begin with a dot, an accepted name cannot lead out of
// the download folder: "app-1.2.0.tar.gz" passes, "../app" fails.
bool is_safe_file_name(std::string_view name) {
  auto allowed = [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-' ||
           c == '_' || c == '+';
  };
  // The empty test comes first because name[0] may not be read on an empty view.
  return !name.empty() && name.size() <= kMaxFileName && name[0] != '.' &&
         std::all_of(name.begin(), name.end(), allowed);
}

// The address's own file name when it is a plain one; the feed is outside
// input, so anything else gets a name of ours.
std::string saved_name(const FoundUpdate& update) {
  std::string name = file_name_of(update.url);
  if (is_safe_file_name(name)) return name;
  // This version is the text ask_feed printed from the feed's parsed version, not a string handed
  // in by the page.
  return "corvandel-desktop-" + update.info.version + "-" + std::string(current_platform());
}

// Removes the partial file unless the download was kept.
class PartialFile {
 public:
  explicit PartialFile(fs::path path) : path_(std::move(path)) {}
  ~PartialFile() {
    // Runs on each early return of download_verified. When the file was never created, unlink
    // simply fails, and its result is ignored.
    if (!kept_) ::unlink(path_.c_str());
  }
  // Two owners of one path would each unlink it, so a copy going out of scope could remove a file
  // still being written.
  PartialFile(const PartialFile&) = delete;
  PartialFile& operator=(const PartialFile&) = delete;
  const fs::path& path() const { return path_; }
  void keep() { kept_ = true; }

 private:
  fs::path path_;
  bool kept_ = false;
};

// The one message a page shows: every layer of the error in one text.
Error flattened(const Error& error) { return Error::msg(error.full_message()); }

class ReleaseUpdater final : public shell::Updater {
 public:
  ReleaseUpdater(assets::UpdaterSettings settings, Options options)
      : settings_(std::move(settings)), options_(std::move(options)) {
    // One policy rules the feed request, the address check and the download alike.
    policy_.allow_loopback_http = options_.allow_loopback_http;
  }

  // Drops the earlier offer whatever the outcome, so after a failed check there is nothing to
  // download until another one succeeds.
  Result<std::optional<shell::UpdateInfo>> check() override {
    // Asked before the lock is taken, so a slow feed does not hold up update_found.
    auto found = find_update();
    std::lock_guard lock(mutex_);
    found_.reset();
    if (!found) return fail(flattened(found.error()));
    found_ = std::move(*found);
    if (!found_) return std::optional<shell::UpdateInfo>();
    return std::optional<shell::UpdateInfo>(found_->info);
  }

  Result<void> download_and_install(const shell::UpdateInfo& update, const Progress& progress) override {
    auto saved = download_verified(update, progress);
    if (!saved) return fail(flattened(saved.error()));
    // Reached only when the file is verified and under its final name; this failure is how a
    // download that worked is reported.
    return fail("Version " + update.version +
                " was downloaded and its signature verified, but this build can't install updates itself; "
                "the update is saved at " +
                saved->string() + ".");
  }

 private:
  // Every update must verify with the configured key: there is no way to
  // accept an unsigned one, so requireSignedVersion always holds.
  Result<PublicKey> trusted_key() const {
    if (settings_.pubkey.empty()) return fail("no update signing key is configured");
    return TRY_CONTEXT(parse_encoded_public_key(settings_.pubkey), "the configured update signing key is unusable");
  }

  // Tries the endpoints in order and stops at the first that answers, even if the answer is that
  // nothing is newer. If the first feed cannot be read and the second has no newer version, the
  // result is an empty optional and the first error is dropped.
  Result<std::optional<FoundUpdate>> find_update() const {
    PublicKey key = TRY(trusted_key());
    Version current = TRY(Version::parse(options_.current_version));
    // Needed before the loop: the last line dereferences last_error, which is set only if at least
    // one endpoint was tried.
    if (settings_.endpoints.empty()) return fail("no release feed is configured");
    std::optional<Error> last_error;
    for (const std::string& endpoint : settings_.endpoints) {
      auto found = ask_feed(endpoint, key, current);
      if (found) return found;
      last_error = std::move(found).error();
    }
    return fail(std::move(*last_error));
  }

  Result<std::optional<FoundUpdate>> ask_feed(const std::string& endpoint, const PublicKey& key,
                                              const Version& current) const {
    std::string text = TRY_CONTEXT(fetch_text(endpoint, kFeedLimit, policy_), "the release feed could not be read");
    Feed feed = TRY_CONTEXT(parse_feed(text, current_platform()), "the release feed is malformed");
    // Ends before the build is looked at, so a feed without a build for this platform is an error
    // only when its version is newer. Going from 1.4.0+1 to 1.4.0+2 is no update, as build
    // metadata does not count.
    if (compare(feed.version, current) <= 0) return std::optional<FoundUpdate>();
    std::string version = feed.version.text();
    if (!feed.build) return fail("the release feed has no update for " + std::string(current_platform()));
    TRY_CONTEXT(check_address(feed.build->url, policy_),
                "the address of the update to version " + version + " is refused");
    Signature signature = TRY_CONTEXT(parse_encoded_signature(feed.build->signature),
                                      "the signature of the update to version " + version + " is malformed");
    // Only the key id can be compared here, as there is no file yet; verify_file checks the
    // content after the download.
    TRY_CONTEXT(check_key_id(key, signature), "the update to version " + version + " is refused");
    FoundUpdate found{{version, feed.pub_date, feed.notes}, feed.build->url, std::move(signature)};
    return std::optional<FoundUpdate>(std::move(found));
  }

  // Returns a copy, so a check() running meanwhile can replace found_ without touching the
  // download. If the page asks for 1.4.0 after a later check found 1.5.0, the request fails.
  Result<FoundUpdate> update_found(const shell::UpdateInfo& update) const {
    std::lock_guard lock(mutex_);
    if (found_ && found_->info.version == update.version) return *found_;
    return fail("No update to version " + update.version + " has been found; check for updates first.");
  }

  Result<fs::path> download_verified(const shell::UpdateInfo& update, const Progress& progress) {
    PublicKey key = TRY(trusted_key());
    FoundUpdate found = TRY(update_found(update));
    std::string refused = "The update to version " + found.info.version + " was refused";
    TRY_CONTEXT(util::make_private_folder(options_.download_folder), "The update could not be saved");
    fs::path target = options_.download_folder / saved_name(found);
    PartialFile partial(util::temporary_sibling(target));
    // O_EXCL refuses a name that already exists and O_NOFOLLOW a symbolic link. Reading is needed
    // besides writing because verify_file works on this same descriptor.
    util::UniqueFd fd = TRY_CONTEXT(util::open_fd(partial.path().c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0600),
                                    "The update could not be saved");
    TRY_CONTEXT(fetch_to_file(found.url, fd.get(), kUpdateLimit, progress, policy_),
                "The update to version " + found.info.version + " could not be downloaded");
    TRY_CONTEXT(verify_file(key, found.signature, fd.get(), kUpdateLimit), refused);
    // The flush comes first, so the final name does not appear before the content is on disk. The
    // rename replaces an earlier download of the same name. As || stops at the first failure,
    // last_os() reports the call that failed.
    if (::fsync(fd.get()) != 0 || ::rename(partial.path().c_str(), target.c_str()) != 0) {
      return fail(Error::last_os().context("The update could not be saved"));
    }
    // After the rename the temporary name is free again; this keeps the destructor from unlinking
    // it.
    partial.keep();
    return target;
  }

  const assets::UpdaterSettings settings_;
  const Options options_;
  TransferPolicy policy_;
  // Mutable because update_found is const and still has to lock it.
  mutable std::mutex mutex_;
  // The update the last check offered, if any.
  std::optional<FoundUpdate> found_;
};

}  // namespace

std::shared_ptr<shell::Updater> make_updater(assets::UpdaterSettings settings, Options options) {
  return std::make_shared<ReleaseUpdater>(std::move(settings), std::move(options));
}

}  // namespace corvandel::updater
