// The git commands of a run, read from git's trace2 events: which ran,
// when each started and how long it took.
#pragma once

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvandel::bench {

// Seconds since the epoch of a trace2 time, "2026-12-15T06:23:36.123456Z".
inline double epoch_of(const std::string& utc) {
  std::tm parts{};
  std::istringstream in(utc);
  in >> std::get_time(&parts, "%Y-%m-%dT%H:%M:%S");
  double fraction = 0;
  if (auto dot = utc.find('.'); dot != std::string::npos) fraction = std::stod("0" + utc.substr(dot, 7));
  return static_cast<double>(::timegm(&parts)) + fraction;
}

// The git subcommand of an argument list: the first word after the
// program that is not an option or an option's value.
inline std::string subcommand(const nlohmann::json& argv) {
  for (std::size_t i = 1; i < argv.size(); ++i) {
    const std::string word = argv[i].get<std::string>();
    if (word == "-c" || word == "-C") {
      ++i;
      continue;
    }
    if (!word.starts_with('-')) return word;
  }
  return "?";
}

struct GitCommand {
  std::string name;
  double start = 0;  // seconds since the epoch
  double ms = 0;
};

// The git processes a run started itself (not their own children), in the
// order they started.
inline std::vector<GitCommand> git_commands(const std::filesystem::path& events) {
  std::map<std::string, GitCommand> by_session;
  std::ifstream in(events);
  std::string line;
  while (std::getline(in, line)) {
    const auto event = nlohmann::json::parse(line, nullptr, false);
    if (!event.is_object() || !event.contains("sid")) continue;
    const std::string sid = event["sid"];
    if (sid.find('/') != std::string::npos) continue;
    if (event["event"] == "start") {
      by_session[sid] = GitCommand{subcommand(event["argv"]), epoch_of(event["time"]), 0};
    } else if (event["event"] == "exit" && by_session.contains(sid)) {
      by_session[sid].ms = event["t_abs"].get<double>() * 1000;
    }
  }
  std::vector<GitCommand> commands;
  for (auto& [sid, command] : by_session) commands.push_back(command);
  std::sort(commands.begin(), commands.end(), [](const GitCommand& a, const GitCommand& b) { return a.start < b.start; });
  return commands;
}

}  // namespace corvandel::bench
