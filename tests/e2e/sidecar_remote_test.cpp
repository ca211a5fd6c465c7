// The command-line program `corvandel` in its two roles for remote work:
// `remote helper` as a desktop on another machine runs it over SSH, against
// the real terminal daemon it starts in a private home; and `serve`, the
// phone service, on free loopback ports.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/process_group/process_group.h"
#include "core/base/util/base64.h"
#include "core/base/util/fd.h"
#include "core/base/util/process.h"
#include "core/base/util/unix_socket.h"
#include "core/base/util/uuid.h"
#include "core/remote/protocol/protocol.h"
#include "core/terminal/daemon/client.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
namespace util = corvandel::util;
namespace bounded = corvandel::process_group::bounded;
using corvandel::testing::read_file;
using corvandel::testing::TempDir;
using corvandel::testing::wait_until;
using nlohmann::json;

// Runs the sidecar binary in its `remote helper` and `serve` roles and judges it by its output,
// exit status and files. Each helper request is a process of its own that reads one line, prints
// one reply and exits, so what links two requests lives in the private home: the terminal daemon
// and the stored replies. The RemoteHelper fixture builds requests, checks the form of replies and
// ends the daemon afterwards. PhoneService instead keeps its service processes running while the
// test connects to them, and kills them at the end. Ran holds the outcome of one finished run.
struct Ran {
  std::string out, err;
  // Stays -1 when the program could not be started or its output not collected; err then holds the
  // reason.
  int code = -1;
};

// Runs the sidecar with `input` on its standard input, to its end.
Ran run_sidecar(const std::vector<std::string>& args, const std::string& input,
                const std::vector<std::pair<std::string, std::string>>& env) {
  util::Command command(CORVANDEL_SIDECAR_BINARY);
  command.args(args).stdin_mode(util::Stdio::Piped).stdout_mode(util::Stdio::Piped).stderr_mode(util::Stdio::Piped);
  for (const auto& [name, value] : env) command.env(name, value);
  auto child = util::spawn(command);
  if (!child) return {"", child.error().full_message(), -1};
  // A helper that stops reading early closes the pipe; what it says then
  // is the test's concern, not the write.
  util::PipeSignalHeld held;
  (void)util::write_all(child->stdin_pipe().get(), input.data(), input.size());
  // Closing the pipe gives the child its end of input; without this, one that reads on would wait
  // until the time limit.
  child->stdin_pipe().reset();
  auto collected = bounded::collect(std::move(*child), corvandel::testing::kUnhurried, bounded::kNoLimit);
  if (!collected) return {"", collected.error().full_message(), -1};
  // A daemon that inherited the helper's output pipe would hold it open after the helper's exit,
  // and the run would not end as Completed.
  EXPECT_EQ(collected->end, bounded::End::Completed) << "nothing the helper starts keeps its output open";
  return {collected->out, collected->err, util::exit_code(collected->status)};
}

json request(const std::string& id, const fs::path& workspace, json operation) {
  return {{"id", id}, {"workspace", workspace.string()}, {"operation", std::move(operation)}};
}

class RemoteHelper : public ::testing::Test {
 protected:
  // The members are already built when this body runs, so workspace can be used here.
  RemoteHelper() { fs::create_directories(workspace); }

  ~RemoteHelper() override {
    // The helper leaves the daemon it started running, as the desktop's
    // own terminal tabs do; the test ends it.
    auto paths = corvandel::daemon::DaemonPaths::in_dir(home / "h" / "daemon");
    // Without a pid file no daemon was started, as in the tests of refused requests, and there is
    // nothing to end.
    if (!fs::exists(paths.pid)) return;
    // Read before the shutdown, while the file is sure to be there.
    int pid = std::stoi(read_file(paths.pid));
    if (auto client = corvandel::daemon::Client::connect(paths)) {
      EXPECT_TRUE(client->expect_ok(corvandel::daemon::protocol::Request::Shutdown{}));
    }
    // Waited for even if the connection failed. The temporary folder is removed after this body,
    // so the daemon must be gone by then.
    corvandel::testing::wait_until_dead(pid);
  }

