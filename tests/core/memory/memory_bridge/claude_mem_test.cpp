/*
 * Checks how a local claude-mem worker is discovered and then used as a memory store. Most tests
 * start a fake HTTP worker, steer discovery to its port through the environment, a settings file
 * or a port formula, and compare either the worker found or the exact refusal. The store tests
 * pass the discovered worker to claude_mem_store and inspect the requests the fake recorded, where
 * the discovery's health check comes first. The last group leaves HTTP aside and tests who owns a
 * listening port, from made-up kernel tables and from real sockets.
 */
#include "core/memory/memory_bridge/claude_mem.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>

#include "core/base/util/fd.h"
#include "core/memory/memory_bridge/claude_mem_internal.h"
#include "core/memory/registry/load.h"
#include "http_peer.h"
#include "tests/support/test_support.h"

namespace corvandel::memory_bridge {
namespace {

using nlohmann::json;
using corvandel::testing::HttpPeer;
using corvandel::testing::RecordedRequest;
using corvandel::testing::ScopedEnv;

// A reply that discovery accepts; its version lies above kOldest, so a test can spoil one field
// and know that this field caused the refusal.
const json kHealthy = {{"status", "ok"}, {"initialized", true}, {"pid", 4242}, {"version", "15.2.0"}};
// The oldest release the tests' discovery accepts, and its refusal.
constexpr std::string_view kOldest = "13.25.3";
// The text repeats the release in kOldest, so the two must change together.
constexpr const char* kUnavailable = "A ready local claude-mem worker (v13.25.3 or newer) is unavailable.";

// The worker's API as the store uses it; each answer can be changed.
struct Worker {
  // The replies are read anew for each request, so a test may change them after discovery has
  // succeeded. They are declared before peer, so they exist before it can answer and outlive it.
  json health = kHealthy;
  int status = 200;
  std::string save_reply = R"({"success":true})";
  std::string semantic_reply = R"({"context":"semantic context"})";
  std::string inject_reply = "# Recent work\nnothing yet";
  // The handler holds a pointer to this Worker, so the object must stay where it was built. The
  // chosen status applies to the known paths; an unknown path ends in 404 whatever was set.
  HttpPeer peer{[this](const httplib::Request& request, httplib::Response& response) {
    response.status = status;
    if (request.path == "/api/health") {
      response.set_content(health.dump(), "application/json");
    } else if (request.path == "/api/memory/save") {
      response.set_content(save_reply, "application/json");
    } else if (request.path == "/api/context/semantic") {
      response.set_content(semantic_reply, "application/json");
    } else if (request.path == "/api/context/inject") {
      response.set_content(inject_reply, "text/plain");
    } else {
      response.status = 404;
    }
  }};
};

memory::registry::PortFormula formula_with_base(std::uint16_t base) {
  // The second value is the formula's mod_uid; with 0 no part of the user id is added and the port
  // is base itself.
  return {base, 0, ".claude-mem/settings.json", "CLAUDE_MEM_WORKER_PORT"};
}

// Each test starts from an environment without claude-mem's variables.
class ClaudeMemTest : public ::testing::Test {
 protected:
  corvandel::testing::TempDir home;
  ScopedEnv port{"CLAUDE_MEM_WORKER_PORT", std::nullopt};
  ScopedEnv data_dir{"CLAUDE_MEM_DATA_DIR", std::nullopt};
  ScopedEnv runtime{"CLAUDE_MEM_RUNTIME", std::nullopt};
  ScopedEnv token{"CLAUDE_MEM_LOCAL_API_TOKEN", std::nullopt};

