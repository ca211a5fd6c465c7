// A stdio MCP server for the tool-list probe's tests, a native executable
// as the probe requires. argv[1] picks how it behaves:
//   tools NAME…   answers initialize and tools/list with the names
//   chatty NAME…  as tools, after a line without "jsonrpc", a notification
//                 and a request of its own ("roots/list", id "r-7"), and a
//                 stale reply with id 1 before the real tools/list reply
//   many          lists 250 tools; the 6th name is 121 bytes, the 7th holds
//                 a line feed
//   die           exits once it has read the first message
//   garbage       writes a line that is not JSON
//   flood         writes a line longer than the probe reads
//   error         answers tools/list with an error
//   no-tools      answers tools/list without a tool array
//   stall         answers initialize, starts a child in its own group,
//                 and never answers again
// With FAKE_RECORD set, it appends to that file one JSON line about itself
// ({"pid","pgid","cwd","env":[names]}), every line it receives, and for
// stall its child's {"child": pid}.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

extern char** environ;

namespace {

using nlohmann::json;

void record(const std::string& line) {
  const char* path = std::getenv("FAKE_RECORD");
  if (path == nullptr) return;
  std::ofstream out(path, std::ios::app);
  out << line << '\n';
}

void send(const json& message) {
  std::cout << message.dump() << '\n' << std::flush;
}

void send_raw(const std::string& text) { std::cout << text << std::flush; }

void record_self() {
  std::vector<std::string> names;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string text(*entry);
    names.push_back(text.substr(0, text.find('=')));
  }
  std::sort(names.begin(), names.end());
  char cwd[4096] = {};
  if (::getcwd(cwd, sizeof cwd) == nullptr) cwd[0] = '\0';
  record(json{{"pid", ::getpid()}, {"pgid", ::getpgrp()}, {"cwd", cwd}, {"env", names}}.dump());
}

bool read_message(json& message) {
  std::string line;
  while (std::getline(std::cin, line)) {
    record(line);
    message = json::parse(line, nullptr, false);
    if (!message.is_discarded()) return true;
  }
  return false;
}

json reply(const json& id, json result) { return {{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}}; }

json tool_list(const std::vector<std::string>& names) {
  json tools = json::array();
  for (const auto& name : names) tools.push_back({{"name", name}, {"inputSchema", {{"type", "object"}}}});
  return {{"tools", tools}};
}

json initialize_result() {
  return {{"protocolVersion", "2024-11-05"},
          {"capabilities", {{"tools", json::object()}}},
          {"serverInfo", {{"name", "fake"}, {"version", "1"}}}};
}

[[noreturn]] void stay() {
  while (true) ::pause();
}

int serve(const std::string& mode, const std::vector<std::string>& names) {
  json message;
  while (read_message(message)) {
    const std::string method = message.value("method", "");
    if (method == "initialize") {
      if (mode == "chatty") {
        send(json{{"hello", 1}});
        send(json{{"jsonrpc", "2.0"}, {"method", "notifications/message"}, {"params", json::object()}});
        send(json{{"jsonrpc", "2.0"}, {"id", "r-7"}, {"method", "roots/list"}});
        json refusal;
        if (!read_message(refusal)) return 1;
      }
      send(reply(message["id"], initialize_result()));
      if (mode == "stall") {
        const pid_t child = ::fork();
        if (child == 0) stay();
        record(json{{"child", child}}.dump());
      }
    } else if (method == "tools/list") {
      if (mode == "stall") continue;
      if (mode == "chatty") send(reply(1, initialize_result()));
      if (mode == "error") {
        send(json{{"jsonrpc", "2.0"}, {"id", message["id"]}, {"error", {{"code", -1}, {"message", "no"}}}});
      } else if (mode == "no-tools") {
        send(reply(message["id"], json::object()));
      } else if (mode == "many") {
        std::vector<std::string> many;
        for (int i = 0; i < 250; ++i) many.push_back("tool_" + std::to_string(i));
        many[5] = std::string(121, 'n');
        many[6] = "line\nfeed";
        send(reply(message["id"], tool_list(many)));
      } else {
        send(reply(message["id"], tool_list(names)));
      }
    }
  }
  if (mode == "stall") stay();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  record_self();
  const std::string mode = argc > 1 ? argv[1] : "tools";
  const std::vector<std::string> names(argv + std::min(argc, 2), argv + argc);
  if (mode == "die") {
    json first;
    return read_message(first) ? 0 : 1;
  }
  if (mode == "garbage") send_raw("this is not json\n");
  if (mode == "flood") send_raw(std::string(300'000, 'x') + "\n");
  if (mode == "garbage" || mode == "flood") stay();
  return serve(mode, names);
}