  std::vector<std::pair<std::string, std::string>> env() const {
    // The daemon's program is found on PATH, as where it is not installed
    // beside the sidecar.
    std::string path = fs::path(CORVANDEL_DESKTOP_BINARY).parent_path().string();
    // The build's folder comes first, so its program is found before one of the same name
    // elsewhere on PATH.
    if (const char* inherited = std::getenv("PATH")) path += std::string(":") + inherited;
    // The home, the runtime folder and the shell are all fixed here, so neither the user's files
    // nor their choice of shell affect the result.
    return {{"CORVANDEL_HOME", (home / "h").string()}, {"HOME", home.path().string()},
            {"XDG_RUNTIME_DIR", home.path().string()}, {"PATH", path}, {"SHELL", "/bin/sh"}};
  }

  Ran raw(const std::string& input) { return run_sidecar({"remote", "helper"}, input, env()); }

  // One exchange: the reply line, read strictly.
  json ask(const json& sent) {
    Ran ran = raw(sent.dump() + "\n");
    // These checks hold for refused requests too: a request with a readable id ends with status 0
    // and one line, and a failure is told inside the reply.
    EXPECT_EQ(ran.code, 0) << ran.err;
    EXPECT_TRUE(ran.out.ends_with("\n")) << ran.out;
    EXPECT_EQ(std::count(ran.out.begin(), ran.out.end(), '\n'), 1) << "one line: " << ran.out;
    // Parsed without exceptions, so broken output is reported with its text. The empty object
    // returned then lets the caller go on without throwing.
    json reply = json::parse(ran.out, nullptr, false);
    EXPECT_TRUE(reply.is_object()) << ran.out;
    if (!reply.is_object()) return json::object();
    // The four keys are id, result, error and uncertain; they are present even when null.
    EXPECT_EQ(reply.size(), 4u) << ran.out;
    EXPECT_EQ(reply.value("id", ""), sent.at("id")) << ran.out;
    return reply;
  }

  // Takes the id from the caller, for tests that repeat a request or ask about it later.
  json operate(const std::string& id, json operation) { return ask(request(id, workspace, std::move(operation))); }
  // A fresh id each time, so the request cannot match a stored reply.
  json operate(json operation) { return operate(util::new_uuid_v4(), std::move(operation)); }

  // The result of an operation that must succeed with certainty.
  json result_of(json operation) {
    json reply = operate(std::move(operation));
    EXPECT_TRUE(reply["error"].is_null()) << reply.dump();
    EXPECT_EQ(reply["uncertain"], false) << reply.dump();
    return reply["result"];
  }

  json sessions() { return result_of({{"kind", "list"}})["sessions"]; }

  TempDir home;
  // Built from home, so it has to be declared after it.
  fs::path workspace = home / "w";
};

