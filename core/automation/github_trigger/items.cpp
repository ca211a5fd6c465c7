// One page of GitHub items as the watch sees it. Item text is untrusted:
// it is only cut, cleaned and carried as data; the address must be the
// item's own page in the watched repository.
#include <algorithm>
#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "core/automation/github_trigger/poll.h"
#include "core/base/util/text.h"
#include "core/base/util/time.h"
#include "core/base/util/url.h"
#include "core/workspace/github/github.h"

namespace corvandel::automations::github_trigger {

namespace {

using nlohmann::json;

constexpr std::size_t kPageItems = 100;
// 2000-01-01T00:00:00Z and 2101-01-01T00:00:00Z.
constexpr std::int64_t kEarliestItem = 946'684'800'000;
constexpr std::int64_t kLatestItem = 4'133'980'800'000;
// The caps are in bytes of the text as received. kBodyCap also decides whether an event's body is
// marked as truncated.
constexpr std::size_t kTitleCap = 1024;
constexpr std::size_t kBodyCap = 8192;
constexpr std::size_t kAuthorCap = 100;
constexpr std::size_t kLabelCap = 100;

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Cut at the last character boundary within `cap`, then every NUL as
// U+FFFD (after the cut, so the cap counts what GitHub sent).
std::string cut_clean(std::string_view text, std::size_t cap) {
  // Stepping back to a boundary keeps the text valid UTF-8: with a cap of 5, "abcd" followed by a
  // three-byte character is cut to "abcd", not in the middle of that character.
  text = text.substr(0, util::floor_char_boundary(text, cap));
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\0') {
      // One byte becomes three, so the result can be longer than the cap: 1024 bytes with two NULs
      // come to 1028. The reserve above is only a starting size.
      out += kReplacement;
    } else {
      out += c;
    }
  }
  return out;
}

std::string_view text_or_empty(const json& item, const char* member) {
  auto found = item.find(member);
  // A missing member, null and a value of another type all read as empty text, so an item without
  // a body does not fail. The view returned points into `item` and is valid only while that stays
  // unchanged.
  if (found == item.end() || !found->is_string()) return {};
  return found->get_ref<const std::string&>();
}

bool is_pull_request(const json& item) {
  // Either sign is enough. A flag that is false or not a boolean decides nothing and leaves the
  // answer to the "pull_request" member, which GitHub's issue list carries for pull requests only.
  if (auto flag = item.find("is_pull_request"); flag != item.end() && flag->is_boolean() && flag->get<bool>()) {
    return true;
  }
  auto member = item.find("pull_request");
  return member != item.end() && !member->is_null();
}

bool counts_author(const json& item) {
  // An absent association reads as empty text and matches none of the three words, so the item is
  // skipped rather than failing the page.
  const std::string_view association = text_or_empty(item, "author_association");
  return association == "OWNER" || association == "MEMBER" || association == "COLLABORATOR";
}

Result<std::vector<std::string>> read_labels(const json& item) {
  auto labels = item.find("labels");
  if (labels == item.end() || !labels->is_array()) return fail("GitHub item labels are unavailable");
  std::vector<std::string> names;
  for (const json& label : *labels) {
    // A label may be a plain string or an object with a "name"; the pointer ends up at the string
    // in both forms, or at null when the object has no name. One unreadable label fails the whole
    // list, and through it the page.
    const json* name = &label;
    if (label.is_object()) {
      auto inner = label.find("name");
      name = inner == label.end() ? nullptr : &*inner;
    }
    if (name == nullptr || !name->is_string()) return fail("Invalid GitHub label");
    names.push_back(cut_clean(name->get_ref<const std::string&>(), kLabelCap));
  }
  return names;
}

bool has_every_label(const std::vector<std::string>& wanted, const std::vector<std::string>& labels) {
  // With no wanted labels all_of is true, so each item passes. Case is ignored for ASCII letters
  // only: "Bug" matches "bug", while accented letters must agree exactly.
  return std::all_of(wanted.begin(), wanted.end(), [&](const std::string& label) {
    const std::string lower = util::ascii_lower(label);
    return std::any_of(labels.begin(), labels.end(),
                       [&](const std::string& name) { return util::ascii_lower(name) == lower; });
  });
}

Result<std::uint64_t> read_number(const json& item) {
  auto number = item.find("number");
  if (number != item.end()) {
    // Covers the full unsigned range first; the next test takes positive numbers held as signed.
    // Zero, negative, fractional and textual numbers fall through to the failure.
    if (number->is_number_unsigned() && number->get<std::uint64_t>() > 0) return number->get<std::uint64_t>();
    if (number->is_number_integer() && number->get<std::int64_t>() > 0) {
      return static_cast<std::uint64_t>(number->get<std::int64_t>());
    }
  }
  return fail("GitHub item has no number");
}

