#include "core/base/redact/redact.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/redact/anchors.h"
#include "core/base/redact/patterns.h"
#include "core/base/redact/steps.h"
#include "core/base/util/regex.h"
#include "core/base/util/text.h"

namespace corvandel::redact {

namespace {

constexpr std::string_view kMask = "[REDACTED]";
constexpr std::string_view kEnvLineMask = "[REDACTED ENV LINE]";

using anchors::Reach;
using anchors::StartRule;

// The start rules of the token shapes, in their order.
const std::array<StartRule, patterns::kTokenShapes.size()>& token_starts() {
  using anchors::word;
  static const std::array<StartRule, patterns::kTokenShapes.size()> rules{{
      {word("sk-"), Reach::None, 0},
      {word("sk-"), Reach::Alnum, 0},
      {word("ghp_") | word("gho_") | word("ghu_") | word("ghs_") | word("ghr_"), Reach::None, 0},
      {word("github_pat_"), Reach::None, 0},
      {word("glpat-"), Reach::None, 0},
      {word("hf_"), Reach::None, 0},
      {word("dop_v1_"), Reach::None, 0},
      {word("ya29."), Reach::None, 0},
      {word("akia") | word("asia"), Reach::None, 0},
      {word("xox"), Reach::None, 0},
      {word("aiza"), Reach::None, 0},
      {word("npm_"), Reach::None, 0},
      {word("_live_") | word("_test_"), Reach::Alnum, 0},
      {word("sq0"), Reach::None, 0},
      {word("eyj"), Reach::None, 0},
      {word("bearer") | word("basic"), Reach::None, 0},
      {word("-----begin "), Reach::None, 0, true},
      {word("cvk_"), Reach::None, 0},
      {word("xai-"), Reach::None, 0},
      {word("://"), Reach::Scheme, 0},
      {word(":aa"), Reach::Digits, 0},
      {word("sg."), Reach::None, 0},
      {word("1//0"), Reach::None, 0},
      {word("pdl_"), Reach::None, 0},
  }};
  return rules;
}

anchors::WordSet secret_words() {
  using anchors::word;
  return word("key") | word("token") | word("secret") | word("passw") | word("credential");
}

anchors::WordSet header_words(std::string_view name) {
  using anchors::word;
  return name == "cookie" ? word("cookie") : word("authorization") | word("key") | word("token");
}

// A step's pattern, compiled for short spans of starts and for long ones.
struct StepPattern {
  util::Regex short_spans;
  util::Regex long_spans;
};

struct Step {
  std::string label;
  StepPattern pattern;
  Replacement replacement;
  StartRule starts;
};

StepPattern compile_step(std::string_view pattern, const char* what) {
  return {util::Regex::compile_builtin(pattern, what, util::Regex::kConfinedStarts),
          util::Regex::compile_builtin(pattern, what, util::Regex::kConfinedStarts | util::Regex::kLongSpans)};
}

// Spans covering more than this share of the text are searched with the
// start-up checks.
constexpr size_t kLongSpansShare = 4;

const util::Regex& regex_for(const Step& step, const std::vector<util::Span>& starts, size_t text_size) {
  size_t covered = 0;
  for (const util::Span& span : starts) covered += span.end - span.start;
  return covered > text_size / kLongSpansShare ? step.pattern.long_spans : step.pattern.short_spans;
}

// Every step in the order it runs: each sees the text as the steps before
// it left it.
const std::vector<Step>& steps() {
  static const std::vector<Step> built = [] {
    std::vector<Step> all;
    for (size_t i = 0; i < patterns::kTokenShapes.size(); ++i) {
      const auto& shape = patterns::kTokenShapes[i];
      all.push_back({std::string(shape.label), compile_step(shape.pattern, "valid token pattern"), kMask,
                     token_starts()[i]});
    }
    const anchors::WordSet secrets = secret_words();
    all.push_back({"secret_assignment", compile_step(patterns::kSecretAssignment, "valid secret assignment pattern"),
                   &replace_secret, {secrets, Reach::KeyChars, 1}});
    all.push_back({"secret_flag", compile_step(patterns::kSecretFlag, "valid secret flag pattern"), &replace_secret,
                   {secrets, Reach::KeyChars, 0}});
    all.push_back({"secret_flag", compile_step(patterns::kMysqlPassword, "valid mysql password pattern"),
                   &replace_secret, {anchors::word("mysql") | anchors::word("mariadb"), Reach::None, 0}});
    all.push_back({"auth_header", compile_step(patterns::kHeaderLineAuth, "valid auth header line pattern"),
                   "$1[REDACTED]", {header_words("auth"), Reach::Header, 0}});
    all.push_back({"cookie", compile_step(patterns::kHeaderLineCookie, "valid cookie header line pattern"),
                   "$1[REDACTED]", {header_words("cookie"), Reach::Header, 0}});
    all.push_back({"auth_header", compile_step(patterns::kEmbeddedHeader, "valid embedded auth header pattern"),
                   "$1[REDACTED]", {header_words("auth"), Reach::Header, 0}});
    all.push_back({"cookie", compile_step(patterns::kEmbeddedCookie, "valid embedded cookie pattern"),
                   "$1[REDACTED]", {header_words("cookie"), Reach::Header, 0}});
    all.push_back({"url_credentials", compile_step(patterns::kUrlCredentials, "valid url credentials pattern"),
                   "$1[REDACTED]@", {anchors::word("://"), Reach::Scheme, 0}});
    all.push_back({"query_token", compile_step(patterns::kQueryToken, "valid query token pattern"), "$1[REDACTED]",
                   {secrets, Reach::KeyChars, 1}});
    all.push_back({"registry_token", compile_step(patterns::kRegistryToken, "valid registry token pattern"),
                   "$1[REDACTED]", {anchors::word("token"), Reach::Registry, 0}});
    return all;
  }();
  return built;
}

const util::Regex& env_line() {
  static const util::Regex regex = util::Regex::compile_builtin(patterns::kEnvLine, "valid env line pattern");
  return regex;
}

bool is_env_line(std::string_view line) {
  // Every environment line holds "="; most lines do not.
  if (line.find('=') == std::string_view::npos) return false;
  // Nor can one start with any other ASCII character than a capital or
  // the "e" of "export".
  const size_t first = line.find_first_not_of(" \t\n\v\f\r");
  if (first == std::string_view::npos) return false;
  const unsigned char lead = static_cast<unsigned char>(line[first]);
  if (lead < 0x80 && lead != 'e' && !(lead >= 'A' && lead <= 'Z')) return false;
  return env_line().is_match(util::trim_unicode(line));
}

// Replaces each environment line whole and keeps every other byte, line
// ends included: a line ends at a line feed, and a carriage return right
// before it belongs to the line end, not to the line.
std::string mask_env_lines(std::string_view text, RedactionReport& report) {
  std::string out;
  std::uint64_t masked = 0;
  size_t kept_from = 0;  // start of the bytes not yet copied to `out`
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t feed = text.find('\n', pos);
    const size_t end = feed == std::string_view::npos ? text.size() : feed;
    std::string_view line = text.substr(pos, end - pos);
    if (feed != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (is_env_line(line)) {
      out.append(text.substr(kept_from, pos - kept_from));
      out.append(kEnvLineMask);
      kept_from = pos + line.size();
      ++masked;
    }
    pos = feed == std::string_view::npos ? text.size() : feed + 1;
  }
  if (masked == 0) return std::string(text);
  out.append(text.substr(kept_from));
  report.add("env_line", masked);
  return out;
}

}  // namespace

std::uint64_t RedactionReport::count(const std::string& label) const {
  auto found = counts.find(label);
  return found == counts.end() ? 0 : found->second;
}

void RedactionReport::add(const std::string& label, std::uint64_t count) { counts[label] += count; }

void to_json(nlohmann::json& json, const RedactionReport& report) {
  json = nlohmann::json::object();
  for (const auto& [label, count] : report.counts) json[label] = count;
}

void from_json(const nlohmann::json& json, RedactionReport& report) {
  if (!json.is_object()) {
    throw nlohmann::json::type_error::create(302, "redaction report must be an object", &json);
  }
  RedactionReport read;
  for (const auto& [label, count] : json.items()) {
    if (!count.is_number_unsigned()) {
      throw nlohmann::json::type_error::create(302, "redaction count must be an unsigned integer", &count);
    }
    read.counts[label] = count.get<std::uint64_t>();
  }
  report = std::move(read);
}

namespace {

bool is_path_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("._~+-/").find(c) != std::string_view::npos;
}

// What an error about a file says after the file's name: the operating
// system's words for a failed open, read or write, and this program's own.
// Only these keep a value from being masked: a secret is none of them.
constexpr std::array<std::string_view, 16> kFileFailures{
    "refusing to ",          "could not ",           "cannot ",
    "Permission denied",     "Read-only file system", "Operation not permitted",
    "Input/output error",    "Disk quota exceeded",   "Device or resource busy",
    "File exists",           "Directory not empty",   "Too many levels of symbolic links",
    "File name too long",    "Text file busy",        "Stale file handle",
    "Resource temporarily unavailable",
};

// Whether `value`, with the text that follows it, starts with `words`.
bool reads(std::string_view value, std::string_view after, std::string_view words) {
  if (words.size() <= value.size()) return value.starts_with(words);
  return words.starts_with(value) && after.starts_with(words.substr(value.size()));
}

// "…/api.token: refusing to …": the key is a file's name (a '/' before it
// with nothing but a path's characters between), the separator a colon
// and a space, and what follows one of the failures an error message
// about the file tells. A setting's key holds no '/', and a secret after a
// file's name in grep's "path:value" has no space.
bool names_a_file(const util::Match& match) {
  std::string_view key = match.group(1).value_or("");
  if (key.empty() || key.front() == '"' || key.front() == '\'') return false;
  const std::size_t separator = key.find_last_not_of(" \t");
  if (separator == std::string_view::npos || key[separator] != ':' || separator + 1 == key.size()) return false;
  const std::string_view value = match.group(2).value_or("");
  if (std::none_of(kFileFailures.begin(), kFileFailures.end(),
                   [&](std::string_view words) { return reads(value, match.after(), words); })) {
    return false;
  }
  std::string_view before = match.before();
  while (!before.empty() && is_path_char(before.back())) {
    if (before.back() == '/') return true;
    before.remove_suffix(1);
  }
  return false;
}

}  // namespace