TEST_F(RemoteHelper, CarriesOutEachOperationOnTheTerminalDaemonAndAnswersStatusFromItsStore) {
  // Kept, because the same id is used again below to repeat the create and to ask for its status.
  const std::string create_id = util::new_uuid_v4();
  const json create_op = {{"kind", "create"}, {"target", {{"kind", "shell"}}}, {"cols", 80}, {"rows", 24}};
  json created = operate(create_id, create_op);
  ASSERT_TRUE(created["error"].is_null()) << created.dump();
  EXPECT_EQ(created["uncertain"], false);
  const json session = created["result"]["session"];
  const std::string session_id = session.value("id", "");
  ASSERT_TRUE(util::is_uuid(session_id)) << created.dump();
  EXPECT_EQ(session["cwd"], workspace.string());
  EXPECT_EQ(session["target"], json({{"kind", "shell"}}));

  json sent = result_of({{"kind", "send"}, {"sessionId", session_id}, {"data", util::base64_encode("echo hi\n")}});
  // Counts the decoded bytes: "echo hi" and its newline make 8, while the base64 text is 12
  // characters long.
  EXPECT_EQ(sent, json({{"sessionId", session_id}, {"bytes", 8}}));

  // The terminal echoes the line (before or after the first prompt), then
  // the shell's "hi" follows.
  json read;
  std::string shown;
  // Reads from 0 on each round, so shown holds the whole output so far and not just the latest
  // piece.
  wait_until([&] {
    read = result_of({{"kind", "read"}, {"sessionId", session_id}, {"fromSeq", 0}});
    auto bytes = util::base64_decode(read.value("data", ""));
    shown = bytes ? std::string(bytes->begin(), bytes->end()) : "";
    // The terminal turns the newline into \r\n, so the echoed line is 9 characters long. Searching
    // from echoed + 9 passes over the "hi" inside the echo and finds the one the shell printed.
    std::size_t echoed = shown.find("echo hi\r\n");
    return echoed != std::string::npos && shown.find("hi\r\n", echoed + 9) != std::string::npos;
  });
  // Sequence numbers count bytes from 0, so after a full read the next one equals the length of
  // the output.
  EXPECT_EQ(read["nextSeq"], shown.size());
  EXPECT_TRUE(read["gap"].is_null());
  EXPECT_EQ(read["session"]["id"], session_id);
  json later = result_of({{"kind", "read"}, {"sessionId", session_id}, {"fromSeq", read["nextSeq"]}});
  // The distance between the two numbers must equal the bytes received: had the first read ended
  // at 40 and three bytes come since, the second would end at 43. It also holds when nothing came.
  EXPECT_EQ(later["nextSeq"].get<std::uint64_t>() - read["nextSeq"].get<std::uint64_t>(),
            util::base64_decode(later.value("data", "")).value().size())
      << "a read from where the last ended brings only what came since";

  EXPECT_EQ(result_of({{"kind", "resize"}, {"sessionId", session_id}, {"cols", 100}, {"rows", 30}}),
            json({{"sessionId", session_id}, {"cols", 100}, {"rows", 30}}));
  // Any written form of the session's UUID names it.
  std::string braced = "{" + session_id + "}";
  // The cast matters because toupper is undefined for negative char values. The id is now in
  // braces and upper case, yet the reply must name it in its plain form.
  for (char& c : braced) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(result_of({{"kind", "resume"}, {"sessionId", braced}, {"cols", 90}, {"rows", 20}})["session"]["id"],
            session_id)
      << "a live session is resized and kept";

  json listed = sessions();
  ASSERT_EQ(listed.size(), 1u) << listed.dump();
  EXPECT_EQ(listed[0]["id"], session_id);
  EXPECT_EQ(listed[0]["state"]["kind"], "running");

  // The create's reply is stored under its id: the status question gets
  // it, and the same request again gets it without a second session.
  json status = result_of({{"kind", "requestStatus"}, {"requestId", create_id}});
  // The stored reply comes back whole inside the status reply's result, so it is compared with
  // created itself and not with its result.
  EXPECT_EQ(status, created) << "the stored reply, all four keys";
  EXPECT_EQ(operate(create_id, create_op), created);
  // Just the rows differ, 25 for 24. An id is tied to the full content of its request, so this is
  // refused, and with certainty, since nothing was carried out.
  json other = operate(create_id, {{"kind", "create"}, {"target", {{"kind", "shell"}}}, {"cols", 80}, {"rows", 25}});
  EXPECT_EQ(other["error"], "Request identity already belongs to a different request") << other.dump();
  EXPECT_EQ(other["uncertain"], false);
  EXPECT_EQ(sessions().size(), 1u) << "neither repeat created a session";

  json unknown = operate({{"kind", "read"}, {"sessionId", util::new_uuid_v4()}, {"fromSeq", 0}});
  EXPECT_TRUE(unknown["error"].get<std::string>().starts_with("Unknown managed session ")) << unknown.dump();

  EXPECT_EQ(result_of({{"kind", "stop"}, {"sessionId", session_id}}),
            json({{"sessionId", session_id}, {"stopped", true}}));
  // Polled because the session may still be ending when the stop is answered. It stays in the
  // list, now as stopped.
  wait_until([&] {
    json now = sessions();
    return now.size() == 1 && now[0]["state"]["kind"] == "stopped";
  });

  // An id that was never used is not an error: the result is null and the reply is certain.
  json none = operate({{"kind", "requestStatus"}, {"requestId", util::new_uuid_v4()}});
  EXPECT_TRUE(none["result"].is_null()) << none.dump();
  EXPECT_TRUE(none["error"].is_null()) << none.dump();
  EXPECT_EQ(none["uncertain"], false);

  // Private: the folder 0700, each stored reply 0600; reads keep nothing.
  const fs::path store = home / "h" / "remote-helper";
  EXPECT_EQ(corvandel::testing::mode_of(store), 0700u);
  std::size_t records = 0;
  for (const auto& entry : fs::directory_iterator(store)) {
    EXPECT_EQ(corvandel::testing::mode_of(entry.path()), 0600u) << entry.path();
    // Also fails on a temporary file left in the store.
    EXPECT_EQ(entry.path().extension(), ".json") << entry.path();
    ++records;
  }
  // The repeated create shares its id, and so its record, with the first; read, list and
  // requestStatus add none.
  EXPECT_EQ(records, 5u) << "create, send, resize, resume and stop; the refused create kept none";
}

