// The machine endpoint in process, with a host and a session of the test's
// own, real files and real git repositories.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/util/json.h"
#include "core/base/util/uuid.h"
#include "core/workspace/machine/endpoint.h"
#include "core/workspace/machine/machine.h"
#include "tests/support/git_fixture.h"
#include "tests/support/marker_repo.h"
#include "tests/support/test_support.h"

namespace corvandel::machine::endpoint {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;
using corvandel::testing::GitRepo;
using corvandel::testing::read_file;
using corvandel::testing::TempDir;
using corvandel::testing::write_file;

constexpr const char* kId1 = "11111111-1111-4111-8111-111111111111";
constexpr const char* kId2 = "22222222-2222-4222-8222-222222222222";

// One log of what the host and the session were asked, in order.
struct Log {
  std::mutex mutex;
  std::vector<std::string> lines;
  void add(std::string line) {
    std::lock_guard lock(mutex);
    lines.push_back(std::move(line));
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mutex);
    return std::exchange(lines, {});
  }
};

// A gate a test opens to let a blocked turn finish.
struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  bool entered = false;
  bool open = false;
  void enter_and_wait() {
    std::unique_lock lock(mutex);
    entered = true;
    changed.notify_all();
    changed.wait(lock, [this] { return open; });
  }
  void wait_entered() {
    std::unique_lock lock(mutex);
    changed.wait(lock, [this] { return entered; });
  }
  void release() {
    std::lock_guard lock(mutex);
    open = true;
    changed.notify_all();
  }
};

class TestHost final : public Host {
 public:
  explicit TestHost(Log& log) : log_(log) {}

  Result<fs::path> check_root(const std::string& project_root) override {
    log_.add("check_root " + project_root);
    if (project_root == "/") return fail("Choose a project folder, not the filesystem root");
    return fs::path(project_root);
  }
  Result<void> run_turn(const std::string& request_id, const json& turn, EventSink sink) override {
    log_.add("run_turn " + request_id + " " + util::to_compact(turn));
    if (gate) gate->enter_and_wait();
    for (const ordered_json& event : turn_events) (*sink)(event);
    if (turn_error) return fail(*turn_error);
    return {};
  }
  Result<void> cancel(const std::string& chat_id) override {
    log_.add("cancel " + chat_id);
    if (cancel_error) return fail(*cancel_error);
    return {};
  }
  Result<ordered_json> approvals_list() override {
    log_.add("approvals_list");
    return ordered_json::parse(R"([{"id":"a1","source":"claude"}])");
  }
  Result<void> approvals_decide(const std::string& id, bool allow, std::optional<std::string> reason,
                                bool remember) override {
    log_.add("decide " + id + " " + (allow ? "allow" : "deny") + " " + reason.value_or("-") + " " +
             (remember ? "remember" : "once"));
    return {};
  }
  Result<void> reveal(const fs::path& path) override {
    log_.add("reveal " + path.string());
    return {};
  }
  Result<void> open_url(const std::string& address) override {
    log_.add("open_url " + address);
    return {};
  }

  std::vector<ordered_json> turn_events;
  std::optional<std::string> turn_error;
  std::optional<std::string> cancel_error;
  Gate* gate = nullptr;

 private:
  Log& log_;
};

class TestSession final : public Session {
 public:
  explicit TestSession(Log& log) : log_(log) {}
  Result<SessionSummary> start() override { return SessionSummary{"runner-1", MachineKind::Local, SessionState::Up}; }
  Result<SessionSummary> stop() override { return fail("Start the machine first"); }
  Result<SessionSummary> sleep() override { return fail("Start the machine first"); }
  Result<SessionSummary> wake() override { return fail("The machine is not asleep"); }
  Result<void> begin_turn(const std::string& run_id, const std::string& agent, const std::string& folder) override {
    log_.add("begin_turn " + run_id + " " + agent + " " + folder);
    if (refuse_turns) return fail("The machine is asleep");
    return {};
  }
  void end_turn(const std::string& run_id, const std::string& agent, bool ok) override {
    log_.add("end_turn " + run_id + " " + agent + (ok ? " ok" : " failed"));
  }
  void observe_line(const std::string& run_id, const std::string& line) override {
    log_.add("observe " + run_id + " " + line);
  }
  Result<void> note(const Note& note) override {
    log_.add("note " + std::to_string(note.index()));
    return {};
  }
  Result<std::string> checkpoint() override { return std::string("cp-1"); }
  Result<SessionSummary> restore(const std::string& id) override { return fail("No checkpoint " + id); }
  Result<void> listen(Listener) override {
    log_.add("listen");
    return {};
  }
  bool refuse_turns = false;

