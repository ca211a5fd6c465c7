/*
 * Issues join tokens bound to a project and checks presented ones against a JSON file that holds
 * only digests. Both calls take the mutex and first compare the file's stamp with that of the copy
 * in memory, so a store changed by another process is read again before it is used. Issuing edits
 * a copy of the list, writes the file and only then replaces what memory holds. Checking hashes
 * the presented token and looks the digest up. Expired entries are refused when checked but leave
 * the file only when a token is next issued.
 */
#include "sidecar/join_tokens.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/util/digest.h"
#include "core/base/util/file_stamp.h"
#include "core/base/util/json.h"
#include "core/base/util/json_read.h"
#include "core/base/util/paths.h"
#include "core/base/util/private_write.h"
#include "core/base/util/read_file.h"
#include "core/base/util/set_aside.h"
#include "core/base/util/time.h"
#include "sidecar/secrets.h"

namespace corvandel::sidecar {

namespace {

constexpr std::string_view kJoinTokenPrefix = "cvjt_";
constexpr std::size_t kMinSecretChars = 8;
constexpr std::size_t kMaxSecretChars = 256;
// 32 bytes are 256 bits, which at 6 bits a character make 43 characters of unpadded base64url,
// well inside the 8 to 256 that is_join_token_form accepts.
constexpr std::size_t kSecretBytes = 32;

struct StoredToken {
  std::string sha256;  // hexadecimal digest of the whole token
  std::string project_id;
  std::string expires_at;
};

util::UtcTime now() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()); }

// An expiry that cannot be parsed counts as expired, and a token is already dead at the exact
// instant it names.
bool unexpired(const StoredToken& stored, util::UtcTime at) {
  auto expires = util::parse_rfc3339(stored.expires_at);
  return expires && *expires > at;
}

// Must name the same fields as render_store: unknown ones are denied, so a field added to the
// writer alone would make the store unreadable here.
Result<StoredToken> read_stored(const nlohmann::json& value) {
  auto reader = TRY(util::ObjectReader::open(value, "a join token"));
  StoredToken stored;
  stored.sha256 = TRY(reader.required<std::string>("sha256"));
  stored.project_id = TRY(reader.required<std::string>("project_id"));
  stored.expires_at = TRY(reader.required<std::string>("expires_at"));
  TRY(reader.finish_deny_unknown());
  return stored;
}

Result<std::vector<StoredToken>> parse_store(std::string_view text) {
  nlohmann::json document = TRY(util::parse_strict(text));
  auto reader = TRY(util::ObjectReader::open(document, "the join-token store"));
  auto tokens = TRY(reader.required("tokens", util::array_of(read_stored)));
  TRY(reader.finish_deny_unknown());
  return tokens;
}

// Keeps the order of the list, oldest first, which make_room_for_token relies on after the file is
// read back.
std::string render_store(const std::vector<StoredToken>& tokens) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const StoredToken& stored : tokens) {
    list.push_back({{"sha256", stored.sha256}, {"project_id", stored.project_id}, {"expires_at", stored.expires_at}});
  }
  return util::to_compact(nlohmann::ordered_json{{"tokens", std::move(list)}});
}

// The store's bytes and which file they were read from; none when there
// is no store.
struct StoreFile {
  std::string text;
  // Lets set_aside tell whether the file now at the path is still the one whose text failed to
  // parse.
  util::FileIdentity identity;
};

Result<std::optional<StoreFile>> read_store_file(const std::filesystem::path& file) {
  auto read = TRY(util::read_file(file, util::kStoreFileLimit, util::Links::Refuse));
  if (!read) return std::optional<StoreFile>();
  return std::optional<StoreFile>(StoreFile{std::move(read->bytes), util::identity_of(read->status)});
}

// A store that does not parse is set aside, and the tokens start again:
// the ones it held cannot be checked anyway. When another engine set it
// aside first, its new store is read.
Result<std::vector<StoredToken>> load(const std::filesystem::path& file, bool again = true) {
  // A failure to read returns here and leaves the file where it is; only text that was read and
  // does not parse leads to setting aside.
  std::optional<StoreFile> read = TRY(read_store_file(file));
  if (!read) return std::vector<StoredToken>();
  Result<std::vector<StoredToken>> tokens = parse_store(read->text);
  if (tokens) return tokens;
  auto aside = util::set_aside(file, read->identity, tokens.error().full_message());
  if (!aside) {
    return fail(std::move(aside).error().context("cannot set the join tokens in " + util::path_text(file) + " aside"));
  }
  if (*aside) {
    util::notice(util::set_aside_notice(**aside, "join tokens issued before are no longer accepted"));
    return std::vector<StoredToken>();
  }
  // The file was no longer the one read. It is loaded once more with again false, so a second such
  // change ends in an empty list instead of further recursion.
  return again ? load(file, false) : std::vector<StoredToken>();
}

bool is_token_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// A missing store has no stamp.
Result<std::optional<util::FileStamp>> stamp_of(const std::filesystem::path& file) {
  // lstat looks at a link itself rather than its target, in keeping with the read, which refuses
  // links.
  struct stat status {};
  if (::lstat(file.c_str(), &status) != 0) {
    // Only a missing file counts as no store; any other failure is reported, so that a store that
    // cannot be looked at is not mistaken for an empty one.
    if (errno == ENOENT) return std::optional<util::FileStamp>();
    return fail(Error::last_os().context("cannot look at the join tokens in " + util::path_text(file)));
  }
  return util::FileStamp::of(status);
}

