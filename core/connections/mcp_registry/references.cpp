/*
 * Finds, rewrites and takes apart variable references in text. One scanner, rewrite_references,
 * serves the conversions between forms, the listing of names and the filling in of values; those
 * callers differ in the forms and the callback they pass. The two split functions look at whole
 * values instead, for agents that take variable names in members of their own. No state is kept
 * and the environment is not read.
 */
#include "core/connections/mcp_registry/references.h"

#include <algorithm>
#include <functional>
#include <initializer_list>

#include "core/base/util/text.h"

namespace corvandel::mcp_registry::references {

namespace {

constexpr std::string_view kBearer = "Bearer ";

struct Form {
  std::string_view open;
  // An opening right after this character is no reference of the form
  // ("${env:X}" holds no "{env:X}").
  char not_after = '\0';
};
constexpr Form kRegistryForm{"${"};
constexpr Form kOpenCodeForm{"{env:", '$'};

using Replacement = std::function<std::optional<std::string>(std::string_view name)>;

// After a refused match the search goes on one character later, so a good opening further on is
// still found: in "${env:A} {env:B}" the match at 1 is refused for the "$" before it and 9 is
// returned.
std::size_t find_opening(std::string_view text, const Form& form, std::size_t from) {
  std::size_t found = text.find(form.open, from);
  while (found != std::string_view::npos && form.not_after != '\0' && found > 0 && text[found - 1] == form.not_after) {
    found = text.find(form.open, found + 1);
  }
  return found;
}

// Every reference of one of the forms (an opening, a variable name, "}")
// replaced by what `replace` gives for its name; none keeps it as written,
// and so is anything else. Replacements are not read again.
std::string rewrite_references(std::string_view text, std::initializer_list<Form> forms, const Replacement& replace) {
  std::string out;
  // `copied` is the end of the text already written out and `scan` the start of the next search.
  // After a refused reference `scan` runs ahead, and the text between them is written with the
  // next replacement or the tail.
  std::size_t copied = 0;
  std::size_t scan = 0;
  while (true) {
    const Form* form = nullptr;
    std::size_t start = std::string_view::npos;
    for (const Form& candidate : forms) {
      const std::size_t found = find_opening(text, candidate, scan);
      // npos is the largest value, so a form that does not occur can't win, and the earliest
      // opening is taken whichever form it has.
      if (found < start) {
        start = found;
        form = &candidate;
      }
    }
    if (form == nullptr) break;
    const std::size_t name_at = start + form->open.size();
    const std::size_t close = text.find('}', name_at);
    // With no "}" after this opening there is none after a later one either, so the search can
    // end.
    if (close == std::string_view::npos) break;
    const std::string_view name = text.substr(name_at, close - name_at);
    std::optional<std::string> replacement = is_env_name(name) ? replace(name) : std::nullopt;
    if (!replacement) {
      // Goes on just past the opening, not past the "}", so a reference inside a refused one still
      // counts: "${a ${B}" refuses the name "a ${B" and then finds B.
      scan = name_at;
      continue;
    }
    out.append(text.substr(copied, start - copied)).append(*replacement);
    copied = scan = close + 1;
  }
  out.append(text.substr(copied));
  return out;
}

}  // namespace

bool is_env_name(std::string_view name) {
  auto word = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  return !name.empty() && word(name.front()) &&
         std::all_of(name.begin(), name.end(), [&](char c) { return word(c) || (c >= '0' && c <= '9'); });
}

std::string to_opencode(std::string_view text) {
  return rewrite_references(text, {kRegistryForm}, [](std::string_view name) { return "{env:" + std::string(name) + "}"; });
}

std::string from_opencode(std::string_view text) {
  return rewrite_references(text, {kOpenCodeForm}, [](std::string_view name) { return "${" + std::string(name) + "}"; });
}

std::vector<std::string> referenced_names(std::string_view text) {
  std::vector<std::string> names;
  (void)rewrite_references(text, {kRegistryForm, kOpenCodeForm}, [&](std::string_view name) {
    names.emplace_back(name);
    // Giving none leaves the text as it is; the copy is thrown away and just the names matter. A
    // variable referenced twice is listed twice.
    return std::nullopt;
  });
  return names;
}

std::string resolve(std::string_view text, const std::function<std::optional<std::string>(std::string_view)>& value_of) {
  return rewrite_references(text, {kRegistryForm, kOpenCodeForm}, value_of);
}

std::optional<std::string> whole_reference(std::string_view value) {
  if (!value.starts_with("${") || !value.ends_with('}')) return std::nullopt;
  // The 3 stands for "${" and "}". The shortest value to get here is "${}", so the length can't go
  // below zero, and its empty name is refused next.
  std::string_view name = value.substr(2, value.size() - 3);
  if (!is_env_name(name)) return std::nullopt;
  return std::string(name);
}

PassedVariables split_passed(const StringMap& env) {
  PassedVariables split;
  for (const auto& [name, value] : env) {
    // An empty optional equals no name, so plain text is kept. TOKEN="${TOKEN}" is passed by name,
    // while TOKEN="${OTHER}" is kept as text.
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
    // The header name is matched in any case but the scheme exactly: "bearer ${X}" stays an
    // ordinary header.
    if (util::equals_ignoring_ascii_case(name, "Authorization") && value.starts_with(kBearer)) {
      bearer = whole_reference(std::string_view(value).substr(kBearer.size()));
    }
    // There is room for one bearer variable. A further one falls through and, as "Bearer ${X}" is
    // no whole reference, is kept as written.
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