 private:
  Log& log_;
};

class EndpointTest : public ::testing::Test {
 protected:
  EndpointTest()
      : host_(std::make_shared<TestHost>(log_)),
        session_(std::make_shared<TestSession>(log_)),
        endpoint_(session_, host_) {
    EXPECT_TRUE(endpoint_.subscribe([this](const MachineEvent& event) { heard_.add(to_json_text(event)); }));
    log_.take();
  }

  static Request request(const json& value) { return read_request(value).value(); }

  // Handles the request; the reply event's text.
  std::string reply_text(const json& value) {
    endpoint_.handle(request(value));
    std::vector<std::string> texts = heard_.take();
    EXPECT_FALSE(texts.empty());
    return texts.empty() ? std::string() : texts.back();
  }
  json reply(const json& value) { return json::parse(reply_text(value)); }
  // The error of a refused request, or "ok" when it succeeded.
  std::string error_of(const json& value) {
    json answered = reply(value);
    return answered["ok"] == true ? "ok" : answered["error"].get<std::string>();
  }
  json result_of(const json& value) {
    json answered = reply(value);
    EXPECT_EQ(answered["ok"], true) << answered.dump();
    return answered["result"];
  }
  static json call(const std::string& method, json params = nullptr, std::optional<std::string> root = {}) {
    json made = {{"id", "c1"}, {"method", method}, {"params", std::move(params)}};
    if (root) made["projectRoot"] = *root;
    return made;
  }

  Log log_;
  Log heard_;
  std::shared_ptr<TestHost> host_;
  std::shared_ptr<TestSession> session_;
  Endpoint endpoint_;
  TempDir dir_;
};

TEST_F(EndpointTest, TheReplyHasItsFourKeysAndTheIdAsReceived) {
  EXPECT_EQ(reply_text(call("machine.start")),
            R"({"kind":"reply","id":"c1","ok":true,"result":{"kind":"local","runnerId":"runner-1","state":"up"},"error":null})");
  EXPECT_EQ(reply_text({{"id", "  "}, {"method", "machine.start"}}),
            R"({"kind":"reply","id":"  ","ok":false,"result":null,"error":"id is required"})");
  EXPECT_EQ(reply_text({{"id", "x"}, {"method", "machine.checkpoint"}, {"params", {{"request_id", kId1}}}}),
            R"({"kind":"reply","id":"x","ok":true,"result":{"id":"cp-1"},"error":null})");
}

TEST_F(EndpointTest, RequestsReadTheirFourKeysAndIgnoreTheRest) {
  Request full = request({{"id", "a"}, {"method", "m"}, {"projectRoot", "/p"}, {"params", {{"k", 1}}}, {"x", 2}});
  EXPECT_EQ(full.project_root, "/p");
  EXPECT_EQ(full.parameters(), json({{"k", 1}}));
  Request bare = request({{"id", "a"}, {"method", "m"}, {"projectRoot", nullptr}});
  EXPECT_FALSE(bare.project_root);
  EXPECT_TRUE(bare.parameters().is_null());
  for (const json& refused : {json{{"method", "m"}}, json{{"id", 1}, {"method", "m"}}, json{{"id", "a"}},
                              json{{"id", "a"}, {"method", "m"}, {"projectRoot", 3}}, json::array()}) {
    EXPECT_FALSE(read_request(refused)) << refused.dump();
  }
}

TEST_F(EndpointTest, UnknownMethodsAreNamedInDoubleQuotes) {
  const std::string tail =
      "; expected machine.*, chats.send, chats.stop, approvals.list, approvals.decide, request.status, files.*, "
      "git.*, github.*";
  struct Case {
    json request;
    std::string error;
  };
  const std::string root = dir_.path().string();
  const Case cases[] = {
      {call("machine.reset"), "unknown method \"machine.reset\"" + tail},
      {call("say \"hi\"\n"), "unknown method \"say \\\"hi\\\"\\n\"" + tail},
      {call("Files.read"), "unknown method \"Files.read\"" + tail},
      {call("files.open", nullptr, root), "unknown method \"files.open\""},
      {call("files.open"), "projectRoot is required"},
      {call("files.read", {{"path", "a"}}, ""), "projectRoot is required"},
      {call("files.read", {{"path", "a"}}, "/"), "Choose a project folder, not the filesystem root"},
      {call("git.blame", nullptr, root), "unknown method \"git.blame\""},
      {call("github.list", {{"kind", "issues"}, {"remote", "origin"}}), "projectRoot is required"},
      {call("github.pulls", {{"remote", "origin"}}, root), "unknown method \"github.pulls\""},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(c.request), c.error) << c.request.dump();
  // The unknown name of a family is told only after the root was checked.
  EXPECT_EQ(error_of(call("files.open", nullptr, "/")), "Choose a project folder, not the filesystem root");
}

