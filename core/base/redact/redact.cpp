#include "core/base/redact/redact.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/redact/patterns.h"
#include "core/base/redact/steps.h"
#include "core/base/util/regex.h"
#include "core/base/util/text.h"

namespace corvandel::redact {

namespace {

constexpr std::string_view kMask = "[REDACTED]";
constexpr std::string_view kEnvLineMask = "[REDACTED ENV LINE]";

struct TokenRule {
  std::string label;
  util::Regex regex;
};

const std::vector<TokenRule>& token_rules() {
  static const std::vector<TokenRule> rules = [] {
    std::vector<TokenRule> built;
    for (const auto& shape : patterns::kTokenShapes) {
      built.push_back({std::string(shape.label), util::Regex::compile_builtin(shape.pattern, "valid token pattern")});
    }
    return built;
  }();
  return rules;
}

#define CORVANDEL_PATTERN(name, text, what)                   \
  const util::Regex& name() {                                 \
    static const util::Regex regex = util::Regex::compile_builtin(text, what); \
    return regex;                                             \
  }

CORVANDEL_PATTERN(secret_assignment, patterns::kSecretAssignment, "valid secret assignment pattern")
CORVANDEL_PATTERN(secret_flag, patterns::kSecretFlag, "valid secret flag pattern")
CORVANDEL_PATTERN(header_line_auth, patterns::kHeaderLineAuth, "valid auth header line pattern")
CORVANDEL_PATTERN(header_line_cookie, patterns::kHeaderLineCookie, "valid cookie header line pattern")
CORVANDEL_PATTERN(embedded_header, patterns::kEmbeddedHeader, "valid embedded auth header pattern")
CORVANDEL_PATTERN(embedded_cookie, patterns::kEmbeddedCookie, "valid embedded cookie pattern")
CORVANDEL_PATTERN(url_credentials, patterns::kUrlCredentials, "valid url credentials pattern")
CORVANDEL_PATTERN(query_token, patterns::kQueryToken, "valid query token pattern")
CORVANDEL_PATTERN(registry_token, patterns::kRegistryToken, "valid registry token pattern")
CORVANDEL_PATTERN(env_line, patterns::kEnvLine, "valid env line pattern")

#undef CORVANDEL_PATTERN

bool is_env_line(std::string_view line) {
  // Every environment line holds "="; most lines do not.
  if (line.find('=') == std::string_view::npos) return false;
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

std::string replace_secret(const util::Match& match) {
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

std::string apply(RedactionReport& report, std::string_view label, const util::Regex& pattern,
                  std::string_view text, const Replacement& replacement) {
  size_t replaced = 0;
  std::string out;
  if (const auto* rule = std::get_if<SecretRule>(&replacement)) {
    out = pattern.replace_all(text, *rule, &replaced);
  } else {
    out = pattern.replace_all(text, std::get<std::string_view>(replacement), &replaced);
  }
  if (replaced > 0) report.add(std::string(label), replaced);
  return out;
}

std::pair<std::string, RedactionReport> redact_with_report(std::string_view text) {
  RedactionReport report;
  std::string out(text);
  // Most steps find nothing; those leave the text alone instead of copying it.
  auto step = [&](std::string_view label, const util::Regex& pattern, const Replacement& replacement) {
    if (pattern.find(out)) out = apply(report, label, pattern, out, replacement);
  };
  for (const auto& rule : token_rules()) step(rule.label, rule.regex, kMask);
  step("secret_assignment", secret_assignment(), &replace_secret);
  step("secret_flag", secret_flag(), &replace_secret);
  step("auth_header", header_line_auth(), "$1[REDACTED]");
  step("cookie", header_line_cookie(), "$1[REDACTED]");
  step("auth_header", embedded_header(), "$1[REDACTED]");
  step("cookie", embedded_cookie(), "$1[REDACTED]");
  step("url_credentials", url_credentials(), "$1[REDACTED]@");
  step("query_token", query_token(), "$1[REDACTED]");
  step("registry_token", registry_token(), "$1[REDACTED]");
  out = mask_env_lines(out, report);
  return {std::move(out), std::move(report)};
}

std::string redact(std::string_view text) { return redact_with_report(text).first; }

}  // namespace corvandel::redact