std::optional<std::string> replace_secret(const util::Match& match) {
  if (names_a_file(match)) return std::nullopt;
  std::string out(match.group(1).value_or(""));
  std::string_view value = match.group(2).value_or("");
  char quote = value.empty() ? '\0' : value.front();
  if (quote == '\'' || quote == '"') {
    out.push_back(quote);
    out.append(kMask);
    out.push_back(quote);
  } else {
    out.append(kMask);
  }
  return out;
}

namespace {

// What replaces the match; none when it stays.
std::optional<std::string> replacement_for(const util::Match& match, const Replacement& replacement) {
  if (const auto* rule = std::get_if<SecretRule>(&replacement)) return (*rule)(match);
  return util::Regex::expand(match, std::get<std::string_view>(replacement));
}

}  // namespace

std::string apply(RedactionReport& report, std::string_view label, const util::Regex& pattern,
                  std::string_view text, const Replacement& replacement) {
  size_t replaced = 0;
  std::string out;
  size_t copied_to = 0;
  pattern.for_each_match(text, [&](const util::Match& match) {
    std::optional<std::string> masked = replacement_for(match, replacement);
    if (!masked) return;
    out.append(text.substr(copied_to, match.start() - copied_to)).append(*masked);
    copied_to = match.end();
    ++replaced;
  });
  if (replaced == 0) return std::string(text);
  out.append(text.substr(copied_to));
  report.add(std::string(label), replaced);
  return out;
}