TEST_F(EndpointTest, ParametersAreReadInOrderWithTheirExactMessages) {
  const std::string root = dir_.path().string();
  const json rid = kId1;
  struct Case {
    json request;
    std::string error;
  };
  const Case cases[] = {
      {call("files.save", {{"request_id", rid}}, root), "params.path is required"},
      {call("files.save", {{"request_id", kId2}, {"path", "a.txt"}}, root), "params.content is required"},
      {call("files.save", {{"path", "a.txt"}, {"content", "x"}}, root), "params.request_id is required (a client UUID)"},
      {call("files.save", {{"request_id", 7}, {"path", "a.txt"}, {"content", "x"}}, root),
       "params.request_id is required (a client UUID)"},
      {call("files.save", {{"request_id", "abc"}, {"path", "a.txt"}, {"content", "x"}}, root),
       "params.request_id must be a client UUID"},
      {call("files.read", {{"path", 3}}, root), "params.path is required"},
      {call("files.rename", {{"request_id", "33333333-3333-4333-8333-333333333333"}, {"path", "a"}}, root),
       "params.destination is required"},
      {call("git.diff", {{"path", "a"}}, root), "params.side is required"},
      {call("machine.restore", {{"request_id", "44444444-4444-4444-8444-444444444444"}}), "params.id is required"},
      {call("machine.note", json::object()), "params.note is required"},
      {call("chats.send", {{"request_id", "55555555-5555-4555-8555-555555555555"}}), "params.turn is required"},
      {call("chats.send", {{"request_id", "66666666-6666-4666-8666-666666666666"}, {"turn", {{"runId", ""}}}}),
       "params.turn.runId is required"},
      {call("chats.send", {{"request_id", "77777777-7777-4777-8777-777777777777"}, {"turn", "r1"}}),
       "params.turn.runId is required"},
      {call("chats.stop", {{"request_id", "88888888-8888-4888-8888-888888888888"}}), "params.chat_id is required"},
      {call("approvals.decide", {{"request_id", "99999999-9999-4999-8999-999999999999"}, {"decision", "allow"}}),
       "params.approval_id is required"},
      {call("approvals.decide", {{"request_id", "aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa"}, {"approval_id", "a1"},
                                 {"decision", "Allow"}}),
       "params.decision must be \"allow\" or \"deny\""},
      {call("request.status"), "params.request_id is required (a client UUID)"},
      {call("request.status", {{"request_id", "abc"}}), "params.request_id must be a client UUID"},
      {call("request.status", {{"request_id", "bbbbbbbb-bbbb-4bbb-8bbb-bbbbbbbbbbbb"}}),
       "unknown request_id bbbbbbbb-bbbb-4bbb-8bbb-bbbbbbbbbbbb; it may never have reached this machine"},
      {call("github.open_url"), "params.url is required"},
      {call("github.list", {{"kind", "issues"}, {"remote", "origin"}}), "projectRoot is required"},
      {call("github.list", {{"remote", "origin"}}, root), "params.kind is required"},
      {call("github.list", {{"kind", "issues"}}, root), "params.remote is required"},
      {call("github.pull_request", {{"number", 12.0}, {"remote", "origin"}}, root), "params.number is required"},
      {call("github.pull_request", {{"number", -3}, {"remote", "origin"}}, root), "params.number is required"},
      {call("github.pull_request", {{"number", 3}}, root), "params.remote is required"},
      {call("github.connection", json::object(), root), "params.remote is required"},
      {call("github.create_draft", {{"request_id", "cccccccc-cccc-4ccc-8ccc-cccccccccccc"}, {"remote", "origin"},
                                    {"title", "t"}, {"body", "b"}, {"base", "main"}}, root),
       "params.expected_revision is required"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(c.request), c.error) << c.request.dump();
  EXPECT_FALSE(fs::exists(dir_ / "a.txt"));

  const std::string side = error_of(call("git.diff", {{"side", "both"}, {"path", "a"}}, root));
  EXPECT_TRUE(side.starts_with("params.side is not valid: ")) << side;
  const std::string note = error_of(call("machine.note", {{"note", {{"kind", "pty"}, {"source", "robot"}, {"sessionId", "s"}}}}));
  EXPECT_TRUE(note.starts_with("params.note is not a note: ")) << note;
  for (const std::string& line : log_.take()) EXPECT_TRUE(line.starts_with("check_root")) << line;
}

TEST_F(EndpointTest, FingerprintsIgnoreKeyOrderAndTheRequestIdOnly) {
  const auto text = [](const json& value) { return fingerprint_text(read_request(value).value()); };
  const json base = {{"id", "a"}, {"method", "files.save"}, {"projectRoot", "/p"},
                     {"params", {{"request_id", kId1}, {"path", "a"}, {"content", "x"}}}};
  EXPECT_EQ(text(base), R"(["files.save","/p",{"content":"x","path":"a"}])");
  json reordered = json::parse(R"({"params":{"content":"x","request_id":"other","path":"a"},"method":"files.save","id":"b","projectRoot":"/p"})");
  EXPECT_EQ(text(reordered), text(base));
  for (const auto& [pointer, value] : std::vector<std::pair<std::string, json>>{
           {"/params/path", "b"}, {"/projectRoot", "/q"}, {"/projectRoot", nullptr}, {"/method", "files.rename"}}) {
    json changed = base;
    changed[json::json_pointer(pointer)] = value;
    EXPECT_NE(text(changed), text(base)) << pointer;
  }
  EXPECT_EQ(text({{"id", "a"}, {"method", "m"}, {"params", {1, 2}}}), R"(["m",null,[1,2]])");
}

TEST_F(EndpointTest, AMutationRunsOncePerRequestIdAndItsOutcomeIsReplayed) {
  const std::string root = dir_.path().string();
  const json save = call("files.save", {{"request_id", kId1}, {"path", "a.txt"}, {"content", "one"}}, root);
  const std::string first = reply_text(save);
  EXPECT_EQ(json::parse(first)["ok"], true);
  write_file(dir_ / "a.txt", "changed elsewhere");
  EXPECT_EQ(reply_text(save), first);
  EXPECT_EQ(read_file(dir_ / "a.txt"), "changed elsewhere");

  // Key order does not make another action; anything else does.
  json reordered = json::parse(R"({"id":"c1","method":"files.save","projectRoot":")" + root +
                               R"(","params":{"content":"one","path":"a.txt","request_id":")" + kId1 + R"("}})");
  EXPECT_EQ(reply_text(reordered), first);
  const std::string used = "request_id was already used for a different action";
  EXPECT_EQ(error_of(call("files.save", {{"request_id", kId1}, {"path", "b.txt"}, {"content", "one"}}, root)), used);
  EXPECT_EQ(error_of(call("files.save", {{"request_id", kId1}, {"path", "a.txt"}, {"content", "one"}}, "/tmp")), used);
  EXPECT_EQ(error_of(call("files.create_folder", {{"request_id", kId1}, {"path", "a.txt"}}, root)), used);

  // A stored failure comes back as the same failure after its cause went.
  const json stale = call("files.save", {{"request_id", kId2}, {"path", "a.txt"}, {"content", "two"},
                                         {"expected_content", "one"}}, root);
  const std::string refused = reply_text(stale);
  ASSERT_EQ(json::parse(refused)["ok"], false);
  write_file(dir_ / "a.txt", "one");
  EXPECT_EQ(reply_text(stale), refused);
  EXPECT_EQ(read_file(dir_ / "a.txt"), "one");

  json status = result_of(call("request.status", {{"request_id", kId2}}));
  EXPECT_EQ(util::to_compact(status), std::string(R"({"error":)") + json(json::parse(refused)["error"]).dump() +
                                          R"(,"ok":false,"request_id":")" + kId2 + R"(","result":null,"status":"done"})");
  // Reads run each time and leave no receipt.
  EXPECT_EQ(result_of(call("files.read", {{"path", "a.txt"}, {"request_id", "55555555-5555-4555-8555-555555555555"}}, root))["content"], "one");
  EXPECT_EQ(error_of(call("request.status", {{"request_id", "55555555-5555-4555-8555-555555555555"}})),
            "unknown request_id 55555555-5555-4555-8555-555555555555; it may never have reached this machine");
}

