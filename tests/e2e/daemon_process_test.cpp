// The terminal daemon as its own process: the real `corvandel-desktop
// --corvandel-daemon` with a private, short CORVANDEL_HOME, spoken to over
// its socket; killed with SIGKILL and started again; and turned away by
// what must be turned away.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/util/base64.h"
#include "core/base/util/process.h"
#include "tests/core/terminal/daemon/server_peer.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
namespace util = corvandel::util;
using corvandel::testing::DaemonPeer;
using corvandel::testing::decoded;
using corvandel::testing::output_until;
using corvandel::testing::output_until_answered_and_ended;
using corvandel::testing::shell_script_request;
using corvandel::testing::wait_until;
using nlohmann::json;

const json kOk = {{"type", "ok"}};

std::string b64(const std::string& bytes) { return util::base64_encode(std::string_view(bytes)); }

std::string text_of(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string trimmed(std::string text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  return text;
}

class DaemonProcess : public ::testing::Test {
 protected:
  DaemonProcess() {
    fs::create_directories(work);
    fs::create_directories(runtime);
  }

  ~DaemonProcess() override {
    for (auto& daemon : daemons_) {
      if (!daemon.status()) {
        (void)daemon.kill();
        (void)daemon.wait();
      }
    }
    for (int pid : orphans_) ::kill(pid, SIGKILL);
  }

  util::Command daemon_command() const {
    util::Command command(CORVANDEL_DESKTOP_BINARY);
    command.arg("--corvandel-daemon")
        .env("HOME", home.path().string())
        .env("CORVANDEL_HOME", (home / "h").string())
        .env("XDG_RUNTIME_DIR", runtime.string())
        .stdin_mode(util::Stdio::Null)
        .stdout_mode(util::Stdio::Null)
        .stderr_mode(util::Stdio::Piped);
    return command;
  }

  // Starts a daemon and waits until it answers a hello.
  util::Child& start() {
    auto child = util::spawn(daemon_command());
    EXPECT_TRUE(child) << child.error().full_message();
    daemons_.push_back(std::move(*child));
    wait_until([&] { return DaemonPeer::hello(socket(), token()).has_value(); });
    return daemons_.back();
  }

  // Everything the process wrote to standard error, once it has ended.
  static std::string stderr_of(util::Child& child) {
    std::string text;
    char chunk[4096];
    for (ssize_t n; (n = ::read(child.stderr_pipe().get(), chunk, sizeof chunk)) > 0;) text.append(chunk, n);
    return text;
  }

  fs::path dir() const { return home / "h" / "daemon"; }
  fs::path socket() const { return dir() / "daemon.sock"; }
  std::string token() const { return trimmed(text_of(dir() / "daemon.token")); }

  DaemonPeer client() {
    auto peer = DaemonPeer::hello(socket(), token());
    if (!peer) throw std::runtime_error("hello refused");
    return std::move(*peer);
  }

  json create_request(const std::string& script) const { return shell_script_request(work, script); }

  json create(DaemonPeer& peer, const std::string& script) {
    peer.send(create_request(script));
    auto reply = peer.next();
    EXPECT_TRUE(reply && reply->at("type") == "created") << (reply ? reply->dump() : "no reply");
    return reply ? reply->at("session") : json();
  }

  json list(DaemonPeer& peer) {
    peer.send({{"type", "list"}});
    auto reply = peer.next();
    EXPECT_TRUE(reply && reply->at("type") == "sessions");
    return reply ? reply->at("sessions") : json::array();
  }

  json session_in(DaemonPeer& peer, const std::string& id) {
    for (const auto& info : list(peer)) {
      if (info.at("id") == id) return info;
    }
    return json();
  }

  // Live output until `text` has shown, counting what was shown already: a
    // Output up to the first message that is not output.
  static std::pair<std::string, json> output_until_other(DaemonPeer& peer) {
    std::string out;
    while (auto message = peer.next()) {
      if (message->at("type") != "output") return {out, *message};
      out += decoded(*message);
    }
    return {out, json()};
  }

  corvandel::testing::TempDir home;
  fs::path work = home / "w";
  // Where the daemon keeps what its login shell's PATH was.
  fs::path runtime = home / "runtime";
  std::vector<int> orphans_;

 private:
  std::vector<util::Child> daemons_;
};

// The shared objects a worker role may map at its start: the loader, the C
// library and what the executable takes from it. The window system, the
// window library, HTTP, TLS and ICU are loaded only by the roles that use
// them, when they first do. A sanitized build adds the sanitizers' runtimes
// and the shared C++ runtime they intercept.
const std::set<std::string> kWorkerSharedObjects = {
    "ld-linux-x86-64.so.2", "libc.so.6", "libm.so.6",
#if defined(__SANITIZE_ADDRESS__)
    "libasan.so.8",         "libubsan.so.1", "libstdc++.so.6", "libgcc_s.so.1",
#endif
};

// A mapped file's name up to its major version ("libasan.so.8.0.0" is
// "libasan.so.8"), the name the loader asked for.
std::string soname(const std::string& file) {
  const auto so = file.find(".so.");
  if (so == std::string::npos) return file;
  const auto minor = file.find('.', so + 4);
  return minor == std::string::npos ? file : file.substr(0, minor);
}

// What whoever runs the tests preloads into every process (the sanitizer
// route does), which is none of the role's own.
std::set<std::string> preloaded() {
  const char* list = std::getenv("LD_PRELOAD");
  std::set<std::string> names;
  std::string entry;
  for (const char* at = list ? list : "";; ++at) {
    if (*at == '\0' || *at == ':' || *at == ' ') {
      if (!entry.empty()) names.insert(soname(fs::path(entry).filename().string()));
      entry.clear();
      if (*at == '\0') break;
    } else {
      entry += *at;
    }
  }
  return names;
}

// The names of the shared objects in a process's mappings.
std::set<std::string> mapped_shared_objects(int pid) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::set<std::string> found;
  for (std::string line; std::getline(maps, line);) {
    auto path = line.find('/');
    if (path == std::string::npos) continue;
    std::string name = fs::path(line.substr(path)).filename().string();
    if (name.find(".so") != std::string::npos) found.insert(soname(name));
  }
  return found;
}

