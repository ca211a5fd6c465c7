// The scheduler's control loop in this process, on a socket folder of the
// test's own: what it answers, how it frames, who may stop it and what it
// leaves at the socket path.
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "core/automation/background/background_internal.h"
#include "core/base/util/owned_thread.h"
#include "core/base/util/unix_socket.h"
#include "core/base/util/uuid.h"
#include "core/work/automations/service.h"
#include "tests/support/test_support.h"

namespace corvandel::automations::background {
namespace {

namespace fs = std::filesystem;
using corvandel::testing::TempDir;

// Sends raw bytes, ends the request side and returns the reply line.
std::string exchange(const fs::path& socket, const std::string& bytes) {
  util::UniqueFd fd = util::unix_socket::connect_to(socket).value();
  EXPECT_TRUE(util::unix_socket::send_all(fd.get(), bytes));
  ::shutdown(fd.get(), SHUT_WR);
  // Reads to end of stream, so it returns only once the server has closed its side. The half-close
  // above lets a request without a newline reach the server as finished, not as one still being
  // typed.
  return util::read_all(fd.get()).value();
}

// One scheduler serving on the test's folder, run on a thread of the test.
class Server {
 public:
  Server(const fs::path& store, const fs::path& folder) : store_(store), folder_(folder) {}
  ~Server() {
    // A test that failed half-way still ends its server.
    if (thread_.running()) {
      // A stop is accepted only with the current owner, so the owner is asked for first. If no
      // status comes back, nothing is sent and the join waits for the loop to end by itself.
      if (auto status = status_of()) (void)request_at(socket(), status->owner);
      thread_.join();
    }
  }

  void start() {
    // The thread works on this object's members and writes result_, so a Server must stay at its
    // address until the thread has been joined.
    thread_ = util::OwnedThread::start("test-scheduler", [this] { result_ = run_control_in(store_, folder_); }).value();
  }
  // Waits until the socket answers (the runner holds its lock by then).
  SchedulerStatus wait_until_serving() {
    Result<SchedulerStatus> status = fail("not asked yet");
    // The lambda keeps each try's outcome in status, so the reply that ended the wait is also the
    // one returned, without another request.
    corvandel::testing::wait_until([&] { return (status = status_of()).has_value(); });
    return *status;
  }
  // The loop's thread writes result_ as its last step, so it may be read only after the join.
  Result<void> join() {
    thread_.join();
    return result_;
  }

  fs::path socket() const { return socket_path_in(folder_, store_).value(); }
  // Without an owner request_at asks for the status; with one it asks that scheduler to stop.
  Result<SchedulerStatus> status_of() const { return request_at(socket(), std::nullopt); }