TEST_F(EndpointTest, AChatTurnFeedsItsLinesToTheSessionBeforeTheClientHearsThem) {
  host_->turn_events = {ordered_json::parse(R"({"kind":"started","pid":7})"),
                        ordered_json::parse(R"({"kind":"line","line":"hello"})"),
                        ordered_json::parse(R"({"kind":"exit","code":0})")};
  json turn = {{"runId", "r1"}, {"agent", "codex"}, {"cwd", 5}, {"prompt", "hi"}};
  json send = call("chats.send", {{"request_id", kId1}, {"turn", turn}});
  endpoint_.handle(request(send));
  EXPECT_EQ(log_.take(), (std::vector<std::string>{"begin_turn r1 codex ", "run_turn c1 " + util::to_compact(turn),
                                                   "observe r1 hello", "end_turn r1 codex ok"}));
  EXPECT_EQ(heard_.take(),
            (std::vector<std::string>{R"({"kind":"chat","id":"c1","event":{"kind":"started","pid":7}})",
                                      R"({"kind":"chat","id":"c1","event":{"kind":"line","line":"hello"}})",
                                      R"({"kind":"chat","id":"c1","event":{"kind":"exit","code":0}})",
                                      R"({"kind":"reply","id":"c1","ok":true,"result":{"chat_id":"r1"},"error":null})"}));
  // The same request again starts no second turn.
  EXPECT_EQ(result_of(send), json({{"chat_id", "r1"}}));
  EXPECT_TRUE(log_.take().empty());

  // A failing host still ends the turn; a refused begin never calls it.
  host_->turn_events.clear();
  host_->turn_error = "The window that sent this turn is gone";
  EXPECT_EQ(error_of(call("chats.send", {{"request_id", kId2}, {"turn", turn}})), "The window that sent this turn is gone");
  EXPECT_EQ(log_.take().back(), "end_turn r1 codex failed");
  session_->refuse_turns = true;
  EXPECT_EQ(error_of(call("chats.send", {{"request_id", "33333333-3333-4333-8333-333333333333"}, {"turn", turn}})),
            "The machine is asleep");
  EXPECT_EQ(log_.take(), (std::vector<std::string>{"begin_turn r1 codex "}));
}