// Drops the oldest of the project's tokens until one more fits.
void make_room_for_token(std::vector<StoredToken>& tokens, std::string_view project_id) {
  auto of_project = [&](const StoredToken& stored) { return stored.project_id == project_id; };
  // Expired tokens must be gone before this count. With 32 live tokens one is erased, leaving 31,
  // and the new one makes 32 again. The count also ensures that find_if finds a token on each
  // pass.
  auto live = static_cast<std::size_t>(std::count_if(tokens.begin(), tokens.end(), of_project));
  for (; live >= JoinTokens::kMaxLivePerProject; --live) {
    tokens.erase(std::find_if(tokens.begin(), tokens.end(), of_project));  // issued first, listed first
  }
}

}  // namespace

// The store as last read, and what reading it gave.
struct JoinTokens::Loaded {
  // What the store was read from: a store replaced or rewritten since has
  // another.
  std::optional<util::FileStamp> stamp;
  // Kept with the stamp, so the same failure is returned without another read until the file's
  // stamp changes.
  std::optional<Error> damage;
  std::vector<StoredToken> tokens;  // in the file's order
  // Maps a digest to its position in tokens. Positions shift when the list changes, so the list is
  // replaced through hold, which rebuilds the map.
  std::unordered_map<std::string, std::size_t> by_digest;

  void hold(std::vector<StoredToken> read) {
    tokens = std::move(read);
    by_digest.clear();
    for (std::size_t i = 0; i < tokens.size(); ++i) by_digest[tokens[i].sha256] = i;
  }
};

JoinTokens::JoinTokens(std::filesystem::path file) : file_(std::move(file)) {}
// Defined here because destroying the unique_ptr needs the complete Loaded, which the header only
// declares.
JoinTokens::~JoinTokens() = default;

// The caller holds mutex_. The stamp is taken before the file is read: if the file changes in
// between, the older stamp no longer matches and the next call reads again. Taken afterwards, it
// could vouch for tokens that are already out of date.
Result<void> JoinTokens::refresh_locked() {
  std::optional<util::FileStamp> stamp = TRY(stamp_of(file_));
  if (!loaded_ || loaded_->stamp != stamp) {
    auto fresh = std::make_unique<Loaded>();
    fresh->stamp = stamp;
    if (auto tokens = load(file_)) {
      fresh->hold(std::move(*tokens));
    } else {
      fresh->damage = std::move(tokens).error();
    }
    loaded_ = std::move(fresh);
  }
  if (loaded_->damage) return fail(*loaded_->damage);
  return {};
}

bool is_join_token_form(std::string_view token) {
  if (!token.starts_with(kJoinTokenPrefix)) return false;
  std::string_view secret = token.substr(kJoinTokenPrefix.size());
  return secret.size() >= kMinSecretChars && secret.size() <= kMaxSecretChars &&
         std::all_of(secret.begin(), secret.end(), is_token_char);
}

Result<IssuedToken> JoinTokens::issue(std::string_view project_id) {
  std::lock_guard lock(mutex_);
  TRY(refresh_locked());
  util::UtcTime at = now();
  // Works on a copy, so that a failure to draw the token or to write the file leaves the tokens in
  // memory as they were.
  std::vector<StoredToken> tokens = loaded_->tokens;
  std::erase_if(tokens, [&](const StoredToken& stored) { return !unexpired(stored, at); });
  make_room_for_token(tokens, project_id);
  IssuedToken issued;
  issued.token = TRY(random_token(kJoinTokenPrefix, kSecretBytes));
  issued.project_id = std::string(project_id);
  // Cut to whole seconds because the text carries no fraction: a token issued at 10:00:00.7
  // expires at 10:00:00 the next day, slightly under the full lifetime.
  issued.expires_at = util::format_rfc3339(std::chrono::floor<std::chrono::seconds>(at) + kJoinTokenLifetime,
                                           util::FractionDigits::None);
  tokens.push_back(StoredToken{util::sha256_hex(issued.token), issued.project_id, issued.expires_at});
  TRY(util::write_nofollow_atomic(file_, render_store(tokens)));
  loaded_->hold(std::move(tokens));
  // Unknown, the next look reads the file again: the same tokens.
  loaded_->stamp = stamp_of(file_).value_or(std::nullopt);
  return issued;
}

Result<std::optional<std::string>> JoinTokens::project_of(std::string_view token) {
  // Malformed input is turned away before any hashing, locking or file access, which also bounds
  // the length of what is hashed.
  if (!is_join_token_form(token)) return std::optional<std::string>();
  std::string digest = util::sha256_hex(token);
  std::lock_guard lock(mutex_);
  TRY(refresh_locked());
  auto found = loaded_->by_digest.find(digest);
  if (found == loaded_->by_digest.end()) return std::optional<std::string>();
  const StoredToken& stored = loaded_->tokens[found->second];
  if (!unexpired(stored, now())) return std::optional<std::string>();
  return std::optional<std::string>(stored.project_id);
}

}  // namespace corvandel::sidecar
