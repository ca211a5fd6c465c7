/*
 * Checks and describes the records of the header and converts them to and from JSON. Writers fill
 * an ordered object, so keys come out in the order of the assignments; readers take the same
 * camelCase keys and stop at the first failure, which TRY hands to the caller. Enum values travel
 * as words from tables that both directions index by the enum's number. Reading a watch checks its
 * shape only: the rules on remote, repository and labels are applied by validate(), which no
 * reader here calls.
 */
#include "core/automation/github_trigger/github_trigger.h"

#include <array>

#include <nlohmann/json.hpp>

#include "core/base/util/json.h"
#include "core/base/util/json_read.h"
#include "core/base/util/json_write.h"
#include "core/base/util/text.h"

namespace corvandel::automations::github_trigger {
namespace {

using nlohmann::ordered_json;

// In the order of the enums' values.
constexpr std::array<std::string_view, 2> kResourceWords = {"issue", "pullRequest"};
constexpr std::array<std::string_view, 2> kActivityWords = {"opened", "updated"};
// read_trigger compares the position found here with 0, so "interval" has to stay first.
constexpr std::array<std::string_view, 2> kTriggerKinds = {"interval", "github"};

// Sizes here are bytes, since they are compared with size(): a label of 50 two-byte characters
// already fills its 100. The message in validate() spells out the label limits as text and has to
// change with them.
constexpr std::size_t kRemoteLimit = 200;
constexpr std::size_t kRepositoryPartLimit = 100;
constexpr std::size_t kLabelCount = 10;
constexpr std::size_t kLabelLimit = 100;

// Plain ASCII ranges, so the answer does not depend on the locale. The bytes of a multi-byte UTF-8
// character fall in none of them and are refused.
bool is_repository_byte(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '.' ||
         c == '_';
}

bool is_repository_part(std::string_view part) {
  // The emptiness test has to come first, because front() on an empty view is undefined. A leading
  // '-' is refused because a command line would take such a word for an option.
  if (part.empty() || part.size() > kRepositoryPartLimit || part.front() == '-') return false;
  for (char c : part) {
    if (!is_repository_byte(c)) return false;
  }
  return true;
}

bool is_remote(std::string_view remote) {
  return !remote.empty() && remote.size() <= kRemoteLimit && remote.front() != '-' &&
         !util::has_control_character(remote);
}

bool is_repository(std::string_view repository) {
  // Only the first slash splits. A second one lands in the name part, where '/' is not an allowed
  // byte: "a/b/c" gives "a" and "b/c" and fails, and "/b" fails on its empty owner.
  auto slash = repository.find('/');
  if (slash == std::string_view::npos) return false;
  return is_repository_part(repository.substr(0, slash)) && is_repository_part(repository.substr(slash + 1));
}

bool is_label(std::string_view label) {
  // Trimming only decides whether anything but white space is left; the length is that of the
  // label as given. A comma is refused because description() joins labels with commas, and one
  // inside a label would read as two labels.
  return !util::trim_unicode(label).empty() && label.size() <= kLabelLimit &&
         label.find(',') == std::string_view::npos && !util::has_control_character(label);
}

bool are_labels(const std::vector<std::string>& labels) {
  // An empty list passes and means that no label is required. Duplicates are not looked for and
  // count towards the limit.
  if (labels.size() > kLabelCount) return false;
  for (const auto& label : labels) {
    if (!is_label(label)) return false;
  }
  return true;
}

Result<Resource> read_resource(const nlohmann::json& value) {
  // The word's position in the table becomes the enum value: "pullRequest" is at 1, which is
  // Resource::PullRequest. Reordering either the table or the enum alone would swap the meaning of
  // stored records.
  return static_cast<Resource>(TRY(util::read_variant_index(value, kResourceWords)));
}

Result<Activity> read_activity(const nlohmann::json& value) {
  return static_cast<Activity>(TRY(util::read_variant_index(value, kActivityWords)));
}

std::string_view resource_description(Resource resource) {
  // Whatever is not Issue reads as pull requests, so a third resource would need its own branch
  // here, besides its word in the table.
  return resource == Resource::Issue ? "issues" : "pull requests";
}

std::string_view activity_description(Activity activity) {
  return activity == Activity::Opened ? "newly opened" : "new or updated";
}

}  // namespace

// at() throws for a number outside the table instead of reading past its end, which matters if an
// enum value is added without its word.
std::string_view resource_word(Resource resource) { return kResourceWords.at(static_cast<std::size_t>(resource)); }

std::string_view activity_word(Activity activity) { return kActivityWords.at(static_cast<std::size_t>(activity)); }

Result<void> GithubWatch::validate() const {
  if (!is_remote(remote)) return fail("Choose a configured GitHub remote");
  if (!is_repository(repository)) return fail("Choose a GitHub repository as owner/name");
  if (!are_labels(labels)) {
    return fail("Use at most 10 nonempty labels, each at most 100 bytes without commas or control characters");
  }
  return {};
}

std::string GithubWatch::description() const {
  // "any" stands only for an empty list; otherwise the text starts empty and the loop joins the
  // labels, so "bug" and "ui" give "bug, ui".
  std::string required = labels.empty() ? "any" : "";
  for (std::size_t i = 0; i < labels.size(); ++i) {
    if (i > 0) required += ", ";
    required += labels[i];
  }
  std::string out = "GitHub " + repository + " \u00b7 ";
  out.append(resource_description(resource)).append(" \u00b7 ").append(activity_description(activity));
  out += "\nRemote: " + remote;
  out += "\nRequired labels: " + required;
  // A fixed line, not a field of the watch: it tells the reader what counts_author in items.cpp
  // lets through, so the two have to change together.
  out += "\nAuthors: repository owners, members and collaborators";
  return out;
}

const GithubWatch* Trigger::watch() const {
  // The pointer returned leads into this trigger's own variant. It is valid only while the trigger
  // lives and `value` is not given another alternative.
  const auto* github = std::get_if<Github>(&value);
  return github == nullptr ? nullptr : &github->watch;
}

Error PollError::to_error() const { return Error::with_cause(*this, message); }

void to_json(ordered_json& out, const GithubWatch& watch) {
  out = ordered_json::object();
  out["remote"] = watch.remote;
  out["repository"] = watch.repository;
  out["resource"] = resource_word(watch.resource);
  out["activity"] = activity_word(watch.activity);
  out["labels"] = watch.labels;
}

void to_json(ordered_json& out, const Trigger& trigger) {
  out = ordered_json::object();
  if (const GithubWatch* watch = trigger.watch()) {
    out["kind"] = "github";
    // Converts through the GithubWatch overload above, so the nested object has the same form that
    // read_github_watch takes.
    out["watch"] = *watch;
  } else {
    out["kind"] = "interval";
  }
}

void to_json(ordered_json& out, const GithubEvent& event) {
  out = ordered_json::object();
  out["key"] = event.key;
  out["repository"] = event.repository;
  out["resource"] = resource_word(event.resource);
  out["activity"] = activity_word(event.activity);
  out["number"] = event.number;
  out["title"] = event.title;
  out["body"] = event.body;
  out["bodyTruncated"] = event.body_truncated;
  out["url"] = event.url;
  out["author"] = event.author;
  out["labels"] = event.labels;
  out["createdAt"] = event.created_at;
  out["updatedAt"] = event.updated_at;
}

void to_json(ordered_json& out, const PollState& state) {
  out = ordered_json::object();
  out["automationId"] = state.automation_id;
  out["generation"] = state.generation;
  out["activatedAt"] = state.activated_at;
  out["cursorAt"] = state.cursor_at;
  out["lastCheckedAt"] = util::or_null(state.last_checked_at);
  out["error"] = util::text_or_null(state.error);
  out["failures"] = state.failures;
  out["pending"] = state.pending;
  out["etag"] = util::text_or_null(state.etag);
  out["etagEndpoint"] = util::text_or_null(state.etag_endpoint);
}

// The conversion finds to_json through the record's namespace, so the writers must stay in it.
// Using ordered_json keeps the keys in the order written; the plain json type would sort them by
// name.
std::string to_compact_json(const GithubEvent& event) { return util::to_compact(ordered_json(event)); }

std::string to_compact_json(const PollState& state) { return util::to_compact(ordered_json(state)); }

Result<GithubWatch> read_github_watch(const nlohmann::json& value) {
  auto reader = TRY(util::ObjectReader::open(value, "struct GithubWatch"));
  GithubWatch watch;
  watch.remote = TRY(reader.required<std::string>("remote"));
  watch.repository = TRY(reader.required<std::string>("repository"));
  watch.resource = TRY(reader.required("resource", read_resource));
  watch.activity = TRY(reader.required("activity", read_activity));
  watch.labels = TRY(reader.required<std::vector<std::string>>("labels"));
  // Refuses keys beyond the five read above, so a new field needs its read before this line, or
  // records that carry it will fail.
  TRY(reader.finish_deny_unknown());
  return watch;
}

Result<Trigger> read_trigger(const nlohmann::json& value) {
  auto kind = TRY(util::read_tag(value, "internally tagged enum Trigger", "kind", kTriggerKinds));
  // An interval returns before anything else is looked at, so other keys beside its "kind" are not
  // refused.
  if (kind == 0) return Trigger{Trigger::Interval{}};
  // The tag is taken out first because the reader below refuses keys it was not asked for, and
  // "kind" would be one of them.
  const nlohmann::json rest = util::without_key(value, "kind");
  auto reader = TRY(util::ObjectReader::open(rest, "struct variant Trigger::Github"));
  Trigger::Github github{TRY(reader.required("watch", read_github_watch))};
  TRY(reader.finish_deny_unknown());
  return Trigger{std::move(github)};
}

Result<GithubEvent> read_github_event(const nlohmann::json& value) {
  auto reader = TRY(util::ObjectReader::open(value, "struct GithubEvent"));
  GithubEvent event;
  event.key = TRY(reader.required<std::string>("key"));
  event.repository = TRY(reader.required<std::string>("repository"));
  event.resource = TRY(reader.required("resource", read_resource));
  event.activity = TRY(reader.required("activity", read_activity));
  event.number = TRY(reader.required<std::uint64_t>("number"));
  event.title = TRY(reader.required<std::string>("title"));
  event.body = TRY(reader.required<std::string>("body"));
  event.body_truncated = TRY(reader.required<bool>("bodyTruncated"));
  event.url = TRY(reader.required<std::string>("url"));
  event.author = TRY(reader.required<std::string>("author"));
  event.labels = TRY(reader.required<std::vector<std::string>>("labels"));
  event.created_at = TRY(reader.required<std::int64_t>("createdAt"));
  event.updated_at = TRY(reader.required<std::int64_t>("updatedAt"));
  // There is no finish_deny_unknown before this return, which is why an event with extra keys is
  // still read while a watch is not.
  return event;
}

Result<PollState> read_poll_state(const nlohmann::json& value) {
  auto reader = TRY(util::ObjectReader::open(value, "struct PollState"));
  PollState state;
  state.automation_id = TRY(reader.required<std::string>("automationId"));
  state.generation = TRY(reader.required<std::string>("generation"));
  state.activated_at = TRY(reader.required<std::int64_t>("activatedAt"));
  state.cursor_at = TRY(reader.required<std::int64_t>("cursorAt"));
  state.last_checked_at = TRY(reader.optional<std::int64_t>("lastCheckedAt"));
  state.error = TRY(reader.optional<std::string>("error"));
  state.failures = TRY(reader.required<std::uint32_t>("failures"));
  state.pending = TRY(reader.required<std::uint32_t>("pending"));
  // The tag and its endpoint are read independently, so a record with only one of them is
  // accepted; a caller cannot take the presence of one as proof of the other.
  state.etag = TRY(reader.optional<std::string>("etag"));
  state.etag_endpoint = TRY(reader.optional<std::string>("etagEndpoint"));
  return state;
}

Result<GithubEvent> parse_github_event(std::string_view text) {
  return read_github_event(TRY(util::parse_strict(text)));
}

Result<PollState> parse_poll_state(std::string_view text) { return read_poll_state(TRY(util::parse_strict(text))); }

}  // namespace corvandel::automations::github_trigger