  void write_settings(const json& settings, const std::filesystem::path& file = {}) {
    corvandel::testing::write_file(file.empty() ? home / ".claude-mem/settings.json" : file, settings.dump());
  }
  // uid is the user who must own the listener. Passing another id makes the test's own worker look
  // foreign without needing root.
  tl::expected<ClaudeMemWorker, std::string> find(std::uint16_t formula_base, uid_t uid = ::getuid()) {
    return find_worker_with(home.path(), formula_with_base(formula_base), kOldest, uid);
  }
  // A port nobody listens on.
  static std::uint16_t closed_port() {
    // The peer takes a real port and gives it up on return; the number is copied out before the
    // peer is destroyed.
    HttpPeer gone([](const httplib::Request&, httplib::Response&) {});
    return gone.port();
  }
};

// Folds success and refusal into one string, so a single comparison checks both and a mismatch
// prints what really happened.
std::string outcome(const tl::expected<ClaudeMemWorker, std::string>& found) {
  return found ? "ready on " + std::to_string(found->port) : found.error();
}

TEST_F(ClaudeMemTest, FindsAReadyWorkerThroughThePortVariable) {
  Worker worker;
  ScopedEnv chosen("CLAUDE_MEM_WORKER_PORT", std::to_string(worker.peer.port()));
  // The formula points at a closed port, so success proves that the variable was used. Many tests
  // below rely on this pairing.
  auto found = find(closed_port());
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(found->base_url, "http://127.0.0.1:" + std::to_string(worker.peer.port()));
  EXPECT_EQ(found->version, "15.2.0");
  auto requests = worker.peer.requests();
  // Discovery costs one request, the health check; later tests count from this.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].path, "/api/health");
}

// The built-in catalogue's record names the settings file and the port
// variable.
TEST_F(ClaudeMemTest, FindsTheWorkerFromTheBuiltInRecord) {
  Worker worker;
  write_settings({{"CLAUDE_MEM_WORKER_PORT", worker.peer.port()}, {"CLAUDE_MEM_LOCAL_API_TOKEN", "tok"}});
  auto found = find_worker(home.path());
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(found->port, worker.peer.port());
  EXPECT_EQ(found->token, "tok");
}

// The one-click install runs the catalogue's pinned release; the bridge
// must reach a worker of exactly that release, and names it when none is.
TEST_F(ClaudeMemTest, TheBridgeReachesTheReleaseTheCatalogueInstalls) {
  const auto& catalogue = memory::load::tools();
  ASSERT_TRUE(catalogue);
  const auto* record = memory::load::find(*catalogue, "claude-mem");
  ASSERT_NE(record, nullptr);
  const std::optional<std::string> package = memory::registry::pinned_native_package(*record);
  ASSERT_TRUE(package);
  const std::string release = package->substr(std::string("claude-mem@").size());
  ASSERT_TRUE(record->mcp_fallback);
  EXPECT_EQ(record->mcp_fallback->args, (std::vector<std::string>{"-y", *package}));
  // An installer command may name the package in any argument, so all of them are searched;
  // arguments without the prefix are passed over.
  for (const auto& setup : record->native) {
    for (const auto& command : setup.commands) {
      for (const auto& arg : command) {
        if (arg.starts_with("claude-mem@")) {
          EXPECT_EQ(arg, *package) << "every installer runs one release";
        }
      }
    }
  }

  Worker worker;
  // The worker reports the pinned release itself, which shows that the lower bound is inclusive.
  worker.health["version"] = release;
  write_settings({{"CLAUDE_MEM_WORKER_PORT", worker.peer.port()}});
  auto found = find_worker(home.path());
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(found->version, release);

  // Discovery runs again on the same worker, now too old, and the refusal must carry the
  // catalogue's release rather than a fixed one.
  worker.health["version"] = "1.0.0";
  EXPECT_EQ(outcome(find_worker(home.path())),
            "A ready local claude-mem worker (v" + release + " or newer) is unavailable.");
}

TEST_F(ClaudeMemTest, HealthReplies) {
  struct Case {
    const char* name;
    json health;
    int status;
    bool ready;
  };
  // Copies the healthy reply and replaces one key, so a case differs from an accepted reply in
  // that field alone.
  auto with = [](const char* key, json value) {
    json health = kHealthy;
    health[key] = std::move(value);
    return health;
  };
  // Version parts compare as numbers, not text: 13.25.10 passes because 10 is above 3, and 13.9.9
  // fails because 9 is below 25. A missing patch is allowed, as in 14.0, but a missing minor is
  // not. Of the HTTP codes tried here only 200 counts as healthy; 201 is refused too.
  const Case cases[] = {
      {"a newer major", kHealthy, 200, true},
      {"the oldest itself", with("version", "13.25.3"), 200, true},
      {"a newer patch with a suffix", with("version", "13.25.10-beta.1"), 200, true},
      {"major and minor only", with("version", "14.0"), 200, true},
      {"an older patch", with("version", "13.25.2"), 200, false},
      {"an older minor", with("version", "13.9.9"), 200, false},
      {"an older major", with("version", "12.99.99"), 200, false},
      {"no dot", with("version", "15"), 200, false},
      {"a major that is no number", with("version", "15x.1"), 200, false},
      {"no number", with("version", "v15.1"), 200, false},
      {"not a string", with("version", 15.2), 200, false},
      {"pid as a string", with("pid", "4242"), 200, false},
      {"negative pid", with("pid", -1), 200, false},
      {"pid zero", with("pid", 0), 200, true},
      {"not initialized", with("initialized", false), 200, false},
      {"status other than ok", with("status", "starting"), 200, false},
      {"healthy body with status 500", kHealthy, 500, false},
      {"healthy body with status 201", kHealthy, 201, false},
      {"not an object", json::array({kHealthy}), 200, false},
  };
  for (const Case& c : cases) {
    Worker worker;
    worker.health = c.health;
    worker.status = c.status;
    ScopedEnv chosen("CLAUDE_MEM_WORKER_PORT", std::to_string(worker.peer.port()));
    auto found = find(closed_port());
    EXPECT_EQ(found.has_value(), c.ready) << c.name << ": " << outcome(found);
    if (!found) {
      // An unfit reply gives the same message as no worker at all, so the cause cannot be read
      // from it.
      EXPECT_EQ(found.error(), kUnavailable) << c.name;
    }
  }
}

TEST_F(ClaudeMemTest, RefusalsBeforeAnyRequest) {
  Worker worker;
  // Without a formula there is no port to try, and without a release no version to compare with,
  // so both stop at the configuration message although a worker is running.
  EXPECT_EQ(outcome(find_worker_with(home.path(), std::nullopt, kOldest, ::getuid())),
            "The claude-mem worker configuration is unavailable.");
  EXPECT_EQ(outcome(find_worker_with(home.path(), formula_with_base(worker.peer.port()), "", ::getuid())),
            "The claude-mem worker configuration is unavailable.")
      << "a record without a pinned release";

  // Here the hosted runtime comes from the settings file alone, since the fixture has cleared the
  // variable.
  write_settings({{"CLAUDE_MEM_RUNTIME", "server"}});
  EXPECT_EQ(outcome(find(worker.peer.port())), "Hosted claude-mem is unsupported by the bridge.");
  {
    // The environment wins over the settings file.
    ScopedEnv local("CLAUDE_MEM_RUNTIME", "local");
    EXPECT_EQ(outcome(find(worker.peer.port())), "ready on " + std::to_string(worker.peer.port()));
  }
  // The count is taken here because the local run just above did ask the worker. From this point
  // on the number must not grow.
  std::size_t before = worker.peer.requests().size();
  {
    ScopedEnv hosted("CLAUDE_MEM_RUNTIME", "server");
    // Empties the settings, so the variable alone must cause the refusal.
    write_settings(json::object());
    EXPECT_EQ(outcome(find(worker.peer.port())), "Hosted claude-mem is unsupported by the bridge.");
  }
  EXPECT_EQ(worker.peer.requests().size(), before);
}

// A listener of another user on the worker's port gets no request at all,
// not even the health check.
TEST_F(ClaudeMemTest, PortHeldByAnotherUserIsNeverAsked) {
  Worker worker;
  ScopedEnv chosen("CLAUDE_MEM_WORKER_PORT", std::to_string(worker.peer.port()));
  // The worker's socket belongs to the test's user; asking for the next user id makes it count as
  // another's.
  EXPECT_EQ(outcome(find(closed_port(), ::getuid() + 1)), kUnavailable);
  EXPECT_TRUE(worker.peer.requests().empty());

  // Nor does a store whose worker's port changed hands since discovery.
  auto found = find(closed_port());
  ASSERT_TRUE(found);
  // Discovery succeeded with the true owner; changing the recorded owner afterwards stands for a
  // port that passed to another user. The store must check ownership again for its own request.
  found->owner = ::getuid() + 1;
  auto store = claude_mem_store(*found, "/work/project");
  auto searched = store->search("short");
  ASSERT_FALSE(searched);
  EXPECT_EQ(searched.error().message(), "claude-mem worker request failed");
  // The one request is the health check of the successful discovery; neither the refused lookup
  // nor the search added any.
  EXPECT_EQ(worker.peer.requests().size(), 1u);
}

// The same with a socket the kernel really names as another user's: only
// root can make one (the socket takes the file-system user of its maker).
TEST_F(ClaudeMemTest, ListenerMadeByAnotherUserIsNeverAsked) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make another user's socket";
  ::setfsuid(65534);
  // The socket is made between the two setfsuid calls so that the kernel records user 65534 as its
  // owner, and the thread is itself again straight after. SOCK_NONBLOCK lets the accept below
  // return at once when no connection waits, where a blocking socket would hang the test.
  util::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  ::setfsuid(0);
  ASSERT_TRUE(listener);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in address is still zero, so the kernel picks a free one; getsockname then reads it
  // back, in network byte order.
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(::listen(listener.get(), 4), 0);
  socklen_t size = sizeof(address);
  ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &size), 0);

  ScopedEnv chosen("CLAUDE_MEM_WORKER_PORT", std::to_string(ntohs(address.sin_port)));
  EXPECT_EQ(outcome(find(closed_port())), kUnavailable);
  // Nobody knocked.
  EXPECT_EQ(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC), -1);
  // EAGAIN means the queue of connections is empty, so discovery did not even connect, let alone
  // send a request.
  EXPECT_EQ(errno, EAGAIN);
}