TEST_F(RemoteHelper, SessionsOfOtherFoldersAreNotThisProjects) {
  json created = result_of({{"kind", "create"}, {"target", {{"kind", "shell"}}}, {"cols", 80}, {"rows", 24}});
  const std::string session_id = created["session"]["id"];
  const fs::path elsewhere = home / "other";
  fs::create_directories(elsewhere);
  // Built with request() directly, because operate() fills in the fixture's own workspace.
  json listed = ask(request(util::new_uuid_v4(), elsewhere, {{"kind", "list"}}));
  EXPECT_EQ(listed["result"], json({{"sessions", json::array()}}));
  json stop = ask(request(util::new_uuid_v4(), elsewhere, {{"kind", "stop"}, {"sessionId", session_id}}));
  // The same words as for a session that does not exist at all, though this one is running.
  EXPECT_EQ(stop["error"], "Unknown managed session " + session_id);
  EXPECT_EQ(stop["uncertain"], false);
  // The refused stop must not have touched the session.
  EXPECT_EQ(sessions()[0]["state"]["kind"], "running");
}

// A daemon that takes the request and hangs up without an answer: the
// helper cannot tell whether the session was made.
TEST_F(RemoteHelper, AMutationTheDaemonNeverAnsweredIsUncertainAndIsNotSentAgain) {
  // The token and socket are put where the helper looks for its daemon, so it talks to this one.
  // No pid file is written, so the fixture's destructor has nothing to end.
  const fs::path daemon_dir = home / "h" / "daemon";
  fs::create_directories(daemon_dir);
  corvandel::testing::write_file(daemon_dir / "daemon.token", "t0ken\n", 0600);
  auto listener = util::unix_socket::listen_at(daemon_dir / "daemon.sock");
  ASSERT_TRUE(listener) << listener.error().full_message();
  // Written by the daemon thread and read after join(), which is what makes the plain int sound.
  int requests = 0;
  std::thread daemon([&] {
    util::UniqueFd connection(::accept4(listener->get(), nullptr, nullptr, SOCK_CLOEXEC));
    corvandel::daemon::protocol::FrameReader reader(std::move(connection));
    auto hello = corvandel::daemon::protocol::read_frame_bytes(reader);
    // Three things must hold: the read succeeded, the stream had not ended, and the frame carries
    // the token from the file.
    EXPECT_TRUE(hello && *hello && hello->value().find("t0ken") != std::string::npos);
    EXPECT_TRUE(util::unix_socket::send_all(reader.fd(), "{\"type\":\"ok\"}\n"));
    while (auto frame = corvandel::daemon::protocol::read_frame_bytes(reader)) {
      if (!*frame) break;
      // Counted after the hello, so this is the number of real requests. Leaving the lambda then
      // destroys the reader, which closes the connection and is the hang-up the helper sees.
      ++requests;
      break;  // taken, never answered
    }
  });

  const std::string id = util::new_uuid_v4();
  const json create = {{"kind", "create"}, {"target", {{"kind", "shell"}}}, {"cols", 80}, {"rows", 24}};
  json first = operate(id, create);
  // Joined before the count is looked at; the helper has already ended, as operate() returns when
  // its process does.
  daemon.join();
  EXPECT_EQ(requests, 1);
  // An uncertain reply has an error and no result, with the flag telling the caller not to take
  // the error as proof that nothing happened.
  EXPECT_EQ(first["uncertain"], true) << first.dump();
  EXPECT_TRUE(first["result"].is_null());
  EXPECT_TRUE(first["error"].is_string());

  // Nothing listens any more, yet the repeat and the status question are
  // answered from the store: the same uncertain reply, nothing sent again.
  EXPECT_EQ(operate(id, create), first);
  // result_of() wants the outer reply to be certain, while the reply inside it is the uncertain
  // one: what was stored is known for sure, even if the outcome is not.
  EXPECT_EQ(result_of({{"kind", "requestStatus"}, {"requestId", id}}), first);
  fs::remove(daemon_dir / "daemon.sock");
}