TEST_F(EndpointTest, ARunningRequestIsToldApartFromItsReplay) {
  Gate gate;
  host_->gate = &gate;
  json send = call("chats.send", {{"request_id", kId1}, {"turn", {{"runId", "r1"}}}});
  std::thread first([&] { endpoint_.handle(request(send)); });
  gate.wait_entered();
  EXPECT_EQ(error_of(send), std::string(kId1) + " is still running; call request.status with the same request_id");
  EXPECT_EQ(util::to_compact(result_of(call("request.status", {{"request_id", kId1}}))),
            std::string(R"({"request_id":")") + kId1 + R"(","status":"running"})");
  gate.release();
  first.join();
  heard_.take();
  EXPECT_EQ(util::to_compact(result_of(call("request.status", {{"request_id", kId1}}))),
            std::string(R"({"error":null,"ok":true,"request_id":")") + kId1 +
                R"(","result":{"chat_id":"r1"},"status":"done"})");
}

TEST_F(EndpointTest, FinishedReceiptsGoAtTheCountBoundRunningOnesStay) {
  Gate gate;
  host_->gate = &gate;
  const std::string running = "00000000-0000-4000-8000-000000000000";
  std::thread turn([&] { endpoint_.handle(request(call("chats.send", {{"request_id", running}, {"turn", {{"runId", "r"}}}}))); });
  gate.wait_entered();
  std::vector<std::string> ids;
  for (std::size_t i = 1; i < kReceiptLimit; ++i) {
    ids.push_back(util::new_uuid_v4());
    endpoint_.handle(request(call("chats.stop", {{"request_id", ids.back()}, {"chat_id", "r"}})));
  }
  heard_.take();
  EXPECT_EQ(result_of(call("request.status", {{"request_id", ids.front()}}))["status"], "done");
  // The next claim finds 4096 receipts and drops the finished ones.
  EXPECT_EQ(error_of(call("chats.stop", {{"request_id", kId1}, {"chat_id", "r"}})), "ok");
  EXPECT_EQ(error_of(call("request.status", {{"request_id", ids.front()}})),
            "unknown request_id " + ids.front() + "; it may never have reached this machine");
  EXPECT_EQ(result_of(call("request.status", {{"request_id", running}}))["status"], "running");
  EXPECT_EQ(result_of(call("request.status", {{"request_id", kId1}}))["status"], "done");
  gate.release();
  turn.join();
}