TEST_F(ClaudeMemTest, PortChoice) {
  Worker worker;
  const std::string worker_port = std::to_string(worker.peer.port());
  // A dead port given to every source that should lose: reaching the worker then shows which
  // source won.
  const std::uint16_t elsewhere = closed_port();

  // 0 in the environment: the formula, whatever the settings say.
  write_settings({{"CLAUDE_MEM_WORKER_PORT", std::to_string(elsewhere)}});
  {
    ScopedEnv zero("CLAUDE_MEM_WORKER_PORT", "0");
    EXPECT_EQ(outcome(find(worker.peer.port())), "ready on " + worker_port);
  }
  // Not a number in the environment: the settings file, as text or number.
  for (json value : {json("+" + worker_port), json(worker.peer.port())}) {
    // The port may be a JSON number or a string, and the string may carry a leading plus sign. The
    // word auto in the variable does not block the search; it passes the choice on to this file.
    write_settings({{"CLAUDE_MEM_WORKER_PORT", value}});
    ScopedEnv word("CLAUDE_MEM_WORKER_PORT", "auto");
    EXPECT_EQ(outcome(find(elsewhere)), "ready on " + worker_port) << value;
  }
  // A relative data folder is ignored: the settings file below home counts.
  {
    // The home settings still hold the worker's port as a number, left by the loop's last round,
    // so they are what must be found here.
    ScopedEnv relative("CLAUDE_MEM_DATA_DIR", "relative/dir");
    EXPECT_EQ(outcome(find(elsewhere)), "ready on " + worker_port);
  }
  // An absolute data folder holds the settings file.
  {
    corvandel::testing::TempDir data;
    // In an absolute data folder settings.json lies directly inside, without the .claude-mem
    // folder. The home file names the dead port, so it must not be read in its place.
    write_settings({{"CLAUDE_MEM_WORKER_PORT", worker.peer.port()}}, data / "settings.json");
    write_settings({{"CLAUDE_MEM_WORKER_PORT", elsewhere}});
    ScopedEnv absolute("CLAUDE_MEM_DATA_DIR", data.path().string());
    EXPECT_EQ(outcome(find(elsewhere)), "ready on " + worker_port);
  }
  // A settings file that is no JSON counts as empty: the formula.
  corvandel::testing::write_file(home / ".claude-mem/settings.json", "{not json");
  EXPECT_EQ(outcome(find(worker.peer.port())), "ready on " + worker_port);
  // The formula adds the user id modulo mod_uid.
  memory::registry::PortFormula formula{static_cast<std::uint16_t>(worker.peer.port() - ::getuid() % 100), 100,
                                        ".claude-mem/settings.json", "CLAUDE_MEM_WORKER_PORT"};
  // For user id 1042 the base is the worker's port minus 42, and 1042 % 100 adds the 42 back.
  EXPECT_EQ(outcome(find_worker_with(home.path(), formula, kOldest, ::getuid())), "ready on " + worker_port);
}