// A record whose run never finished (the helper was killed mid-way) and
// a record that is a link: neither is carried out again or followed.
TEST_F(RemoteHelper, AStoredClaimWithoutReplyAnswersUncertainAndALinkedRecordIsRefused) {
  const fs::path store = home / "h" / "remote-helper";
  fs::create_directories(store);
  const std::string id = util::new_uuid_v4();
  const std::string session_id = util::new_uuid_v4();
  // Must describe the same request as the one sent below, with the same id, workspace and
  // operation, or the digests differ and the helper would see a different request under a known
  // id.
  corvandel::remote::control::RemoteRequest stop{id, workspace.string(), corvandel::remote::control::Stop{session_id}};
  // A null reply is the state of a record between the claim and the answer.
  const std::string claim = "{\"digest\":\"" + stop.digest().value() + "\",\"reply\":null}";
  corvandel::testing::write_file(store / (id + ".json"), claim, 0600);
  json again = operate(id, {{"kind", "stop"}, {"sessionId", session_id}});
  EXPECT_EQ(again["uncertain"], true) << again.dump();
  EXPECT_NE(again["error"].get<std::string>().find("it may have taken effect"), std::string::npos) << again.dump();
  // A claim without a reply reads the same as an id never seen: a null result, without an error.
  EXPECT_TRUE(result_of({{"kind", "requestStatus"}, {"requestId", id}}).is_null()) << "no outcome is known";

  const std::string linked = util::new_uuid_v4();
  // The target holds a reply under the right id, and the file has the usual 0600 mode, so a helper
  // that followed the link could hand that reply back. An error with a null result shows it did
  // not.
  const std::string elsewhere = "{\"digest\":\"x\",\"reply\":{\"id\":\"" + linked +
                                "\",\"result\":null,\"error\":null,\"uncertain\":false}}";
  corvandel::testing::write_file(home / "elsewhere.json", elsewhere, 0600);
  fs::create_symlink(home / "elsewhere.json", store / (linked + ".json"));
  json refused = operate({{"kind", "requestStatus"}, {"requestId", linked}});
  EXPECT_TRUE(refused["error"].is_string()) << refused.dump();
  EXPECT_TRUE(refused["result"].is_null()) << refused.dump();
  // The target must not have been written through the link either.
  EXPECT_EQ(read_file(home / "elsewhere.json"), elsewhere);
  EXPECT_FALSE(fs::exists(home / "h" / "daemon")) << "nothing was carried out";
}

