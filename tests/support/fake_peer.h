// The scripted agent peer (tests/fixtures/fake_peer.py) as tests use it: a
// copy of the script in a folder of the test's own, named as the program
// it stands for, with its table of expected lines and replies beside it.
//
//   FakePeer codex(home / "codex-bin", "codex", FakePeer::Mode::Codex, {"app-server", "--stdio"});
//   codex.play({FakePeer::expect({{"method", "initialize"}}), FakePeer::send(...)});
//   command.env("CORVANDEL_CODEX_BIN", codex.path().string());
//   ...
//   codex.wait_for_input([](const json& m) { return m.value("method", "") == "turn/start"; });
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvandel::testing {

class FakePeer {
 public:
  enum class Mode { Codex, Acp };
  using json = nlohmann::json;

  // Copies the script to `folder`/`name`; the peer accepts `argv` (and a
  // lone "--version") and refuses every other argument list.
  FakePeer(const std::filesystem::path& folder, const std::string& name, Mode mode,
           std::vector<std::string> argv);

  const std::filesystem::path& path() const { return path_; }
  const std::filesystem::path& log_path() const { return log_; }

  // Replaces the steps the next start plays.
  FakePeer& play(std::vector<json> steps);
  FakePeer& version(const std::string& text);

  // Steps (see the script for their meaning).
  static json expect(json members) { return {{"expect", std::move(members)}}; }
  static json send(json message) { return {{"send", std::move(message)}}; }
  static json raw(const std::string& text, std::size_t repeat = 1) { return {{"raw", text}, {"repeat", repeat}}; }
  static json raw_hex(const std::string& hex) { return {{"raw_hex", hex}}; }
  static json to_stderr(const std::string& text) { return {{"stderr", text}}; }
  static json exit_with(int code) { return {{"exit", code}}; }
  static json writes_file(const std::string& name, const std::string& text) {
    return {{"write_file", name}, {"text", text}};
  }
  static json stall() { return {{"stall", true}}; }

  // The log's records in order: {"argv","cwd","pid"} per start, {"in",
  // "mono"} per line read.
  std::vector<json> records() const;
  // The messages read, over every start.
  std::vector<json> inputs() const;
  // The starts: their {"argv","cwd","pid"} records.
  std::vector<json> starts() const;
  // Waits (without a time limit) until the peer has read a message for
  // which `match` holds, and returns its record.
  json wait_for_input(const std::function<bool(const json&)>& match) const;

 private:
  void write_config() const;

  std::filesystem::path path_;
  std::filesystem::path log_;
  Mode mode_;
  std::vector<std::string> argv_;
  std::string version_;
  std::vector<json> steps_;
};

// True for a message whose "method" is `method`.
std::function<bool(const nlohmann::json&)> method_is(const std::string& method);

// Steps of a Codex app-server as the program meets it.
namespace codex_script {

using json = nlohmann::json;

// "initialize", "initialized", "thread/start" (or "thread/resume" of
// `thread`) answered with `thread` in the peer's working folder, and
// "turn/start" answered with `turn`.
std::vector<json> handshake(const std::string& thread, const std::string& turn, bool resume = false);
// A notification of the turn: "threadId" and "turnId" added to `params`.
json notify(const std::string& method, const std::string& thread, const std::string& turn, json params = {});
// An agent message item, started and completed.
std::vector<json> agent_message(const std::string& thread, const std::string& turn, const std::string& item,
                                const std::string& text);
json turn_completed(const std::string& thread, const std::string& turn, const std::string& status = "completed");

}  // namespace codex_script

}  // namespace corvandel::testing