 private:
  fs::path store_;
  fs::path folder_;
  // Members are destroyed in reverse order, result_ before thread_. The join in the destructor's
  // body therefore has to come first, or the loop could write to a result_ that is gone.
  util::OwnedThread thread_;
  Result<void> result_;
};

class ControlLoopTest : public ::testing::Test {
 protected:
  // Must stay the first member, as the two paths below are built from it. GoogleTest makes a new
  // fixture for each test, so no socket or store carries over.
  TempDir temp_;
  fs::path store_ = temp_ / "store";
  fs::path folder_ = temp_ / "sockets";
};

TEST_F(ControlLoopTest, AnswersStatusAndStopsOnlyForItsOwner) {
  Server server(store_, folder_);
  server.start();
  const SchedulerStatus status = server.wait_until_serving();
  EXPECT_TRUE(status.running);
  EXPECT_EQ(status.message, service::kRunningMessage);
  EXPECT_TRUE(util::is_uuid(status.owner)) << status.owner;

  struct stat st {};
  // lstat does not follow links, so a symbolic link to a socket would fail the type check below.
  ASSERT_EQ(::lstat(server.socket().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A new UUID is well formed but belongs to nobody, so the refusal comes from the owner
  // comparison and not from the format.
  auto stale = request_at(server.socket(), std::string(util::new_uuid_v4()));
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().message(), kOwnerChanged);
  EXPECT_EQ(server.status_of().value(), status) << "a refused stop changes nothing";

  // The reply still says running, because it is sent before the loop has ended. Only after the
  // join may the test expect the socket to be gone.
  const SchedulerStatus stopping = request_at(server.socket(), status.owner).value();
  EXPECT_EQ(stopping, (SchedulerStatus{true, std::string(kStoppingMessage), status.owner}));
  ASSERT_TRUE(server.join());
  EXPECT_FALSE(fs::exists(fs::symlink_status(server.socket())));
}

TEST_F(ControlLoopTest, MalformedRequestsGetAnErrorReplyAndServingGoesOn) {
  Server server(store_, folder_);
  server.start();
  const SchedulerStatus status = server.wait_until_serving();
  const std::string invalid = R"({"status":null,"error":"Invalid scheduler control message"})"
                              "\n";
  const std::string head = R"({"action":"status","pad":")";
  // The size counts the whole line, newline included. The three bytes taken off are the closing
  // quote, the brace and the newline: for 8192, the head's 26 bytes plus 8163 times x plus 3.
  auto padded = [&](std::size_t size) { return head + std::string(size - head.size() - 3, 'x') + "\"}\n"; };
  struct Case {
    std::string sent;
    std::string reply;
  };
  // A line of 8192 bytes is still answered and one more byte is refused. Complete JSON without its
  // newline is refused too. An extra field is let through for a status but not for a stop; the
  // last case names the right owner, so a stop that ignored the field would end the server and
  // break the checks after the loop.
  const Case cases[] = {
      {padded(8192), reply_line(Reply{status, std::nullopt}) + "\n"},
      {padded(8193), invalid},
      {R"({"action":"status"})", invalid},
      {"", invalid},
      {"{\"action\":\"stop\",\"owner\":\"" + status.owner + "\",\"now\":true}\n",
       R"({"status":null,"error":"unknown field `now`, expected `action` or `owner`"})"
       "\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(exchange(server.socket(), c.sent), c.reply) << c.sent.substr(0, 60);
  // A client that says nothing is given up on after its read time-out.
  util::UniqueFd silent = util::unix_socket::connect_to(server.socket()).value();
  // This client neither sends nor half-closes, so the read ends only when the server gives up. The
  // text is the system's message for EAGAIN, which a timed-out receive reports.
  EXPECT_EQ(util::read_all(silent.get()).value(),
            R"({"status":null,"error":"Resource temporarily unavailable"})"
            "\n");
  // The same owner in the reply shows that it is still the same scheduler, not merely that
  // something answers.
  EXPECT_EQ(server.status_of().value(), status);
}

TEST_F(ControlLoopTest, ReplacesOnlyThisUsersStaleSocket) {
  // Closing a listening Unix socket does not remove its path, so the block below leaves a socket
  // file on which nobody answers.
  const fs::path socket = socket_path_in(folder_, store_).value();
  {
    // Left by a scheduler that crashed.
    util::UniqueFd crashed = util::unix_socket::listen_at(socket).value();
  }
  Server server(store_, folder_);
  server.start();
  const SchedulerStatus status = server.wait_until_serving();
  ASSERT_TRUE(request_at(socket, status.owner));
  ASSERT_TRUE(server.join());

  corvandel::testing::write_file(socket, "not a socket", 0600);
  // Runs on the test's own thread, which works only because the call is refused; a scheduler that
  // began to serve here would block the test.
  auto refused = run_control_in(store_, folder_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), kUnsafeEndpoint);
  EXPECT_EQ(corvandel::testing::read_file(socket), "not a socket");
}

TEST_F(ControlLoopTest, LeavesANewerSocketAtItsPathInPlace) {
  Server server(store_, folder_);
  server.start();
  const SchedulerStatus status = server.wait_until_serving();
  // Another listener takes the path over while this one still serves.
  util::UniqueFd to_old = util::unix_socket::connect_to(server.socket()).value();
  // Removing the path does not cut the connection already open. From here on a request by path
  // would go to the newer listener, which never answers, so the stop is sent as a raw line over
  // to_old.
  fs::remove(server.socket());
  util::UniqueFd newer = util::unix_socket::listen_at(server.socket()).value();
  ::chmod(server.socket().c_str(), 0600);
  struct stat before {};
  // Little may happen between connecting to_old and sending on it, since the server drops a client
  // that stays silent past its read time-out.
  ASSERT_EQ(::lstat(server.socket().c_str(), &before), 0);
  // The old scheduler is reached through the connection made before.
  ASSERT_TRUE(util::unix_socket::send_all(to_old.get(), request_line(Request{Request::Action::Stop, status.owner}) + "\n"));
  EXPECT_NE(util::read_all(to_old.get()).value().find(kStoppingMessage), std::string::npos);
  ASSERT_TRUE(server.join());
  struct stat after {};
  ASSERT_EQ(::lstat(server.socket().c_str(), &after), 0);
  // The inode number identifies the file, so an equal one means the old scheduler did not remove
  // the newer socket on its way out.
  EXPECT_EQ(after.st_ino, before.st_ino);
}

TEST_F(ControlLoopTest, ASecondSchedulerOfTheStoreEndsWithoutTouchingTheSocket) {
  Server server(store_, folder_);
  server.start();
  const SchedulerStatus status = server.wait_until_serving();
  struct stat before {};
  ASSERT_EQ(::lstat(server.socket().c_str(), &before), 0);

  // Called on the test's thread while the first scheduler serves on its own. It has to fail at the
  // runner's ownership check, before any work on the socket path.
  auto second = run_control_in(store_, folder_);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(),
            "Automation runner unavailable: Another Corvandel process owns the automation runner");
  struct stat after {};
  ASSERT_EQ(::lstat(server.socket().c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(server.status_of().value(), status);
}

TEST(ForegroundSignalsTest, OneHolderAtATimeAndTheEarlierActionsComeBack) {
  struct sigaction before {};
  // With a null new action sigaction only reads the current one.
  ASSERT_EQ(::sigaction(SIGTERM, nullptr, &before), 0);
  {
    ForegroundSignals signals = ForegroundSignals::install().value();
    auto second = ForegroundSignals::install();
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message(), "A foreground scheduler already owns the process signal handlers");
    EXPECT_FALSE(ForegroundSignals::received());
    // raise returns after the handler has run, so the flag can be checked at once. Without the
    // installed handler the default action of SIGTERM would end the test process.
    ASSERT_EQ(::raise(SIGTERM), 0);
    EXPECT_TRUE(ForegroundSignals::received());
    struct sigaction during {};
    ASSERT_EQ(::sigaction(SIGINT, nullptr, &during), 0);
    EXPECT_EQ(during.sa_handler, &foreground_signal);
    // Without SA_RESTART a blocking call such as accept ends with EINTR when the signal arrives
    // instead of resuming, which gives a waiting loop the chance to look at the flag.
    EXPECT_EQ(during.sa_flags & SA_RESTART, 0);
  }
  struct sigaction after {};
  ASSERT_EQ(::sigaction(SIGTERM, nullptr, &after), 0);
  EXPECT_EQ(after.sa_handler, before.sa_handler);
  // A fresh holder starts without the signal received before, which would
  // otherwise stop the next scheduler of this process at once.
  ForegroundSignals again = ForegroundSignals::install().value();
  EXPECT_FALSE(ForegroundSignals::received());
}

TEST(SchedulerRole, ClaimsOnlyItsMarkerAndChecksTheArgumentCount) {
  EXPECT_FALSE(dispatch_worker({}));
  EXPECT_FALSE(dispatch_worker({"--corvandel-daemon"}));
  // The result has two layers: an empty outer value means the arguments are not for this role,
  // while a claimed call carries its own success or error. The marker with no argument or with two
  // is claimed and then refused, not passed on.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--corvandel-scheduler"}, {"--corvandel-scheduler", "a", "b"}}) {
    auto claimed = dispatch_worker(args);
    ASSERT_TRUE(claimed);
    ASSERT_FALSE(*claimed);
    EXPECT_EQ(claimed->error().message(), "Invalid scheduler invocation");
  }
}

}  // namespace
}  // namespace corvandel::automations::background