TEST_F(ClaudeMemTest, StoreRequestsAndToken) {
  Worker worker;
  write_settings({{"CLAUDE_MEM_LOCAL_API_TOKEN", "  tok-1 \n"}});
  ScopedEnv chosen("CLAUDE_MEM_WORKER_PORT", std::to_string(worker.peer.port()));
  auto found = find(closed_port());
  ASSERT_TRUE(found);
  // Discovery keeps the token exactly as written; the blanks come off only when the store puts it
  // in the header.
  EXPECT_EQ(found->token, "  tok-1 \n");
  auto store = claude_mem_store(*found, "/work/my project/é");

  ASSERT_TRUE(store->save("session note", "We chose SQLite."));
  // This query is long enough for the semantic search. Blanks at its ends do not count towards the
  // length, yet the worker receives the query with them.
  auto semantic = store->search("  what did we decide about storage  ");
  ASSERT_TRUE(semantic) << semantic.error().message();
  EXPECT_EQ(*semantic, "semantic context");
  // 19 characters once trimmed: the context of the folder instead.
  auto injected = store->search("  " + std::string(18, 'a') + "é  ");
  ASSERT_TRUE(injected) << injected.error().message();
  EXPECT_EQ(*injected, "# Recent work\nnothing yet");

  auto requests = worker.peer.requests();
  // Health check, save, semantic search and folder context, in the order they were made.
  ASSERT_EQ(requests.size(), 4u);
  // The health check carries no token, which is why the loop over the headers below starts at 1.
  EXPECT_FALSE(requests[0].has_header("X-Claude-Mem-Token"));
  EXPECT_EQ(requests[1].method, "POST");
  EXPECT_EQ(requests[1].path, "/api/memory/save");
  // Bodies are compared as text, so the order of the keys and the unescaped é are part of what is
  // checked.
  EXPECT_EQ(requests[1].body, R"({"cwd":"/work/my project/é","text":"We chose SQLite.","title":"session note"})");
  EXPECT_EQ(requests[1].header("Content-Type"), "application/json");
  EXPECT_EQ(requests[2].path, "/api/context/semantic");
  EXPECT_EQ(requests[2].body, R"({"cwd":"/work/my project/é","limit":5,"q":"  what did we decide about storage  "})");
  EXPECT_EQ(requests[3].method, "GET");
  EXPECT_EQ(requests[3].path, "/api/context/inject?cwd=/work/my project/é");
  for (std::size_t i = 1; i < requests.size(); ++i) EXPECT_EQ(requests[i].header("X-Claude-Mem-Token"), "tok-1");
}

