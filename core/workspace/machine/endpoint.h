// The machine endpoint: the one JSON request router through which the
// front end drives the machine session, chat turns, tool approvals,
// project files, text search and git. It does no input or output of its
// own: it is handed one parsed request at a time and answers it with one
// "reply" event to its single listener, reaching the world only through
// its Host and Session (endpoint_session.h).
//
// Mutating methods carry a client UUID in params.request_id and run at
// most once per id: the outcome is kept as a receipt for the life of the
// process and replayed when the same request comes again.
//
// Thread-safe: any number of handle calls run at once, each on its own
// blocking worker; no lock is held while a method runs.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>
#include <tl/expected.hpp>

#include "core/base/util/error.h"
#include "core/workspace/machine/endpoint_session.h"
#include "core/workspace/workspace_search/workspace_search.h"

namespace corvandel::machine::endpoint {

template <class T>
using Outcome = tl::expected<T, std::string>;
// A method's result, or its one English sentence.
using Answer = Outcome<nlohmann::ordered_json>;

// Receipts are dropped (finished ones only) at the next claim once there
// are this many, or once their stored responses pass this many bytes.
inline constexpr std::size_t kReceiptLimit = 4096;
inline constexpr std::size_t kReceiptBytesLimit = 64 * 1024 * 1024;

// One request as the front end sends it.
struct Request {
  std::string id;
  std::string method;
  std::optional<std::string> project_root;
  // Never null; holds JSON null when the request had no params.
  std::shared_ptr<const nlohmann::json> params;

  const nlohmann::json& parameters() const { return *params; }
};

// `id` and `method` strings, `projectRoot` a string or null, `params` any
// value; other keys are ignored.
[[nodiscard]] Result<Request> read_request(const nlohmann::json& value);

// Whether the method mutates and so needs params.request_id.
bool is_idempotent(std::string_view method);

// The compact JSON text of [method, projectRoot or null, params without
// "request_id"] with object keys sorted: equal for the same action.
std::string fingerprint_text(const Request& request);

class Endpoint {
 public:
  Endpoint(std::shared_ptr<Session> session, std::shared_ptr<Host> host);
  ~Endpoint();
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;

  // Handles the request to its end on the calling thread (a chat turn's
  // whole length for chats.send) and sends its one "reply" event.
  void handle(const Request& request);
  // The dispatcher: the method's result without receipts or reply.
  Answer run(const Request& request);
  // The newest subscriber receives every later event, the session's own
  // events too.
  Outcome<void> subscribe(Listener listener);

 private:
  struct Reply {
    bool ok = false;
    std::string body;  // ok: the result as compact JSON; else the message
  };
  struct Slot;
  struct Receipts;

  Reply answer(const Request& request);
  void send(const MachineEvent& event) const;

  // None when the method is not one of machine.*, chats.* or approvals.*.
  std::optional<Answer> session_method(const Request& request);
  Answer chats_send(const Request& request);
  Answer approvals_decide(const nlohmann::json& params);
  Answer request_status(const nlohmann::json& params);
  Answer files(const Request& request);
  Answer source(const Request& request);
  Answer git(const Request& request, const std::filesystem::path& root);
  Answer github(const Request& request, const std::filesystem::path& root);

  std::shared_ptr<Session> session_;
  std::shared_ptr<Host> host_;
  std::shared_ptr<Slot> sink_;
  std::unique_ptr<Receipts> receipts_;
  workspace_search::SearchTable searches_;
};

}  // namespace corvandel::machine::endpoint