TEST_F(RemoteHelper, AnswersARequestItCannotCarryOutWithAnErrorUnderItsId) {
  // Shared by the cases on purpose: a refused request that claimed its id would make the next one
  // fail as a different request under the same identity.
  const std::string id = util::new_uuid_v4();
  const json list = {{"kind", "list"}};
  struct Case {
    json sent;
    std::string error;  // the reply's error, or its start when it ends with "…"
  };
  // "aGk" lacks its padding; "hi" in base64 is "aGk=". The last four cases are an unknown
  // operation, an extra key inside the operation, a missing workspace and an extra key beside it:
  // unknown keys are refused, not ignored.
  const std::vector<Case> cases = {
      {request(id, workspace, {{"kind", "create"}, {"target", {{"kind", "shell"}}}, {"cols", 0}, {"rows", 24}}),
       "Terminal size must be between 1 and 1000"},
      {request(id, "relative/w", list), "Invalid remote project path"},
      {request("not-a-uuid", workspace, list), "Invalid request identity"},
      {request(id, workspace, {{"kind", "requestStatus"}, {"requestId", "7"}}), "Invalid request identity"},
      {request(id, workspace, {{"kind", "stop"}, {"sessionId", "x"}}), "Invalid managed session identity"},
      {request(id, workspace, {{"kind", "send"}, {"sessionId", id}, {"data", "aGk"}}), "…"},
      {request(id, workspace, {{"kind", "reboot"}}), "Invalid remote request: …"},
      {request(id, workspace, {{"kind", "stop"}, {"sessionId", id}, {"force", true}}), "Invalid remote request: …"},
      {{{"id", id}, {"operation", list}}, "Invalid remote request: …"},
      {{{"id", id}, {"workspace", workspace.string()}, {"operation", list}, {"extra", 1}},
       "Invalid remote request: …"},
  };
  for (const Case& c : cases) {
    json reply = ask(c.sent);
    ASSERT_TRUE(reply["error"].is_string()) << c.sent.dump() << " -> " << reply.dump();
    std::string error = reply["error"];
    if (c.error.ends_with("…")) {
      // The "…" takes three bytes in UTF-8, hence the 3. A bare "…" leaves an empty start, so
      // there it is enough that the error is a string.
      EXPECT_TRUE(error.starts_with(c.error.substr(0, c.error.size() - 3))) << c.sent.dump() << ": " << error;
    } else {
      EXPECT_EQ(error, c.error) << c.sent.dump();
    }
    EXPECT_TRUE(reply["result"].is_null()) << c.sent.dump();
    // Refused before anything was tried, so the reply can say for certain that nothing took
    // effect.
    EXPECT_EQ(reply["uncertain"], false) << c.sent.dump();
  }
  EXPECT_FALSE(fs::exists(home / "h" / "daemon")) << "no refused request starts the daemon";
}

TEST_F(RemoteHelper, InputWithoutAReadableIdGetsNoReplyAndStatus1) {
  // Nothing, text that is not JSON, an array, an id that is a number, an id given twice, and an id
  // of 1048576 characters, which makes the whole line longer than that. In none of them is there
  // an id to reply under, so the reason goes to standard error.
  for (const std::string& input : {std::string(""), std::string("not json\n"), std::string("[1,2,3,4]\n"),
                                   std::string("{\"id\":7}\n"), std::string("{\"id\":\"a\",\"id\":\"b\"}\n"),
                                   "{\"id\":\"" + std::string(1024 * 1024, 'a') + "\"}\n"}) {
    Ran ran = raw(input);
    // Cut short so that a failure does not print the megabyte-long input.
    const std::string context = input.substr(0, 40);
    EXPECT_EQ(ran.code, 1) << context;
    EXPECT_EQ(ran.out, "") << context;
    EXPECT_TRUE(ran.err.starts_with("corvandel remote helper: ")) << context << ": " << ran.err;
  }
  // Only the first line is the request.
  const std::string id = util::new_uuid_v4();
  Ran ran = raw(request(id, workspace, {{"kind", "requestStatus"}, {"requestId", id}}).dump() + "\ngarbage\n");
  EXPECT_EQ(ran.code, 0) << ran.err;
  // Compared as text, which fixes the order of the keys and the compact form as well as the
  // values.
  EXPECT_EQ(ran.out, "{\"id\":\"" + id + "\",\"result\":null,\"error\":null,\"uncertain\":false}\n");
}

// --- serve ------------------------------------------------------------------

