#include "sidecar/join_tokens.h"

#include <fcntl.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/util/digest.h"
#include "core/base/util/fd.h"
#include "core/base/util/json.h"
#include "core/base/util/json_read.h"
#include "core/base/util/paths.h"
#include "core/base/util/private_write.h"
#include "core/base/util/time.h"
#include "sidecar/secrets.h"

namespace corvandel::sidecar {

namespace {

constexpr std::string_view kPrefix = "cvjt_";
constexpr std::size_t kMinSecretChars = 8;
constexpr std::size_t kMaxSecretChars = 256;
constexpr std::size_t kSecretBytes = 32;

struct StoredToken {
  std::string sha256;  // hexadecimal digest of the whole token
  std::string project_id;
  std::string expires_at;
};

util::UtcTime now() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()); }

bool unexpired(const StoredToken& stored, util::UtcTime at) {
  auto expires = util::parse_rfc3339(stored.expires_at);
  return expires && *expires > at;
}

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

std::string render_store(const std::vector<StoredToken>& tokens) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const StoredToken& stored : tokens) {
    list.push_back({{"sha256", stored.sha256}, {"project_id", stored.project_id}, {"expires_at", stored.expires_at}});
  }
  return util::to_compact(nlohmann::ordered_json{{"tokens", std::move(list)}});
}

Result<std::vector<StoredToken>> load(const std::filesystem::path& file) {
  auto fd = util::open_fd(file.c_str(), O_RDONLY | O_NOFOLLOW);
  if (!fd) {
    const IoError* io = fd.error().io_error();
    if (io != nullptr && io->os_code == ENOENT) return std::vector<StoredToken>();
    return fail(std::move(fd).error().context("cannot read the join tokens in " + util::path_text(file)));
  }
  std::string text = TRY_CONTEXT(util::read_all(fd->get()), "cannot read the join tokens in " + util::path_text(file));
  return with_context(parse_store(text), "the join tokens in " + util::path_text(file) +
                                             " cannot be parsed and were left as they are");
}

bool is_token_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

bool same_hex_digest(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

bool is_join_token_form(std::string_view token) {
  if (!token.starts_with(kPrefix)) return false;
  std::string_view secret = token.substr(kPrefix.size());
  return secret.size() >= kMinSecretChars && secret.size() <= kMaxSecretChars &&
         std::all_of(secret.begin(), secret.end(), is_token_char);
}

Result<IssuedToken> JoinTokens::issue(std::string_view project_id) {
  std::lock_guard lock(mutex_);
  util::UtcTime at = now();
  std::vector<StoredToken> tokens = TRY(load(file_));
  std::erase_if(tokens, [&](const StoredToken& stored) { return !unexpired(stored, at); });
  IssuedToken issued;
  issued.token = TRY(random_token(kPrefix, kSecretBytes));
  issued.project_id = std::string(project_id);
  issued.expires_at = util::format_rfc3339(std::chrono::floor<std::chrono::seconds>(at) + kJoinTokenLifetime,
                                           util::FractionDigits::None);
  tokens.push_back(StoredToken{util::sha256_hex(issued.token), issued.project_id, issued.expires_at});
  TRY(util::write_nofollow_atomic(file_, render_store(tokens)));
  return issued;
}

Result<std::optional<std::string>> JoinTokens::project_of(std::string_view token) {
  if (!is_join_token_form(token)) return std::optional<std::string>();
  std::string digest = util::sha256_hex(token);
  std::lock_guard lock(mutex_);
  std::vector<StoredToken> tokens = TRY(load(file_));
  util::UtcTime at = now();
  std::optional<std::string> project;
  for (const StoredToken& stored : tokens) {
    if (same_hex_digest(stored.sha256, digest) && unexpired(stored, at)) project = stored.project_id;
  }
  return project;
}

}  // namespace corvandel::sidecar