TEST_F(EndpointTest, FinishedReceiptsGoOnceTheirResponsesPassTheByteBound) {
  host_->cancel_error = std::string(1024 * 1024, 'x');
  // Nobody listens to the large replies.
  ASSERT_TRUE(endpoint_.subscribe([](const MachineEvent&) {}));
  std::vector<std::string> ids;
  for (int i = 0; i < 64; ++i) {
    ids.push_back(util::new_uuid_v4());
    endpoint_.handle(request(call("chats.stop", {{"request_id", ids.back()}, {"chat_id", "r"}})));
  }
  const auto status = [&](const std::string& id) {
    Answer answered = endpoint_.run(request(call("request.status", {{"request_id", id}})));
    return answered ? (*answered)["status"].get<std::string>() : answered.error();
  };
  EXPECT_EQ(status(ids.front()), "done");
  host_->cancel_error.reset();
  endpoint_.handle(request(call("chats.stop", {{"request_id", kId1}, {"chat_id", "r"}})));
  EXPECT_EQ(status(ids.back()), "unknown request_id " + ids.back() + "; it may never have reached this machine");
  EXPECT_EQ(status(kId1), "done");
}

TEST_F(EndpointTest, TheSameRequestIdRacedRunsTheMethodOnce) {
  Gate gate;
  host_->gate = &gate;
  json send = call("chats.send", {{"request_id", kId1}, {"turn", {{"runId", "r1"}}}});
  std::vector<std::thread> racers;
  for (int i = 0; i < 4; ++i) racers.emplace_back([&] { endpoint_.handle(request(send)); });
  gate.wait_entered();
  gate.release();
  for (std::thread& racer : racers) racer.join();
  std::size_t turns = 0;
  for (const std::string& line : log_.take()) turns += line.starts_with("run_turn") ? 1 : 0;
  EXPECT_EQ(turns, 1u);
  EXPECT_EQ(heard_.take().size(), 4u);
}

TEST_F(EndpointTest, ApprovalsAndLinksGoToTheHostAsGiven) {
  EXPECT_EQ(util::to_compact(result_of(call("approvals.list"))), R"([{"id":"a1","source":"claude"}])");
  EXPECT_EQ(result_of(call("approvals.decide", {{"request_id", kId1}, {"approval_id", "a1"}, {"decision", "deny"},
                                                {"reason", "no"}, {"remember", "yes"}})),
            json::object());
  EXPECT_EQ(result_of(call("approvals.decide", {{"request_id", kId2}, {"approval_id", "a2"}, {"decision", "allow"},
                                                {"reason", 4}, {"remember", true}})),
            json::object());
  EXPECT_EQ(result_of(call("github.open_url", {{"url", "https://github.com/o/r"}})), json::object());
  EXPECT_EQ(log_.take(), (std::vector<std::string>{"approvals_list", "decide a1 deny no once",
                                                   "decide a2 allow - remember", "open_url https://github.com/o/r"}));
}

TEST_F(EndpointTest, RepliesWithoutAListenerAreLostAndTheNewestSubscriberHearsTheRest) {
  Log second;
  ASSERT_TRUE(endpoint_.subscribe([&second](const MachineEvent& event) { second.add(to_json_text(event)); }));
  EXPECT_EQ(log_.take(), (std::vector<std::string>{"listen"}));
  endpoint_.handle(request(call("machine.start")));
  EXPECT_TRUE(heard_.take().empty());
  EXPECT_EQ(second.take().size(), 1u);
}

TEST_F(EndpointTest, FileMethodsWorkInTheCheckedRoot) {
  const std::string root = dir_.path().string();
  ASSERT_EQ(error_of(call("files.create_folder", {{"request_id", kId1}, {"path", "docs"}}, root)), "ok");
  ASSERT_EQ(error_of(call("files.save", {{"request_id", kId2}, {"path", "docs/a.txt"}, {"content", "needle\n"}}, root)),
            "ok");
  json state = result_of(call("files.state", {{"path", "docs/a.txt"}}, root));
  EXPECT_EQ(state["isDirectory"], false);
  json renamed = result_of(call("files.rename", {{"request_id", "33333333-3333-4333-8333-333333333333"},
                                                 {"path", "docs/a.txt"}, {"destination", "docs/b.txt"},
                                                 {"revision", state["revision"]}}, root));
  EXPECT_EQ(renamed["path"], "docs/b.txt");
  EXPECT_EQ(result_of(call("files.list", {{"path", "docs"}}, root))["entries"][0]["name"], "b.txt");
  EXPECT_EQ(result_of(call("files.reveal", {{"path", "docs/b.txt"}}, root)), json::object());
  EXPECT_EQ(log_.take().back(), "reveal " + fs::canonical(dir_ / "docs/b.txt").string());
  EXPECT_TRUE(error_of(call("files.read", {{"path", "../x"}}, root)) != "ok");
}

