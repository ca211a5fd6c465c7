// What the program leaves to the store's other clients, done the way such
// a client would: inserting queued conversations, queueing follow-up turns,
// storing answers and setting the cancelled flag. Records are written as
// JSON of the writer's own making, so that tests also check that the
// worker reads what it did not write itself.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvandel::testing {

struct QueuedConversation {
  std::string workspace;
  std::string agent = "codex";
  std::string request = "Fix the failing test";
  std::string task_name = "Repair";
  std::string instructions = "Keep the change small.";
  // Each {"id","name","path"}.
  nlohmann::json skills = nlohmann::json::array();
  std::string owner = "scheduler-1";
  bool cancelled = false;
};

class ConversationWriter {
 public:
  using json = nlohmann::json;

  // Opens (creating) the workflow store in `store_directory`.
  explicit ConversationWriter(std::filesystem::path store_directory);
  ~ConversationWriter();
  ConversationWriter(const ConversationWriter&) = delete;
  ConversationWriter& operator=(const ConversationWriter&) = delete;

  const std::filesystem::path& store_directory() const { return store_directory_; }

  // A new conversation at turn 1, "queued"; returns its id.
  std::string queue(const QueuedConversation& conversation);
  // The next turn of a conversation that has ended its last: "queued",
  // not cancelled, no pending requests, no error and no `providerTurnId`
  // (unless `keep_provider_turn`, which a well-behaved client never does).
  std::int64_t queue_follow_up(const std::string& id, const std::string& request, bool keep_provider_turn = false);

  // Stores the answer text as given (well-formed or not).
  void answer(const std::string& id, std::int64_t turn, const std::string& request_id, const std::string& answer);
  void answer(const std::string& id, std::int64_t turn, const std::string& request_id, const json& answer);
  void cancel(const std::string& id);

  // The stored record and its row's columns.
  json record(const std::string& id);
  json summary(const std::string& id);
  std::string status_column(const std::string& id);
  std::int64_t updated_at_column(const std::string& id);
  // The raw row, to tell that nothing changed.
  std::string record_text(const std::string& id);

  // Waits (without a time limit) until the stored record satisfies `done`.
  json wait_for(const std::string& id, const std::function<bool(const json&)>& done);
  // Until the record's status is not one of the active four.
  json wait_until_ended(const std::string& id);

  // Rewrites the stored record (and its summary and status) as given.
  void overwrite(const std::string& id, const json& record);

 private:
  struct Store;
  std::filesystem::path store_directory_;
  std::unique_ptr<Store> store_;
};

// The record's "status" is an active one.
bool active_status(const nlohmann::json& record);

}  // namespace corvandel::testing