TEST_F(ClaudeMemTest, BlankTokenIsNotSent) {
  Worker worker;
  ScopedEnv blank("CLAUDE_MEM_LOCAL_API_TOKEN", " \t ");
  write_settings({{"CLAUDE_MEM_LOCAL_API_TOKEN", "from-settings"}});
  ScopedEnv chosen("CLAUDE_MEM_WORKER_PORT", std::to_string(worker.peer.port()));
  auto found = find(closed_port());
  ASSERT_TRUE(found);
  // A blank variable still wins over the settings file: the result is no token, not from-settings.
  EXPECT_EQ(found->token, std::nullopt);
  ASSERT_TRUE(claude_mem_store(*found, "/p")->save("handoff", "text"));
  EXPECT_FALSE(worker.peer.requests().back().has_header("X-Claude-Mem-Token"));
}

TEST_F(ClaudeMemTest, StoreFailures) {
  struct Case {
    const char* name;
    std::function<void(Worker&)> change;
    bool save;
    const char* error;
  };
  // Long enough to take the semantic route, so the cases that spoil semantic_reply are really
  // reached.
  const std::string long_query = "a query of well over twenty characters";
  // The string "true" is no confirmation, only the boolean is. The byte \xff cannot occur in
  // UTF-8, so that reply fails on reading, with its own message. 204 is a success code in HTTP but
  // counts as a failed request here.
  const Case cases[] = {
      {"save not confirmed", [](Worker& w) { w.save_reply = R"({"success":"true"})"; }, true,
       "claude-mem did not save the note"},
      {"save reply not JSON", [](Worker& w) { w.save_reply = "saved"; }, true,
       "claude-mem worker returned invalid JSON"},
      {"semantic reply without context", [](Worker& w) { w.semantic_reply = R"({"context":null})"; }, false,
       "claude-mem worker returned no context"},
      {"semantic reply not UTF-8", [](Worker& w) { w.semantic_reply = "{\"context\":\"\xff\"}"; }, false,
       "could not read the memory backend"},
      {"worker answers 500", [](Worker& w) { w.status = 500; }, false, "claude-mem worker request failed"},
      {"worker answers 204", [](Worker& w) { w.status = 204; }, true, "claude-mem worker request failed"},
  };
  for (const Case& c : cases) {
    Worker worker;
    ScopedEnv chosen("CLAUDE_MEM_WORKER_PORT", std::to_string(worker.peer.port()));
    auto found = find(closed_port());
    ASSERT_TRUE(found) << c.name;
    // The change comes after discovery; made earlier, a status of 500 would already fail the
    // health check and no store would exist.
    c.change(worker);
    auto store = claude_mem_store(*found, "/p");
    std::string error;
    if (c.save) {
      auto saved = store->save("handoff", "text");
      // An unexpected success becomes "ok", which matches none of the expected messages and so
      // fails the case by name.
      error = saved ? "ok" : saved.error().message();
    } else {
      auto searched = store->search(long_query);
      error = searched ? "ok" : searched.error().message();
    }
    EXPECT_EQ(error, c.error) << c.name;
  }
}

