// The maintenance tools' way to GitHub: the GitHub CLI run once per
// operation, bounded in time and output, its failures turned into one short
// sentence. Opens an issue for a task given as a prompt, reads an issue's
// state and labels, and lists the open pull requests of our own
// maintenance runs (head branch "corvandel/...").
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>
#include <tl/expected.hpp>

#include "core/automation/mcp_server/maint_tools/context.h"

namespace corvandel::mcp_server::maint_tools::github {

// gh with the arguments, its standard output on exit 0; otherwise "gh could
// not start: …", "gh failed: …" (the output collector's failure), "gh timed
// out" after 20 s, or the first non-blank line of its standard error,
// redacted and cut to 200 characters ("gh failed" when there is none).
tl::expected<std::string, std::string> gh(const EngineConfig& config, const std::vector<std::string>& arguments);

// Opens an issue carrying the label, titled after the body's first line;
// its number.
tl::expected<std::uint64_t, std::string> create_issue(const EngineConfig& config, const std::string& repository,
                                                      const std::string& label, const std::string& body);

struct Issue {
  bool open = false;
  // In gh's order.
  std::vector<std::string> labels;
};

tl::expected<Issue, std::string> issue(const EngineConfig& config, const std::string& repository,
                                       std::uint64_t number);

// The open pull requests whose head branch begins with "corvandel/", each
// {"branch", "draft", "number", "repository", "title", "url"}: an array.
tl::expected<nlohmann::json, std::string> open_prs(const EngineConfig& config, const std::string& repository);

// The list_prs tool: the open pull requests of one repository ("repo") or
// of the first ten enrolled ones, at most "limit" (20 by default, 1–100),
// with one "errors" entry per repository gh could not list.
control::protocol::CallResult list_prs(const ToolContext& context, const nlohmann::json& arguments);

namespace detail {
// gh under another time limit, so that a test reaches the time-out
// without waiting out the real one.
tl::expected<std::string, std::string> gh_within(const EngineConfig& config, const std::vector<std::string>& arguments,
                                                 std::chrono::nanoseconds limit);
}  // namespace detail

}  // namespace corvandel::mcp_server::maint_tools::github