namespace {

// A replaced match: its span in the text before and after the step.
struct Edit {
  size_t old_start = 0;
  size_t old_end = 0;
  size_t new_start = 0;
  size_t new_end = 0;
};

// Buffers kept by each thread between calls: faulting in a fresh megabyte
// costs more than the search through it. Kept only up to a size, so that
// one large text does not hold memory for the thread's lifetime.
struct Scratch {
  static constexpr size_t kKeptBytes = 4 << 20;

  std::string text;
  std::string next;
  std::vector<anchors::Hit> hits;
  std::vector<anchors::Hit> moved;
  std::vector<anchors::Hit> found;
  std::vector<Edit> edits;

  void trim() {
    if (text.capacity() > kKeptBytes || next.capacity() > kKeptBytes) *this = Scratch{};
  }
};

Scratch& scratch() {
  thread_local Scratch kept;
  return kept;
}

// The longest anchor word, and then some: a word found again around an edit
// lies within this many bytes of it.
constexpr size_t kAnchorMargin = 16;

// The anchor words of the text after a step's edits, in the order of their
// starts: those outside every edit moved with the text, those touching an
// edit found again there.
void move_hits(Scratch& scratch, std::string_view text) {
  const std::vector<Edit>& edits = scratch.edits;
  std::vector<anchors::Hit>& moved = scratch.moved;
  moved.clear();
  // Both lists are in text order: one walk over the edits serves every hit.
  auto next = edits.begin();
  for (anchors::Hit hit : scratch.hits) {
    while (next != edits.end() && next->old_end <= hit.start) ++next;
    if (next != edits.end() && next->old_start < hit.end) continue;
    if (next != edits.begin()) {
      const Edit& before = *std::prev(next);
      hit.start = hit.start - before.old_end + before.new_end;
      hit.end = hit.end - before.old_end + before.new_end;
    }
    moved.push_back(hit);
  }
  for (const Edit& edit : edits) {
    scratch.found.clear();
    const size_t from = edit.new_start > kAnchorMargin ? edit.new_start - kAnchorMargin : 0;
    anchors::find(text, from, std::min(text.size(), edit.new_end + kAnchorMargin), scratch.found);
    for (const anchors::Hit& hit : scratch.found) {
      if (hit.start < edit.new_end && hit.end > edit.new_start) moved.push_back(hit);
    }
  }
  // A word found again near an edit may start before words kept beside it.
  std::stable_sort(moved.begin(), moved.end(),
                   [](const anchors::Hit& a, const anchors::Hit& b) { return a.start < b.start; });
  scratch.hits.swap(moved);
}

// Every step but the environment lines. The result views `text` when no
// step replaced anything, else the scratch text.
std::string_view mask_in_place(std::string_view text, RedactionReport& report, Scratch& scratch) {
  // Anchor words are found as ASCII; a letter that matches one only when
  // case is ignored sends every step over every start.
  const bool everywhere = anchors::has_folding_letters(text);
  std::string_view current = text;
  scratch.hits.clear();
  if (!everywhere) anchors::find(current, 0, current.size(), scratch.hits);
  for (const Step& step : steps()) {
    const std::vector<util::Span> starts = everywhere ? std::vector<util::Span>{{0, current.size() + 1}}
                                                      : anchors::starts(current, scratch.hits, step.starts);
    if (starts.empty()) continue;
    scratch.edits.clear();
    std::string& next = scratch.next;
    next.clear();
    size_t copied_to = 0;
    regex_for(step, starts, current.size()).for_each_match_in(current, starts, [&](const util::Match& match) {
      std::optional<std::string> masked = replacement_for(match, step.replacement);
      if (!masked) return;
      if (scratch.edits.empty()) next.reserve(current.size() + current.size() / 8);
      next.append(current, copied_to, match.start() - copied_to);
      const size_t new_start = next.size();
      next.append(*masked);
      scratch.edits.push_back(Edit{match.start(), match.end(), new_start, next.size()});
      copied_to = match.end();
    });
    if (scratch.edits.empty()) continue;
    next.append(current.substr(copied_to));
    report.add(step.label, scratch.edits.size());
    if (!everywhere) move_hits(scratch, next);
    scratch.text.swap(next);
    current = scratch.text;
  }
  return current;
}

}  // namespace

std::string mask_patterns(std::string_view text, RedactionReport& report) {
  Scratch& kept = scratch();
  std::string out(mask_in_place(text, report, kept));
  kept.trim();
  return out;
}

std::pair<std::string, RedactionReport> redact_with_report(std::string_view text) {
  RedactionReport report;
  Scratch& kept = scratch();
  std::string out = mask_env_lines(mask_in_place(text, report, kept), report);
  kept.trim();
  return {std::move(out), std::move(report)};
}

std::string redact(std::string_view text) { return redact_with_report(text).first; }

}  // namespace corvandel::redact