TEST_F(ClaudeMemTest, StalledWorkerIsLeftBehind) {
  // The handler needs the peer it belongs to, which does not exist yet while the lambda is
  // written. The pointer is filled in before the first request can arrive.
  HttpPeer* self = nullptr;
  HttpPeer stalled([&self](const httplib::Request&, httplib::Response&) { self->hold(); });
  self = &stalled;
  ScopedEnv chosen("CLAUDE_MEM_WORKER_PORT", std::to_string(stalled.port()));
  EXPECT_EQ(outcome(find(closed_port())), kUnavailable);
  // The release comes only after find() has returned, so the lookup must give up by itself.
  stalled.release();
}

// /proc/net/tcp and tcp6 lines as the kernel writes them, for port 37797 (93A5).
std::string socket_line(const std::string& local, const char* state, int uid) {
  // An IPv4 entry is 8 hex digits, a colon and 4 digits, 13 characters in all; an IPv6 entry has
  // 37. The remote address is given the same width as the local one.
  std::string remote = local.size() > 13 ? "00000000000000000000000000000000:0000" : "00000000:0000";
  std::string line = local + " " + remote + " " + state;
  // The uid stands after tx:rx, tr:when and retrnsmt.
  return line + " 00000000:00000000 00:00000000 00000000 " + std::to_string(uid);
}