TEST_F(EndpointTest, SearchesCarryAGenerationPerRootAndKind) {
  const std::string root = dir_.path().string();
  write_file(dir_ / "notes.txt", "needle\n");
  fs::create_directories(dir_ / "node_modules");
  write_file(dir_ / "node_modules" / "needle.txt", "needle\n");
  const auto search = [&](json params) { return call("files.search", std::move(params), root); };
  json found = result_of(search({{"query", "needle"}, {"content", true}, {"generation", 7}}));
  ASSERT_EQ(found["matches"].size(), 1u);
  EXPECT_EQ(found["matches"][0]["path"], "notes.txt");
  EXPECT_EQ(error_of(search({{"query", "needle"}, {"content", true}, {"generation", 5}})), "Search cancelled");
  EXPECT_EQ(error_of(search({{"query", "needle"}, {"content", true}, {"generation", 7}})), "Search cancelled");
  // Name searches keep their own count; without one, every search carries 0.
  EXPECT_EQ(result_of(search({{"query", "notes"}, {"generation", 1}}))["matches"].size(), 1u);
  EXPECT_EQ(error_of(search({{"query", "notes"}})), "Search cancelled");
  EXPECT_EQ(error_of(search({{"generation", 9}})), "params.query is required");
  EXPECT_EQ(error_of(search({{"query", "notes"}, {"generation", 8}})), "Search cancelled");
}

// One search stamped an hour ahead, then a reload with the clock set back:
// the new page load's searches run from its own first number.
TEST_F(EndpointTest, AReloadedPageSearchesBelowTheOldPagesStamp) {
  const std::string root = dir_.path().string();
  write_file(dir_ / "notes.txt", "needle\n");
  const auto search = [&](const char* client, bool content, std::uint64_t generation) {
    json params = {{"query", content ? "needle" : "notes"}, {"content", content}, {"client", client},
                   {"generation", generation}};
    return call("files.search", std::move(params), root);
  };
  for (const bool content : {true, false}) {
    EXPECT_EQ(result_of(search("before", content, 1'700'003'600'000))["matches"].size(), 1u);
    EXPECT_EQ(result_of(search("after", content, 1))["matches"].size(), 1u);
    EXPECT_EQ(result_of(search("after", content, 2))["matches"].size(), 1u);
    EXPECT_EQ(error_of(search("after", content, 1)), "Search cancelled");
  }
}

class EndpointGit : public EndpointTest {
 protected:
  GitRepo repo_;
  std::string root() const { return fs::canonical(repo_.root()).string(); }
  std::string revision() { return result_of(call("git.status", nullptr, root()))["revision"]; }
};

TEST_F(EndpointGit, StageAndCommitThroughTheEndpoint) {
  repo_.write("tracked.txt", "second\n");
  json diff = result_of(call("git.diff", {{"side", "working"}, {"path", "tracked.txt"}}, root()));
  EXPECT_NE(diff["text"].get<std::string>().find("+second"), std::string::npos);
  repo_.write("new.bin", std::string("\0", 1));
  EXPECT_EQ(result_of(call("git.line_changes", nullptr, root())),
            json::parse(R"({"available": true, "message": null,
                            "files": [{"path": "tracked.txt", "added": 1, "removed": 1},
                                      {"path": "new.bin", "added": null, "removed": null}]})"));
  fs::remove(repo_.root() / "new.bin");
  ASSERT_EQ(error_of(call("git.stage", {{"request_id", kId1}, {"path", "tracked.txt"}, {"staged", true}}, root())), "ok");
  json committed = result_of(call("git.commit", {{"request_id", kId2}, {"message", "second"},
                                                 {"expected_revision", revision()}}, root()));
  EXPECT_EQ(committed["commit"], repo_.head());
  EXPECT_EQ(error_of(call("git.commit", {{"request_id", "33333333-3333-4333-8333-333333333333"}, {"message", "again"},
                                         {"expected_revision", "0000000000000000"}}, root())),
            "The staged changes or HEAD changed since review. Refresh and review the commit again");
  // A folder that is no repository yet reads as unavailable, and opens no
  // repository for the methods that need one.
  TempDir plain;
  json status = result_of(call("git.status", nullptr, plain.path().string()));
  EXPECT_EQ(status["available"], false);
  EXPECT_EQ(status["canInitialize"], true);
  json changes = result_of(call("git.line_changes", nullptr, plain.path().string()));
  EXPECT_EQ(changes["available"], false);
  EXPECT_EQ(changes["message"], status["message"]);
  EXPECT_EQ(changes["files"], json::array());
  ASSERT_EQ(error_of(call("git.initialize", {{"request_id", "44444444-4444-4444-8444-444444444444"}}, plain.path().string())),
            "ok");
  EXPECT_EQ(result_of(call("git.status", nullptr, plain.path().string()))["available"], true);
}

