// The ACP run's cancel handle with a real approvals queue and real pipes:
// the end of a turn denies only its own approvals, a cancel writes
// "session/cancel" only once the session is known, and a cancel never
// hangs on an agent whose input is full.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/control/approvals/approvals.h"
#include "src/chat/acp_run.h"

namespace corvandel::chat::acp_run {
namespace {

using control::approvals::ApprovalRequest;
using control::approvals::Queue;

struct Pipe {
  util::UniqueFd read_end;
  util::UniqueFd write_end;
};

Pipe make_pipe() {
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  return Pipe{util::UniqueFd(fds[0]), util::UniqueFd(fds[1])};
}

std::string read_some(int fd) {
  char buffer[4096];
  const ssize_t n = ::read(fd, buffer, sizeof buffer);
  return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

std::string submit(Queue& queue, const std::string& run_id) {
  ApprovalRequest request;
  request.source = "acp:kimi";
  request.run_id = run_id;
  request.tool_name = "edit";
  return queue.submit(std::move(request)).id;
}

TEST(AcpCancelHandle, TheEndOfATurnDeniesOnlyItsOwnApprovals) {
  auto queue = std::make_shared<Queue>();
  const std::string own = submit(*queue, "r1");
  const std::string other = submit(*queue, "r2");
  Pipe pipe = make_pipe();
  CancelHandle handle("r1", std::move(pipe.write_end), queue);
  EXPECT_FALSE(handle.expired());
  handle.expire_approvals();
  EXPECT_TRUE(handle.expired());
  ASSERT_EQ(queue->pending().size(), 1u);
  EXPECT_EQ(queue->pending().front().id, other);
  // The denial waits for the waiter that comes to collect it.
  const auto resolution = queue->wait(own);
  EXPECT_FALSE(resolution.allowed());
  EXPECT_EQ(resolution.reason, "The agent turn ended");
}

TEST(AcpCancelHandle, ACancelNeedsTheSessionAndAHandle) {
  auto queue = std::make_shared<Queue>();
  Pipe pipe = make_pipe();
  auto handle = std::make_shared<CancelHandle>("c1", std::move(pipe.write_end), queue);
  EXPECT_FALSE(cancel("c1"));  // not registered
  register_handle("c1", handle);
  const std::string waiting = submit(*queue, "c1");
  EXPECT_FALSE(cancel("c1"));  // no session yet, but its approvals are over
  EXPECT_TRUE(handle->expired());
  EXPECT_TRUE(queue->pending().empty());
  EXPECT_EQ(queue->wait(waiting).reason, "The agent turn ended");

  handle->set_session("s1");
  EXPECT_TRUE(cancel("c1"));
  EXPECT_EQ(read_some(pipe.read_end.get()),
            R"({"jsonrpc":"2.0","method":"session/cancel","params":{"sessionId":"s1"}})"
            "\n");
  unregister("c1");
  EXPECT_FALSE(cancel("c1"));
}

TEST(AcpCancelHandle, ACancelGivesUpAtOnceWhenTheAgentsInputIsFull) {
  Pipe pipe = make_pipe();
  // Fill the pipe as an agent that stopped reading would leave it.
  const int flags = ::fcntl(pipe.write_end.get(), F_GETFL);
  ASSERT_EQ(::fcntl(pipe.write_end.get(), F_SETFL, flags | O_NONBLOCK), 0);
  const std::string block(4096, 'x');
  while (::write(pipe.write_end.get(), block.data(), block.size()) > 0) {
  }
  ASSERT_EQ(errno, EAGAIN);
  ASSERT_EQ(::fcntl(pipe.write_end.get(), F_SETFL, flags), 0);

  auto handle = std::make_shared<CancelHandle>("full", std::move(pipe.write_end), nullptr);
  handle->set_session("s1");
  register_handle("full", handle);
  EXPECT_FALSE(cancel("full"));
  unregister("full");
}

// Only Copilot's chats keep to their exact session; the catalogue's agents
// may start anew with a recap.
TEST(AcpTurnRequest, OnlyCopilotKeepsToItsExactSession) {
  EXPECT_TRUE(exact_session("copilot"));
  for (const char* agent : {"acp:kimi", "acp:copilot", "claude", "Copilot", ""}) {
    EXPECT_FALSE(exact_session(agent)) << agent;
  }
}

}  // namespace
}  // namespace corvandel::chat::acp_run