// A loopback address of the family with the port.
struct Address {
  // Large enough and suitably aligned for an IPv4 or an IPv6 address.
  sockaddr_storage storage{};
  // The size of the address really stored, which bind() and connect() need instead of the size of
  // the storage.
  socklen_t length = 0;
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

// Fills in the structure that fits the family, with the port in network byte order. The host must
// be a numeric address, as inet_pton does not look up names.
Address address_of(int family, const char* host, std::uint16_t port) {
  Address address;
  if (family == AF_INET6) {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address.storage);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    EXPECT_EQ(::inet_pton(AF_INET6, host, &v6->sin6_addr), 1) << host;
    address.length = sizeof *v6;
  } else {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address.storage);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    EXPECT_EQ(::inet_pton(AF_INET, host, &v4->sin_addr), 1) << host;
    address.length = sizeof *v4;
  }
  return address;
}

// Gives back an open, listening socket that the caller owns; its port stays taken until the socket
// is dropped. Port 0 lets the system choose one.
std::optional<util::UniqueFd> listener_on(int family, const char* host, std::uint16_t port) {
  util::UniqueFd socket(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  Address address = address_of(family, host, port);
  if (!socket || ::bind(socket.get(), address.get(), address.length) != 0 || ::listen(socket.get(), 1) != 0) {
    return std::nullopt;
  }
  return socket;
}

// Asks the system which port the socket really has, which matters after binding to port 0.
std::uint16_t port_of(const util::UniqueFd& socket) {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  ::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&storage), &length);
  if (storage.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
}

// A port nothing listens on just now.
std::optional<std::uint16_t> free_port(int family, const char* host) {
  auto socket = listener_on(family, host, 0);
  if (!socket) return std::nullopt;
  // The socket closes on return, which frees the port for the service. Nothing reserves it in
  // between, so it should be used soon.
  return port_of(*socket);
}

