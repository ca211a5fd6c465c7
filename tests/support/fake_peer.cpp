/*
 * Installs a scripted peer and reads back what it did. The constructor, play and version each end
 * by rewriting peer.json beside the script, while records parses the log anew on each call and
 * inputs, starts and wait_for_input filter its result. The codex_script functions only build
 * steps, which a test hands over through play.
 */
#include "tests/support/fake_peer.h"

#include <fstream>
#include <optional>
#include <stdexcept>

#include "tests/support/test_support.h"

namespace corvandel::testing {

namespace fs = std::filesystem;

FakePeer::FakePeer(const fs::path& folder, const std::string& name, Mode mode, std::vector<std::string> argv)
    : path_(folder / name), log_(folder / (name + ".log")), mode_(mode), argv_(std::move(argv)) {
  fs::create_directories(folder);
  // Overwrites a script already there but leaves the log alone, so records of an earlier peer at
  // the same path would still be read.
  fs::copy_file(CORVANDEL_FAKE_PEER_SCRIPT, path_, fs::copy_options::overwrite_existing);
  fs::permissions(path_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
  version_ = mode == Mode::Codex ? "codex-cli 0.50.0\n" : "claude-code-acp 0.5.0\n";
  write_config();
}

FakePeer& FakePeer::play(std::vector<json> steps) {
  steps_ = std::move(steps);
  write_config();
  return *this;
}

FakePeer& FakePeer::version(const std::string& text) {
  version_ = text;
  write_config();
  return *this;
}

void FakePeer::write_config() const {
  json config = {{"mode", mode_ == Mode::Codex ? "codex" : "acp"},
                 {"version", version_},
                 {"argv", argv_},
                 {"log", log_.string()},
                 {"steps", steps_}};
  // Replaced whole, so that a peer starting meanwhile never reads half.
  const fs::path staged = path_.parent_path() / "peer.json.new";
  write_file(staged, config.dump());
  // Both names lie in one folder, so the rename stays within one file system and replaces the file
  // in a single step.
  fs::rename(staged, path_.parent_path() / "peer.json");
}

std::vector<FakePeer::json> FakePeer::records() const {
  std::vector<json> out;
  std::ifstream in(log_);
  std::string line;
  // A record is complete once its line feed is there.
  while (std::getline(in, line)) {
    // getline sets eof when the text ends before a line feed, so a log of one whole line and half
    // of the next gives one record, and the half is not parsed. A log that cannot be opened gives
    // none.
    if (in.eof()) break;
    out.push_back(json::parse(line));
  }
  return out;
}

std::vector<FakePeer::json> FakePeer::inputs() const {
  std::vector<json> out;
  for (const json& record : records()) {
    if (record.contains("in")) out.push_back(record["in"]);
  }
  return out;
}

std::vector<FakePeer::json> FakePeer::starts() const {
  std::vector<json> out;
  for (const json& record : records()) {
    if (record.contains("argv")) out.push_back(record);
  }
  return out;
}

FakePeer::json FakePeer::wait_for_input(const std::function<bool(const json&)>& match) const {
  std::optional<json> found;
  wait_until([&] {
    for (const json& record : records()) {
      if (record.contains("in") && match(record["in"])) {
        // The whole record is kept, though match sees only the message. The search begins at the
        // oldest record, so a message read before this call counts too.
        found = record;
        return true;
      }
    }
    return false;
  });
  return *found;
}

std::function<bool(const nlohmann::json&)> method_is(const std::string& method) {
  return [method](const nlohmann::json& message) {
    // The const lookup needs a key that exists, so contains has to come first.
    return message.is_object() && message.contains("method") && message["method"] == method;
  };
}

namespace codex_script {

std::vector<json> handshake(const std::string& thread, const std::string& turn, bool resume) {
  // The requests are expected with ids 1, 2 and 3 in this order, and each reply repeats its
  // request's id. Only a resume expects a thread id here; a new thread gets its id from the reply.
  json open = {{"id", 2}, {"method", resume ? "thread/resume" : "thread/start"}};
  if (resume) open["params"] = {{"threadId", thread}, {"excludeTurns", true}};
  return {
      FakePeer::expect({{"id", 1}, {"method", "initialize"}}),
      FakePeer::send({{"id", 1}, {"result", {{"userAgent", "fake"}}}}),
      FakePeer::expect({{"method", "initialized"}}),
      FakePeer::expect(open),
      FakePeer::send({{"id", 2}, {"result", {{"thread", {{"id", thread}, {"cwd", "$CWD"}}}}}}),
      FakePeer::expect({{"id", 3}, {"method", "turn/start"}, {"params", {{"threadId", thread}}}}),
      FakePeer::send({{"id", 3}, {"result", {{"turn", {{"id", turn}, {"status", "inProgress"}}}}}}),
  };
}

json notify(const std::string& method, const std::string& thread, const std::string& turn, json params) {
  // The default argument is null and becomes an empty object, leaving just the two ids.
  if (params.is_null()) params = json::object();
  params["threadId"] = thread;
  params["turnId"] = turn;
  return FakePeer::send({{"method", method}, {"params", params}});
}

std::vector<json> agent_message(const std::string& thread, const std::string& turn, const std::string& item,
                                const std::string& text) {
  return {
      notify("item/started", thread, turn, {{"item", {{"type", "agentMessage"}, {"id", item}, {"text", ""}}}}),
      notify("item/completed", thread, turn, {{"item", {{"type", "agentMessage"}, {"id", item}, {"text", text}}}}),
  };
}

// The turn's id sits inside a "turn" object here, so notify, which adds a flat "turnId", is not
// used.
json turn_completed(const std::string& thread, const std::string& turn, const std::string& status) {
  return FakePeer::send({{"method", "turn/completed"},
                         {"params", {{"threadId", thread}, {"turn", {{"id", turn}, {"status", status}}}}}});
}

}  // namespace codex_script

}  // namespace corvandel::testing
