/*
 * Turns an event into a webhook post: the configuration decides whether it goes out, the body is
 * written once as compact JSON, signed, and piped to a curl child process. deliver drives the rest
 * in a fixed order, from loading and filtering through secret and timestamp to body, signature and
 * curl, because the signature covers the exact timestamp and bytes that are sent. An event that is
 * not wanted comes back as false, while a missing secret, a missing curl or a failed post comes
 * back as an error. The configuration is read afresh for each delivery, so an edit to the file
 * takes effect with the next event.
 */
#include "core/control/notify/notify.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>

#include <nlohmann/json.hpp>
#include "core/base/util/crypto_library.h"

#include "core/agents/runner/runner.h"
#include "core/base/child_env/child_env.h"
#include "core/base/redact/redact.h"
#include "core/base/util/env.h"
#include "core/base/util/json.h"
#include "core/base/util/json_read.h"
#include "core/base/util/paths.h"
#include "core/base/util/private_write.h"
#include "core/base/util/read_file.h"
#include "core/base/util/text.h"
#include "core/base/util/time.h"

namespace corvandel::control::notify {
namespace fs = std::filesystem;

namespace {

// Beyond curl's own --max-time: only a curl that hangs after its limit
// meets this one.
constexpr std::chrono::seconds kCurlLimit{30};
constexpr const char* kCurlMissing = "curl is required to deliver webhooks";
// Compared by text in deliver with the error the runner gives back, so the two wordings must stay
// identical.
constexpr const char* kStartFailure = "Could not start the configured executable";

// The entries of "events" are taken as they stand: a name that event_name does not produce is no
// error here, it simply matches no event in wanted. A missing list becomes an empty one, which
// lets everything through.
Result<NotifyConfig> read_config(const nlohmann::json& value) {
  auto reader = TRY(util::ObjectReader::open(value, "struct NotifyConfig"));
  NotifyConfig config;
  config.url = TRY(reader.required<std::string>("url"));
  config.secret_env = TRY(reader.required<std::string>("secretEnv"));
  config.events = TRY(reader.optional<std::vector<std::string>>("events")).value_or(std::vector<std::string>{});
  return config;
}

// With events set to ["run_finished"], RunFinished passes by name, Test passes by its kind alone,
// and LimitHit is held back.
bool wanted(const NotifyConfig& config, EventKind kind) {
  if (kind == EventKind::Test || config.events.empty()) return true;
  return std::find(config.events.begin(), config.events.end(), event_name(kind)) != config.events.end();
}

std::string hex(const std::array<std::uint8_t, 32>& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (std::uint8_t byte : bytes) {
    // The high four bits come first, so 0xa7 gives "a7"; the 32 bytes make 64 digits.
    text.push_back(kDigits[byte >> 4]);
    text.push_back(kDigits[byte & 0x0f]);
  }
  return text;
}

// An absent value becomes an explicit null, so the key stays in the body and a receiver finds the
// same set of keys for each event.
nlohmann::json optional_text(const std::optional<std::string>& text) {
  return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

std::optional<std::string> curl_on_path() {
  auto found = util::search_path_list("curl", util::env_var("PATH").value_or(""));
  if (!found) return std::nullopt;
  return found->string();
}

// The body comes from standard input ("@-") and does not appear among the arguments; of the
// secret, only the signature made with it does. --data-binary matters because plain --data strips
// line breaks from what it reads, and the signature would then no longer fit. --fail turns an HTTP
// status of 400 or above into a failing exit, and --silent with --show-error leaves just the error
// text on stderr, which deliver reports.
util::Command curl_command(const std::string& curl, const NotifyConfig& config, std::uint64_t timestamp,
                           const std::string& signature) {
  util::Command command(curl);
  command.args({"--silent", "--show-error", "--fail", "--max-time", "10", "-X", "POST", "-H",
                "Content-Type: application/json", "-H", "X-Webhook-Timestamp: " + std::to_string(timestamp), "-H",
                "X-Webhook-Signature-V2: " + signature, "--data-binary", "@-", "--proto", "=http,https", "--url",
                config.url});
  child_env::restrict(command, {});
  return command;
}

// The file holds the webhook's address, a token in it included: the
// user's alone, whatever mode it was written with. Another user's file,
// or anything but a regular file, is left as it is.
void keep_private(const fs::path& file) {
  // lstat looks at a symbolic link itself, which then fails the regular-file test. A mode of 0644
  // has group and other bits (044), so it is cut to the owner's part, 0600; a file already at 0600
  // is left untouched. A failed change is ignored and loading goes on.
  struct stat status {};
  if (::lstat(file.c_str(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != ::geteuid() ||
      (status.st_mode & 077) == 0) {
    return;
  }
  (void)util::set_mode_nofollow(file, status.st_mode & 0700);
}

}  // namespace

// These names appear in the body's "event" and are matched against the user's "events" list, so
// renaming one silently stops deliveries for configurations that use the old name. The return
// after the switch serves only values outside the enumeration.
std::string_view event_name(EventKind kind) {
  switch (kind) {
    case EventKind::RunFinished: return "run_finished";
    case EventKind::PermissionNeeded: return "permission_needed";
    case EventKind::LimitHit: return "limit_hit";
    case EventKind::Test: return "test";
  }
  return "test";
}

std::optional<EventKind> event_from_name(std::string_view name) {
  // A new kind must be added to this list by hand; unlike the switch in event_name, nothing makes
  // the compiler warn when it is left out.
  for (EventKind kind : {EventKind::RunFinished, EventKind::PermissionNeeded, EventKind::LimitHit, EventKind::Test}) {
    if (event_name(kind) == name) return kind;
  }
  return std::nullopt;
}

fs::path path() { return util::corvandel_home() / "notify.json"; }

// The three outcomes stay apart: no file is an empty optional, a file that cannot be read passes
// its error on unchanged, and bad content gets the "not valid" message. Permissions are tightened
// before the content is read.
Result<std::optional<NotifyConfig>> load_at(const fs::path& file) {
  keep_private(file);
  auto read = TRY(util::read_file(file, util::kSmallFileLimit));
  if (!read) return std::optional<NotifyConfig>();
  const std::string& text = read->bytes;
  auto parsed = util::parse_strict(text);
  // Broken JSON and JSON of the wrong shape are folded into one result, so both are reported with
  // the same prefix below.
  auto config = parsed ? read_config(*parsed) : Result<NotifyConfig>(fail(std::move(parsed).error()));
  // The user wrote the file: it stays as it is, and the one line shown
  // says which file and what is wrong with it.
  if (!config) {
    return fail(Error::msg("notify.json is not valid (" + util::path_text(file) + "): " + config.error().full_message()));
  }
  return std::optional<NotifyConfig>(std::move(*config));
}

Result<std::optional<NotifyConfig>> load() { return load_at(path()); }

// Masking happens before "message" is put together, so the joined text contains only the masked
// title and summary. The keys are kept sorted by nlohmann::json, so their order in the sent text
// does not depend on the order written here.
nlohmann::json body(const Event& event) {
  const std::string title = redact::redact(event.title);
  const std::string summary = redact::redact(event.summary);
  return nlohmann::json{{"agent", optional_text(event.agent)},
                        {"approvalId", optional_text(event.approval_id)},
                        {"chatId", optional_text(event.chat)},
                        {"event", event_name(event.kind)},
                        {"message", "Corvandel: " + title + " \u2014 " + summary},
                        {"project", optional_text(event.project)},
                        {"source", "corvandel"},
                        {"summary", summary},
                        {"title", title}};
}

// The digest array is exactly the 32 bytes that SHA-256 yields. The library takes the key's length
// as an int, hence the cast, while the message's length is passed in full.
std::array<std::uint8_t, 32> hmac_sha256(std::string_view key, std::string_view message) {
  std::array<std::uint8_t, 32> digest{};
  unsigned int length = 0;
  const util::CryptoFunctions& crypto = util::required_crypto_library();
  crypto.hmac(crypto.evp_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
       message.size(), digest.data(), &length);
  return digest;
}

// For timestamp 1700000000 and body {} the signed text is "1700000000.{}". Having the time inside
// it binds the X-Webhook-Timestamp header to the body, so callers must pass the same number and
// the same bytes that they send.
std::string sign(std::string_view secret, std::uint64_t timestamp, std::string_view body_text) {
  return hex(hmac_sha256(secret, std::to_string(timestamp) + "." + std::string(body_text)));
}

Result<bool> deliver(const Event& event) {
  // Static because the other overload takes the flag by reference; being const, it can be shared
  // by all calls and stays false.
  static const std::atomic<bool> never_cancelled{false};
  return deliver(event, never_cancelled);
}

Result<bool> deliver(const Event& event, const std::atomic<bool>& cancel) {
  std::optional<NotifyConfig> config = TRY(load());
  // Decided before the environment is consulted, so an event the user left out does not fail for
  // want of the secret.
  if (!config || !wanted(*config, event.kind)) return false;
  std::optional<std::string> secret = util::env_text(config->secret_env);
  // The message names the variable, not its value.
  if (!secret) return fail("environment variable " + config->secret_env + " is not set");
  const std::uint64_t timestamp = util::now_unix_secs_unsigned();
  // Serialized once and kept: this same string is signed and then piped to curl, so the two cannot
  // differ by a byte.
  const std::string text = util::to_compact(body(event));
  std::optional<std::string> curl = curl_on_path();
  if (!curl) return fail(kCurlMissing);

  auto ran = automations::runner::run_process_with_input(curl_command(*curl, *config, timestamp,
                                                                      sign(*secret, timestamp, text)),
                                                         text, kCurlLimit, cancel,
                                                         automations::runner::no_progress());
  if (!ran) {
    // A curl that was found on the path but could not be started is reported just like one that
    // was not found.
    if (ran.error().message() == kStartFailure) return fail(kCurlMissing);
    return fail(std::move(ran).error());
  }
  if (ran->clean()) return true;
  // What curl wrote may hold bytes that are not UTF-8 and may repeat sensitive text, so it is
  // converted, trimmed and masked before it enters an error.
  std::string reason = redact::redact(util::trim_unicode(util::lossy_utf8(ran->err)));
  // When the run was stopped, by the time limit for instance, the text on stderr may be missing or
  // cut short, so a fixed phrase takes its place.
  if (ran->stop_reason) reason = "curl did not finish";
  return fail("webhook delivery failed: " + reason);
}

}  // namespace corvandel::control::notify