// Connects, sends a WebSocket upgrade and reads the answer to its end.
std::string knock(int family, const char* host, std::uint16_t port) {
  util::UniqueFd socket(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  Address address = address_of(family, host, port);
  // A refused connection gives an empty answer, which then fails the caller's check of the status
  // line.
  if (::connect(socket.get(), address.get(), address.length) != 0) return "";
  const std::string upgrade = "GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n";
  (void)util::write_all(socket.get(), upgrade.data(), upgrade.size());
  // Returns when the service closes the connection, so it relies on the service hanging up after
  // its refusal.
  return util::read_all(socket.get()).value_or("");
}

class PhoneService : public ::testing::Test {
 protected:
  // The service runs until it is stopped, so each child is killed and then waited for, which
  // leaves no zombie. This happens before the temporary home is removed.
  ~PhoneService() override {
    for (auto& child : children_) {
      (void)child.kill();
      (void)child.wait();
    }
  }

  util::Command serve(const std::string& host, const std::string& port) const {
    util::Command command(CORVANDEL_SIDECAR_BINARY);
    // The exposure flag is passed for loopback addresses too; the service refuses to start without
    // it.
    command.args({"serve", "--host", host, "--port", port, "--i-understand-lan-exposure"})
        .stdin_mode(util::Stdio::Null)
        .stdout_mode(util::Stdio::Piped)
        .stderr_mode(util::Stdio::Null)
        .env("CORVANDEL_HOME", (home / "h").string())
        .env("HOME", home.path().string());
    return command;
  }

  // Starts the service and reads its first line (without the newline).
  std::string start(const std::string& host, std::uint16_t port) {
    auto child = util::spawn(serve(host, std::to_string(port)));
    EXPECT_TRUE(child) << child.error().full_message();
    if (!child) return "";
    // Handed to the fixture before the first read, so the destructor ends the process whatever the
    // read brings.
    children_.push_back(std::move(*child));
    // Read byte by byte up to the newline, waiting until the service has printed it. If the
    // service exits instead, the end of its output stops the loop and the line stays short.
    std::string line;
    char c;
    while (::read(children_.back().stdout_pipe().get(), &c, 1) == 1 && c != '\n') line += c;
    return line;
  }

  TempDir home;

 private:
  std::vector<util::Child> children_;
};

TEST_F(PhoneService, PrintsItsLineOnceListeningAndRefusesEveryConnection) {
  struct Case {
    int family;
    const char* host;
    std::string url_host;
  };
  // The printed address puts an IPv6 host in brackets, as a URL needs, while --host takes it
  // without them.
  for (const Case& c : {Case{AF_INET, "127.0.0.1", "127.0.0.1"}, Case{AF_INET6, "::1", "[::1]"}}) {
    auto port = free_port(c.family, c.host);
    if (!port) {
      // Only IPv6 may be missing; without this check a machine with no IPv4 loopback would pass
      // having tested nothing.
      EXPECT_EQ(c.family, AF_INET6) << "IPv4 loopback is always there";
      continue;  // no IPv6 loopback on this machine
    }
    EXPECT_EQ(start(c.host, *port),
              "corvandel sdk server listening on ws://" + c.url_host + ":" + std::to_string(*port));
    // Tried once, without a retry: the line has been printed, so the port must already accept
    // connections.
    std::string answer = knock(c.family, c.host, *port);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 503 ")) << answer;
    EXPECT_NE(answer.find("accepts no phones yet"), std::string::npos) << answer;
  }
  EXPECT_FALSE(fs::exists(home / "h")) << "the service writes nothing in the home";
}

TEST_F(PhoneService, RefusesItsCommandLineWithStatus2AndAnOccupiedPortWith1) {
  auto port = free_port(AF_INET, "127.0.0.1");
  ASSERT_TRUE(port);
  const std::string p = std::to_string(*port);
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string says;
  };
  // 0 and 65536 lie just outside the allowed range, and "+80" is a form that a lenient number
  // parser would accept. "localhost" is a name and "[::1]" the bracketed form of a URL; neither
  // counts as an address here.
  const std::vector<Case> cases = {
      {{"serve", "--host", "127.0.0.1", "--port", p}, 2, "--i-understand-lan-exposure"},
      {{"serve", "--i-understand-lan-exposure"}, 2, "--host and --port are required"},
      {{"serve", "--host", "127.0.0.1", "--port", "0", "--i-understand-lan-exposure"}, 2, "from 1 to 65535"},
      {{"serve", "--host", "127.0.0.1", "--port", "65536", "--i-understand-lan-exposure"}, 2, "from 1 to 65535"},
      {{"serve", "--host", "127.0.0.1", "--port", "+80", "--i-understand-lan-exposure"}, 2, "from 1 to 65535"},
      {{"serve", "--host", "localhost", "--port", p, "--i-understand-lan-exposure"}, 2, "IPv4 or IPv6 address"},
      {{"serve", "--host", "[::1]", "--port", p, "--i-understand-lan-exposure"}, 2, "IPv4 or IPv6 address"},
      {{"serve", "--host", "127.0.0.1", "--port", p, "--i-understand-lan-exposure", "--verbose"}, 2, "\"--verbose\""},
  };
  for (const Case& c : cases) {
    Ran ran = run_sidecar(c.args, "", {{"CORVANDEL_HOME", (home / "h").string()}});
    EXPECT_EQ(ran.code, c.code) << ran.err;
    // Standard output is kept for the listening line, so a refusal must leave it empty.
    EXPECT_EQ(ran.out, "");
    EXPECT_TRUE(ran.err.starts_with("corvandel serve: ")) << ran.err;
    EXPECT_NE(ran.err.find(c.says), std::string::npos) << ran.err;
  }

  // Held open to the end of the test, so the port is still taken when the service tries it.
  auto occupied = listener_on(AF_INET, "127.0.0.1", 0);
  ASSERT_TRUE(occupied);
  const std::string taken = std::to_string(port_of(*occupied));
  Ran ran = run_sidecar({"serve", "--host", "127.0.0.1", "--port", taken, "--i-understand-lan-exposure"}, "",
                        {{"CORVANDEL_HOME", (home / "h").string()}});
  // Status 1 sets a failure to listen apart from a faulty command line, which gives 2; the
  // arguments here are all valid.
  EXPECT_EQ(ran.code, 1) << ran.err;
  EXPECT_EQ(ran.out, "") << "no line when it cannot listen";
  EXPECT_TRUE(ran.err.starts_with("corvandel serve: cannot listen on 127.0.0.1 port " + taken + ": ")) << ran.err;
}

}  // namespace