// Reading a repository's changes runs none of the programs it names.
TEST_F(EndpointGit, ReadingChangesRunsNoProgramTheRepositoryNames) {
  corvandel::testing::MarkerRepo marked(repo_.root(), repo_.dir() / "bin");
  marked.git({"add", "marked.txt"});
  repo_.write("marked.txt", "one\ntwo\nthree\n");
  marked.touch();
  marked.take_marks();
  EXPECT_EQ(result_of(call("git.status", nullptr, root()))["changes"].size(), 1u);
  for (const auto& [side, added] : {std::pair{"working", "+three"}, std::pair{"staged", "+two"}}) {
    json diff = result_of(call("git.diff", {{"side", side}, {"path", "marked.txt"}}, root()));
    EXPECT_NE(diff["text"].get<std::string>().find(added), std::string::npos) << diff;
  }
  EXPECT_EQ(result_of(call("git.line_changes", nullptr, root()))["files"].size(), 1u);
  EXPECT_EQ(marked.take_marks(), std::vector<std::string>{});
}

TEST_F(EndpointGit, OfTwoCommitsReviewedAtOneRevisionExactlyOneLands) {
  repo_.write("tracked.txt", "second\n");
  repo_.git({"add", "tracked.txt"});
  const std::string reviewed = revision();
  const std::string before = repo_.head();
  std::vector<json> answers(2);
  std::vector<std::thread> committers;
  for (int i = 0; i < 2; ++i) {
    committers.emplace_back([&, i] {
      Request commit = request(call("git.commit", {{"request_id", i == 0 ? kId1 : kId2}, {"message", "c" + std::to_string(i)},
                                                   {"expected_revision", reviewed}}, root()));
      Answer answered = endpoint_.run(commit);
      answers[i] = answered ? json{{"ok", true}} : json{{"error", answered.error()}};
    });
  }
  for (std::thread& committer : committers) committer.join();
  int landed = 0;
  for (const json& answered : answers) {
    if (answered.contains("ok")) {
      ++landed;
    } else {
      EXPECT_EQ(answered["error"], "The staged changes or HEAD changed since review. Refresh and review the commit again");
    }
  }
  EXPECT_EQ(landed, 1);
  EXPECT_EQ(repo_.git({"rev-list", "--count", before + "..HEAD"}), "1");
}

// The session of the process-wide live machine, in a process of its own so
// that it starts with no live machine.
TEST(EndpointGlobal, ChatTurnsNeedAStartedMachineAwakeAndBeginInItsFolder) {
  corvandel::testing::in_own_process([&] {
    Log log;
    auto host = std::make_shared<TestHost>(log);
    Endpoint endpoint(std::make_shared<Global>(), host);
    std::vector<std::string> errors;
    const auto error_of = [&](const json& value) {
      Answer answered = endpoint.run(read_request(value).value());
      return answered ? std::string("ok") : answered.error();
    };
    const json send = {{"id", "c"}, {"method", "chats.send"}, {"params", {{"turn", {{"runId", "r1"}, {"agent", "codex"}}}}}};
    EXPECT_EQ(error_of({{"id", "c"}, {"method", "machine.stop"}}), "Start the machine first");
    EXPECT_EQ(error_of(send), "Start the machine first");
    ASSERT_TRUE(endpoint.subscribe([](const MachineEvent&) {}));
    EXPECT_EQ(error_of(send), "Start the machine first");
    EXPECT_EQ(error_of({{"id", "c"}, {"method", "machine.start"}}), "ok");
    EXPECT_EQ(error_of({{"id", "c"}, {"method", "machine.sleep"}}), "ok");
    EXPECT_EQ(error_of(send), "The machine is asleep");
    EXPECT_TRUE(log.take().empty());
    EXPECT_EQ(error_of({{"id", "c"}, {"method", "machine.wake"}}), "ok");
    json first = send;
    first["params"]["turn"]["runId"] = "r0";
    first["params"]["turn"]["cwd"] = "/projects/one";
    EXPECT_EQ(error_of(first), "ok");
    std::string folder;
    ASSERT_TRUE(machine::with_live([&](LocalMachine& live) -> Result<void> {
      folder = live.project_root();
      return {};
    }));
    EXPECT_EQ(folder, "/projects/one");
    EXPECT_EQ(error_of(send), "ok");
    EXPECT_EQ(log.take().size(), 2u);
    (void)machine::listen(nullptr);
  });
}

}  // namespace
}  // namespace corvandel::machine::endpoint