// The address must be the item's own page, so that a run never acts on
// another repository's item under this watch's name.
Result<void> check_address(std::string_view address, const GithubWatch& watch, bool pull_request,
                           std::uint64_t number) {
  const util::Url url = TRY_CONTEXT(util::parse_url(address), "GitHub item has no valid URL");
  // Watching "acme/tool", pull request 7 has to be at "/acme/tool/pull/7" and issue 7 at
  // "/acme/tool/issues/7".
  const std::string page = "/" + watch.repository + (pull_request ? "/pull/" : "/issues/") + std::to_string(number);
  // Both paths are lowered because GitHub ignores case in owner and repository names, so the watch
  // may spell them differently from the address.
  if (!util::is_https_on(url, github::kGithubHost) || util::ascii_lower(url.path) != util::ascii_lower(page)) {
    return fail("GitHub item points outside the reviewed repository; check whether it was renamed");
  }
  return {};
}

std::string event_key(const GithubWatch& watch, std::uint64_t number, std::int64_t created, std::int64_t updated) {
  // An opened item keeps its key through later edits, since its creation time is fixed. For an
  // updated one each new update time gives a new key, so the same item can be accepted again.
  const std::int64_t time = watch.activity == Activity::Opened ? created : updated;
  return util::ascii_lower(watch.repository) + ":" + std::to_string(number) + ":" + std::to_string(time);
}

}  // namespace

Result<std::int64_t> stamp(const json& item, std::string_view member) {
  const json* value = nullptr;
  // parse_items calls this first for each item, so an entry that is not an object fails here
  // before the helpers that look up members see it.
  if (item.is_object()) {
    auto found = item.find(std::string(member));
    if (found != item.end()) value = &*found;
  }
  if (value == nullptr || !value->is_string()) return fail("GitHub item has no valid timestamp");
  const util::UtcTime time = TRY(util::parse_rfc3339(value->get_ref<const std::string&>()));
  // floor goes to the earlier millisecond, also for times before 1970, where a plain cast would
  // round towards zero: .1239 s becomes .123 s.
  return std::chrono::floor<std::chrono::milliseconds>(time).time_since_epoch().count();
}

Result<Page> parse_items(const GithubWatch& watch, const PollState& state, const json& items) {
  if (!items.is_array()) return fail("GitHub returned an unexpected issue list");
  if (items.size() > kPageItems) return fail("GitHub page exceeded 100 items");
  // Starting from the state's cursor means that an empty page, or one with only older items, never
  // moves it back.
  Page page{{}, state.cursor_at};
  for (const json& item : items) {
    const std::int64_t updated = TRY(stamp(item, "updated_at"));
    const std::int64_t created = TRY(stamp(item, "created_at"));
    // Since created may not exceed updated, testing the lower bound on one and the upper bound on
    // the other covers both. Both bounds themselves are accepted.
    if (created < kEarliestItem || created > updated || updated > kLatestItem) {
      return fail("GitHub item timestamps are outside the supported range");
    }
    // Skipped items move the window on too.
    page.cursor = std::max(page.cursor, updated);
    const bool pull_request = is_pull_request(item);
    if (pull_request != (watch.resource == Resource::PullRequest)) continue;
    if (updated < state.activated_at) continue;
    // Needed besides the test above: with activation at 100, an item created at 50 and updated at
    // 150 passes that one but was not opened during the watch.
    if (watch.activity == Activity::Opened && created < state.activated_at) continue;
    if (!counts_author(item)) continue;
    // Labels, number and address are read only once the earlier filters pass, so a fault in one of
    // them fails the page only for an item the watch might accept.
    std::vector<std::string> labels = TRY(read_labels(item));
    if (!has_every_label(watch.labels, labels)) continue;
    const std::uint64_t number = TRY(read_number(item));
    const std::string_view address = text_or_empty(item, "html_url");
    TRY(check_address(address, watch, pull_request, number));

    const std::string_view body = text_or_empty(item, "body");
    auto truncated = item.find("body_truncated");
    GithubEvent event;
    event.key = event_key(watch, number, created, updated);
    event.repository = watch.repository;
    event.resource = watch.resource;
    event.activity = watch.activity;
    event.number = number;
    event.title = cut_clean(text_or_empty(item, "title"), kTitleCap);
    event.body = cut_clean(body, kBodyCap);
    // The body counts as cut if the item already says so or if it is cut here. The size is that of
    // the received text: 8192 bytes are whole, 8193 are not.
    event.body_truncated =
        (truncated != item.end() && truncated->is_boolean() && truncated->get<bool>()) || body.size() > kBodyCap;
    event.url = std::string(address);
    event.author = cut_clean(text_or_empty(item, "author"), kAuthorCap);
    event.labels = std::move(labels);
    event.created_at = created;
    event.updated_at = updated;
    page.events.push_back(std::move(event));
  }
  return page;
}

}  // namespace corvandel::automations::github_trigger
