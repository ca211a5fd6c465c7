// One dot task as the panel shows it: its task-log line joined with its
// report file and the report in plain words.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "core/dot/task_log/task_log.h"

namespace corvandel::desktop_dot::task {

struct DotTask {
  std::string id;
  std::int64_t ts = 0;
  std::string project;
  std::string project_name;
  std::string agent;
  std::string task;
  std::string status;
  std::string result;
  std::string worktree;
  std::string branch;
  std::string text;
  std::string next_step;

  bool operator==(const DotTask&) const = default;
};

void to_json(nlohmann::ordered_json& out, const DotTask& task);

// Letters, digits and hyphens only: the ids that may name a report file.
bool plain_id(std::string_view id);
// The path's last component as text (bad UTF-8 as U+FFFD); empty when none.
std::string last_name(const std::filesystem::path& path);

DotTask with_report(const std::filesystem::path& home, const dot::task_log::TaskLine& line);

}  // namespace corvandel::desktop_dot::task
