// A relay on 127.0.0.1 for the relay connector's tests: a WebSocket server
// that sends its challenge at once, late or never, checks every event the
// client sends (the id recomputed by a serializer of its own, the BIP-340
// signature verified) and answers as the test asks. Its threads are
// joined when it is destroyed.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvandel::testing {

struct RelayPeerOptions {
  enum class Challenge { AtOnce, AfterEvent, Never };
  enum class Answer { Accept, Reject, OtherIdFirst, Silent };
  // A relay that declines the upgrade, or drops the connection right after
  // the handshake.
  enum class Connection { Kept, Declined, Dropped };
  Challenge challenge = Challenge::AtOnce;
  Answer answer = Answer::Accept;
  Connection connection = Connection::Kept;
  std::string challenge_text = "challenge-7";
  std::string reject_message = "blocked: not a member";
};

// One event the client sent, as the peer saw it.
struct ReceivedEvent {
  std::string verb;
  nlohmann::json event;
  bool id_matches = false;
  bool signature_verifies = false;
};

class RelayPeer {
 public:
  explicit RelayPeer(RelayPeerOptions options = {});
  ~RelayPeer();
  RelayPeer(const RelayPeer&) = delete;
  RelayPeer& operator=(const RelayPeer&) = delete;

  std::uint16_t port() const { return port_; }
  // ws://127.0.0.1:<port>
  std::string url() const;

  // The Host header of every handshake, in order.
  std::vector<std::string> hosts() const;
  // Every text message the clients sent.
  std::vector<std::string> frames() const;
  std::vector<ReceivedEvent> events() const;
  // Connections that ended with the client's close frame.
  int close_frames() const;
  // Connections whose handling has ended.
  int finished_connections() const;

  // The canonical form as the relay computes it, written apart from the
  // client's.
  static std::string canonical(const nlohmann::json& event);

 private:
  struct Server;
  void serve();
  void handle(int fd);

  RelayPeerOptions options_;
  std::unique_ptr<Server> server_;
  std::uint16_t port_ = 0;
  mutable std::mutex lock_;
  std::vector<std::string> hosts_;
  std::vector<std::string> frames_;
  std::vector<ReceivedEvent> events_;
  std::vector<int> open_fds_;
  int close_frames_ = 0;
  int finished_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> connections_;
  std::thread acceptor_;
};

}  // namespace corvandel::testing
