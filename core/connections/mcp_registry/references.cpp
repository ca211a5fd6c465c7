#include "core/connections/mcp_registry/references.h"

#include <algorithm>

#include "core/base/util/text.h"

namespace corvandel::mcp_registry::references {

namespace {

constexpr std::string_view kBearer = "Bearer ";

// Every `open` NAME "}" whose NAME is a variable name, rewritten as `to`
// NAME "}"; anything else is copied as it stands. An opening preceded by
// `not_after` is no reference of that form ("${env:X}" holds no "{env:X}").
std::string rewrite_references(std::string_view text, std::string_view open, std::string_view to,
                               char not_after = '\0') {
  std::string out;
  std::size_t at = 0;
  while (true) {
    const std::size_t start = text.find(open, at);
    if (start == std::string_view::npos) break;
    const std::size_t close = text.find('}', start + open.size());
    if (close == std::string_view::npos) break;
    const std::string_view name = text.substr(start + open.size(), close - start - open.size());
    const bool excluded = not_after != '\0' && start > 0 && text[start - 1] == not_after;
    if (excluded || !is_env_name(name)) {
      out.append(text.substr(at, start + open.size() - at));
      at = start + open.size();
      continue;
    }
    out.append(text.substr(at, start - at)).append(to).append(name).append("}");
    at = close + 1;
  }
  out.append(text.substr(at));
  return out;
}

}  // namespace

bool is_env_name(std::string_view name) {
  auto word = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  return !name.empty() && word(name.front()) &&
         std::all_of(name.begin(), name.end(), [&](char c) { return word(c) || (c >= '0' && c <= '9'); });
}

std::string to_opencode(std::string_view text) { return rewrite_references(text, "${", "{env:"); }
std::string from_opencode(std::string_view text) { return rewrite_references(text, "{env:", "${", '$'); }

std::optional<std::string> whole_reference(std::string_view value) {
  if (!value.starts_with("${") || !value.ends_with('}')) return std::nullopt;
  std::string_view name = value.substr(2, value.size() - 3);
  if (!is_env_name(name)) return std::nullopt;
  return std::string(name);
}

PassedVariables split_passed(const StringMap& env) {
  PassedVariables split;
  for (const auto& [name, value] : env) {
    if (whole_reference(value) == name) {
      split.names.push_back(name);
    } else {
      split.kept[name] = value;
    }
  }
  return split;
}

CodexHeaders split_codex_headers(const StringMap& headers) {
  CodexHeaders split;
  for (const auto& [name, value] : headers) {
    std::optional<std::string> bearer;
    if (util::equals_ignoring_ascii_case(name, "Authorization") && value.starts_with(kBearer)) {
      bearer = whole_reference(std::string_view(value).substr(kBearer.size()));
    }
    if (bearer && !split.bearer_variable) {
      split.bearer_variable = std::move(bearer);
    } else if (auto variable = whole_reference(value)) {
      split.from_variables[name] = std::move(*variable);
    } else {
      split.kept[name] = value;
    }
  }
  return split;
}

}  // namespace corvandel::mcp_registry::references