TEST(LoopbackListeners, OwnerFromTheKernelTables) {
  auto line = [](const std::string& local, const char* state, int uid) {
    return "   0: " + socket_line(local, state, uid) + "        0 12345 1 0000000000000000 100 0 0 10 0\n";
  };
  const std::string head = "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid\n";
  const std::string v4_loopback = "0100007F:93A5";
  const std::string v4_any = "00000000:93A5";
  const std::string v4_other = "0200007F:93A5";
  const std::string v6_any = "00000000000000000000000000000000:93A5";
  const std::string v6_mapped = "0000000000000000FFFF00000100007F:93A5";
  const std::string v6_loopback = "00000000000000000000000001000000:93A5";
  struct Case {
    const char* name;
    std::string tcp;
    std::string tcp6;
    bool owned;
  };
  const Case cases[] = {
      {"ours on 127.0.0.1", line(v4_loopback, "0A", 1000), "", true},
      {"ours on every address", line(v4_any, "0A", 1000), "", true},
      {"another user's on 127.0.0.1", line(v4_loopback, "0A", 1001), "", false},
      {"nobody listens", "", "", false},
      {"a connection, not a listener", line(v4_loopback, "01", 1000), "", false},
      {"another port", line("0100007F:93A6", "0A", 1000), "", false},
      {"another user's on 127.0.0.2 does not count", line(v4_other, "0A", 1001) + line(v4_loopback, "0A", 1000), "",
       true},
      {"ours on IPv6 every address", "", line(v6_any, "0A", 1000), true},
      {"another user's on ::ffff:127.0.0.1", "", line(v6_mapped, "0A", 1001), false},
      {"ours on IPv4, another user's on IPv6 every address", line(v4_loopback, "0A", 1000),
       line(v6_any, "0A", 1001), false},
      {"another user's on ::1 does not count", line(v4_loopback, "0A", 1000), line(v6_loopback, "0A", 1001), true},
  };
  for (const Case& c : cases) {
    std::vector<util::TcpTableLine> listeners = util::parse_tcp_table(head + c.tcp);
    // Both families go into one list, because an IPv6 socket can also receive connections to
    // 127.0.0.1.
    for (const auto& line : util::parse_tcp_table(head + c.tcp6)) listeners.push_back(line);
    EXPECT_EQ(listeners_owned(listeners, 37797, 1000), c.owned) << c.name;
  }
}

// The kernel's diagnostics and its table tell the same of a listener.
TEST(LoopbackListeners, DiagnosticsAgreeWithTheTable) {
  HttpPeer peer([](const httplib::Request&, httplib::Response&) {});
  auto is_peer = [&peer](const util::TcpTableLine& line) {
    return line.state == 0x0A && line.local.port == peer.port() && line.local.address_size == 4 &&
           line.local.address[0] == 127 && line.local.address[3] == 1 && line.uid == ::geteuid();
  };
  auto listeners = util::tcp_listeners(util::TcpFamily::V4);
  ASSERT_TRUE(listeners);
  // Exactly one match: none would mean the listener was missed, two that it was reported twice.
  EXPECT_EQ(std::count_if(listeners->begin(), listeners->end(), is_peer), 1);
  auto table = util::read_tcp_table(util::TcpFamily::V4);
  ASSERT_TRUE(table);
  auto lines = util::parse_tcp_table(*table);
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), is_peer), 1);
}

TEST(LoopbackListeners, ThisProcessListenerIsOurs) {
  HttpPeer peer([](const httplib::Request&, httplib::Response&) {});
  // Here the lookup reads the live kernel data itself, and the same port is then refused for the
  // next user id.
  EXPECT_TRUE(loopback_listeners_owned(peer.port(), ::geteuid()));
  EXPECT_FALSE(loopback_listeners_owned(peer.port(), ::geteuid() + 1));
}

}  // namespace
}  // namespace corvandel::memory_bridge
