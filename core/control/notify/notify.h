// Webhook notifications: a short JSON message signed with HMAC-SHA256,
// posted by curl to the one URL the user put in "notify.json" in the
// Corvandel home, for a finished run, a tool waiting for permission, a
// provider limit, or a test. Delivered once, now, or reported as failed;
// no queue and no retry.
//
//   notify.json  {"url": "https://…", "secretEnv": "HOOK_SECRET", "events": ["run_finished"]}
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/base/util/error.h"

namespace corvandel::control::notify {

struct NotifyConfig {
  std::string url;
  // The variable that holds the signing secret; never the secret itself.
  std::string secret_env;
  // The event names to deliver; empty means every event.
  std::vector<std::string> events;
};

enum class EventKind { RunFinished, PermissionNeeded, LimitHit, Test };
// "run_finished", "permission_needed", "limit_hit", "test".
std::string_view event_name(EventKind kind);
// Exactly one of those names, else none.
std::optional<EventKind> event_from_name(std::string_view name);

struct Event {
  EventKind kind = EventKind::Test;
  std::string title;
  std::string summary;
  std::optional<std::string> chat;
  std::optional<std::string> agent;
  std::optional<std::string> project;
  std::optional<std::string> approval_id;
};

// The Corvandel home joined with "notify.json".
std::filesystem::path path();
// None without the file; "notify.json is not valid" for anything that is
// not such an object with a text "url" and "secretEnv".
[[nodiscard]] Result<std::optional<NotifyConfig>> load_at(const std::filesystem::path& file);
[[nodiscard]] Result<std::optional<NotifyConfig>> load();

// The nine keys "agent", "approvalId", "chatId", "event", "message",
// "project", "source", "summary", "title"; secrets masked in the title and
// summary (and so in "message", "Corvandel: <title> — <summary>").
nlohmann::json body(const Event& event);
// HMAC-SHA256 of "<timestamp>.<body>" keyed with the secret, 64 lower-case
// hexadecimal digits.
std::string sign(std::string_view secret, std::uint64_t timestamp, std::string_view body_text);
std::array<std::uint8_t, 32> hmac_sha256(std::string_view key, std::string_view message);

// Posts the event: true once curl reports success, false when there is no
// notify.json or its "events" leave the event out (test events always
// go). The URL reaches curl only as the value of --url, over http or
// https, so that no value of it can act as another of curl's options.
[[nodiscard]] Result<bool> deliver(const Event& event);
// The same; setting `cancel` ends a delivery in progress (its curl is
// stopped) as failed.
[[nodiscard]] Result<bool> deliver(const Event& event, const std::atomic<bool>& cancel);

}  // namespace corvandel::control::notify