TEST_F(DaemonProcess, MapsOnlyTheWorkersSharedObjects) {
  util::Child& daemon = start();
  std::set<std::string> mapped = mapped_shared_objects(daemon.id());
  ASSERT_TRUE(mapped.contains("libc.so.6")) << "no maps read";
  const std::set<std::string> outside = preloaded();
  std::string unexpected, all;
  for (const std::string& name : mapped) {
    all += " " + name;
    if (!kWorkerSharedObjects.contains(name) && !outside.contains(name)) unexpected += " " + name;
  }
  EXPECT_TRUE(unexpected.empty()) << "a worker role maps shared objects outside its allow-list:" << unexpected
                                  << "\n(all it maps:" << all << ")";
}

TEST_F(DaemonProcess, ServesASessionFromCreationToShutdown) {
  util::Child& daemon = start();
  for (const char* file : {"daemon.sock", "daemon.token", "daemon.pid"}) {
    EXPECT_EQ(fs::status(dir() / file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write)
        << file;
  }
  EXPECT_EQ(fs::status(dir()).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(text_of(dir() / "daemon.pid"), std::to_string(daemon.id()));

  DaemonPeer peer = client();
  json info = create(peer, "stty -echo; echo \"ready:$CORVANDEL_DAEMON\"; read line; echo \"got:$line\"; stty size; "
                           "read x; exit 4");
  const std::string id = info.value("id", "");
  // The reply is written after the launch may have begun.
  EXPECT_TRUE(info["state"]["kind"] == "pending" || info["state"]["kind"] == "running") << info.dump();

  peer.send({{"type", "attach"}, {"session_id", id}, {"from_seq", 0}});
  auto attached = peer.next();
  ASSERT_TRUE(attached);
  EXPECT_EQ(attached->at("type"), "attached");
  EXPECT_TRUE(attached->at("gap").is_null());
  auto [replayed, live] = output_until_other(peer);
  EXPECT_EQ(live, (json{{"type", "live"}}));
  // Input and size reach a running session only: a created one is pending
  // until its launch.
  std::string shown = output_until(peer, "ready:", replayed);

  peer.send({{"type", "resize"}, {"session_id", id}, {"cols", 120}, {"rows", 40}});
  peer.send({{"type", "input"}, {"session_id", id}, {"data", b64("typed\n")}});
  peer.send({{"type", "list"}});
  auto [streamed, listed] = output_until_other(peer);
  ASSERT_EQ(listed["type"], "sessions") << "input and resize have no reply: " << listed.dump();
  EXPECT_EQ(listed["sessions"][0]["state"]["kind"], "running");

  peer.send({{"type", "sendInput"}, {"session_id", id}, {"data", b64("\n")}});
  auto [rest, ending, answered] = output_until_answered_and_ended(peer);
  EXPECT_TRUE(answered);
  std::string all = shown + streamed + rest;
  EXPECT_NE(all.find("ready:1"), std::string::npos) << all;
  EXPECT_NE(all.find("got:typed"), std::string::npos) << all;
  EXPECT_NE(all.find("40 120"), std::string::npos) << all;
  EXPECT_EQ(ending, (json{{"type", "exited"}, {"code", 4}}));

  json second = create(peer, "sleep 300");
  wait_until([&] { return session_in(peer, second["id"])["state"]["kind"] == "running"; });
  peer.send({{"type", "terminate"}, {"session_id", second["id"]}});
  EXPECT_EQ(peer.next(), kOk);
  EXPECT_EQ(session_in(peer, second["id"])["state"]["kind"], "stopped");

  peer.send({{"type", "forget"}, {"session_id", id}});
  EXPECT_EQ(peer.next(), kOk);
  EXPECT_FALSE(fs::exists(dir() / "sessions" / (id + ".json")));
  EXPECT_EQ(list(peer).size(), 1u);

  peer.send({{"type", "shutdown"}});
  EXPECT_EQ(peer.next(), kOk);
  auto status = daemon.wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(util::exit_code(*status), 0) << stderr_of(daemon);
  for (const char* file : {"daemon.sock", "daemon.token", "daemon.pid"}) EXPECT_FALSE(fs::exists(dir() / file)) << file;
}

TEST_F(DaemonProcess, RecoversAfterSigkill) {
  util::Child& first = start();
  const std::string first_token = token();
  DaemonPeer peer = client();
  // Ignoring the hangup lets the program outlive the terminal's master.
  json running = create(peer, "trap '' HUP; echo before; exec sleep 300");
  json finished = create(peer, "echo done; exit 0");
  json broken = create(peer, "echo soon-broken; exit 0");
  const std::string running_id = running["id"], finished_id = finished["id"], broken_id = broken["id"];
  // Output reaches the records within about a second.
  wait_until([&] {
    json records = {json::parse(text_of(dir() / "sessions" / (running_id + ".json")), nullptr, false),
                    json::parse(text_of(dir() / "sessions" / (finished_id + ".json")), nullptr, false)};
    return records[0].is_object() && records[0]["info"]["nextSeq"] > 0 && records[1].is_object() &&
           records[1]["info"]["state"]["kind"] == "exited";
  });
  const int orphan = session_in(peer, running_id)["pid"];
  orphans_.push_back(orphan);

  ASSERT_TRUE(first.kill());
  ASSERT_TRUE(first.wait());
  for (const char* file : {"daemon.sock", "daemon.token", "daemon.pid"}) EXPECT_TRUE(fs::exists(dir() / file)) << file;
  EXPECT_EQ(::kill(orphan, 0), 0) << "the session's program outlives its daemon";

  // One record that cannot be read and one that cannot be restored must
  // not keep the others from coming back.
  corvandel::testing::write_file(dir() / "sessions" / "00000000-0000-4000-8000-000000000000.json", "{not json");
  fs::path broken_file = dir() / "sessions" / (broken_id + ".json");
  json broken_record = json::parse(text_of(broken_file));
  broken_record["info"]["nextSeq"] = 999;
  corvandel::testing::write_file(broken_file, broken_record.dump(), 0600);

  util::Child& second = start();
  EXPECT_NE(token(), first_token) << "a new token for the new daemon";
  EXPECT_EQ(text_of(dir() / "daemon.pid"), std::to_string(second.id()));

  // A list waits for the records to be restored.
  DaemonPeer again = client();
  json interrupted = session_in(again, running_id);
  EXPECT_TRUE(fs::exists(dir() / "sessions" / (broken_id + ".json.set-aside")));
  EXPECT_TRUE(fs::exists(dir() / "sessions" / "00000000-0000-4000-8000-000000000000.json.set-aside"));
  EXPECT_EQ(interrupted["state"],
            (json{{"kind", "interrupted"},
                  {"message",
                   "Daemon stopped before this process exit was observed. Resume requires its exact recorded native "
                   "session."}}));
  EXPECT_EQ(interrupted["pid"], orphan);
  EXPECT_EQ(session_in(again, finished_id)["state"], (json{{"kind", "exited"}, {"code", 0}}));
  EXPECT_TRUE(session_in(again, broken_id).is_null());

  again.send({{"type", "attach"}, {"session_id", running_id}, {"from_seq", 0}});
  EXPECT_EQ(again.next().value_or(json())["type"], "attached");
  auto [replayed, live] = output_until_other(again);
  EXPECT_NE(replayed.find("before"), std::string::npos) << replayed;
  EXPECT_EQ(live, (json{{"type", "live"}}));
  EXPECT_EQ(again.next(), (json{{"type", "exited"}, {"code", nullptr}}));

  const json refused_terminate = {
      {"type", "error"},
      {"message",
       "Cannot confirm Stop: daemon ownership was lost. Check the original process before resuming or forgetting "
       "this interrupted session"}};
  again.send({{"type", "terminate"}, {"session_id", running_id}});
  EXPECT_EQ(again.next(), refused_terminate);
  again.send({{"type", "forget"}, {"session_id", running_id}});
  EXPECT_EQ(again.next(), (json{{"type", "error"},
                                {"message", "Cannot forget while its original process may still be running"}}));
  ::kill(orphan, SIGKILL);
  // Gone, and collected by whoever adopted it.
  wait_until([&] { return ::kill(orphan, 0) != 0; });
  again.send({{"type", "forget"}, {"session_id", running_id}});
  EXPECT_EQ(again.next(), kOk);
}

// SIGTERM (kill, a logout, systemctl), SIGHUP and SIGINT stop the daemon as
// a "shutdown" request does: what a tab showed just before is in its
// replay after the restart, though the daemon writes a record at most once
// a second while output comes.
TEST_F(DaemonProcess, ATerminationSignalWritesEveryRecordFirst) {
  const std::pair<int, std::string> signals[] = {{SIGTERM, "term"}, {SIGHUP, "hup"}, {SIGINT, "int"}};
  std::vector<std::pair<std::string, std::string>> shown;  // session id, its last line
  for (const auto& [signal, name] : signals) {
    util::Child& daemon = start();
    DaemonPeer peer = client();
    const std::string id = create(peer, "stty -echo; echo ready; read line; echo \"late:$line\"; exec sleep 300")["id"];
    peer.send({{"type", "attach"}, {"session_id", id}, {"from_seq", 0}});
    ASSERT_EQ(peer.next().value_or(json())["type"], "attached");
    std::string replayed = output_until_other(peer).first;
    output_until(peer, "ready", replayed);
    peer.send({{"type", "input"}, {"session_id", id}, {"data", b64(name + "\n")}});
    output_until(peer, "late:" + name);
    ASSERT_EQ(::kill(daemon.id(), signal), 0);
    auto status = daemon.wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(util::exit_code(*status), 0) << name << ": " << stderr_of(daemon);
    for (const char* file : {"daemon.sock", "daemon.token", "daemon.pid"}) {
      EXPECT_FALSE(fs::exists(dir() / file)) << name << ": " << file;
    }
    shown.emplace_back(id, "late:" + name);
  }
  start();
  for (const auto& [id, line] : shown) {
    DaemonPeer again = client();
    again.send({{"type", "attach"}, {"session_id", id}, {"from_seq", 0}});
    ASSERT_EQ(again.next().value_or(json())["type"], "attached") << line;
    std::string replayed = output_until_other(again).first;
    EXPECT_NE(replayed.find(line), std::string::npos) << replayed;
  }
}

TEST_F(DaemonProcess, TurnsAwayWhatMustBeTurnedAway) {
  util::Child& daemon = start();
  const std::string good = token();
  struct Case {
    const char* name;
    json hello;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {"wrong token", {{"type", "hello"}, {"token", std::string(64, '0')}, {"version", 2}},
       "daemon rejected the auth token"},
      {"wrong version", {{"type", "hello"}, {"token", good}, {"version", 99}},
       "daemon speaks protocol v2, the client sent v99"},
      {"no hello", {{"type", "list"}},
       R"(daemon expected a hello ({"type":"hello","token":…,"version":2}) as the first frame; the client sent a )"
       R"("list" request)"},
  };
  for (const Case& c : cases) {
    auto peer = DaemonPeer::connect(socket());
    ASSERT_TRUE(peer);
    peer->send(c.hello);
    EXPECT_EQ(peer->next(), (json{{"type", "error"}, {"message", c.reply}})) << c.name;
    EXPECT_TRUE(peer->closed_silently()) << c.name;
  }

  DaemonPeer oversized = client();
  oversized.write_raw(std::string(1048576, ' ') + "\n");
  EXPECT_EQ(oversized.next(), (json{{"type", "error"},
                                    {"message", "malformed request: daemon frame exceeds 1048576 bytes; the "
                                                "connection closes"}}))
      << "1048576 bytes without a line feed are one too many";
  EXPECT_TRUE(oversized.closed_silently());

  // A frame that is no request is answered, then ends its own connection.
  for (const char* line : {R"({"type":"nonsense"})", R"({"type":"resize","session_id":"x","cols":-1,"rows":1})"}) {
    DaemonPeer bad = client();
    bad.write_raw(std::string(line) + "\n");
    auto reply = bad.next();
    ASSERT_TRUE(reply && reply->at("type") == "error") << line;
    EXPECT_TRUE(reply->at("message").get<std::string>().starts_with("malformed request: ")) << *reply;
    EXPECT_TRUE(bad.closed_silently()) << line;
  }
  // A request that fails is answered and the connection goes on.
  DaemonPeer failing = client();
  failing.write_raw(R"({"type":"input","session_id":"x","data":"@@"})" "\n");
  EXPECT_EQ(failing.next().value_or(json())["type"], "error");
  EXPECT_EQ(list(failing), json::array()) << "the connection goes on";

  if (::geteuid() == 0) {
    fs::permissions(home.path(), fs::perms::all);
    for (const fs::path& path : {home / "h", dir(), socket()}) fs::permissions(path, fs::perms::all);
    const std::string hello = json{{"type", "hello"}, {"token", good}, {"version", 2}}.dump() + "\n";
    const fs::path path = socket();
    pid_t child = ::fork();
    if (child == 0) {
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
      auto peer = DaemonPeer::connect(path);
      if (!peer) ::_exit(3);
      peer->write_raw(hello);
      ::_exit(peer->closed_silently() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "another user's peer must get no word (1: answered, 3: no connection)";
  }

  // A second daemon of the same home ends at once, naming the cause.
  auto second = util::spawn(daemon_command());
  ASSERT_TRUE(second);
  auto status = second->wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(util::exit_code(*status), 1);
  EXPECT_NE(stderr_of(*second).find("corvandel worker failed kind=daemon-or-attach pid=" + std::to_string(second->id()) +
                                    " category=daemon-already-running"),
            std::string::npos);
  EXPECT_EQ(token(), good) << "the first daemon's files stay";

  DaemonPeer still = client();
  still.send({{"type", "shutdown"}});
  EXPECT_EQ(still.next(), kOk);
  ASSERT_TRUE(daemon.wait());
  std::string logged = stderr_of(daemon);
  EXPECT_NE(logged.find("corvandel daemon: connection ended: daemon frame exceeds 1048576 bytes"), std::string::npos)
      << logged;
  EXPECT_EQ(logged.find(good), std::string::npos) << "the token is never printed";
}

}  // namespace
