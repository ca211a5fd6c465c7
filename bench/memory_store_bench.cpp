// Recall through the HTTP MCP memory store against a loopback memory
// server, beside the same four requests made straight through libcurl on
// one handle: what the store's own reading, checking and session handling
// add to a recall on every launch. The whole launch hook, augment_prompt,
// is timed over the same server and, with the files backend, over a note
// log filled to its cap, in a private HOME and Corvandel home.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <tuple>

#include "core/memory/memory_bridge/claude_mem.h"
#include "core/memory/memory_bridge/file_store.h"
#include "core/memory/memory_bridge/hooks.h"
#include "core/memory/memory_bridge/mcp_store.h"
#include "bench/bench_result.h"
#include "tests/core/memory/memory_bridge/http_peer.h"

namespace {

using nlohmann::json;

constexpr const char* kQuery = "Which storage did we choose for the session index, and why was SQLite picked?";

// A memory server that answers like a small real one: JSON replies, a
// session id, a search result of a few paragraphs.
void answer(const httplib::Request& request, httplib::Response& response) {
  static const std::string result = [] {
    std::string paragraphs;
    for (int i = 0; i < 8; ++i) paragraphs += "Decision " + std::to_string(i) + ": the session index lives in SQLite.\n";
    return json({{"jsonrpc", "2.0"}, {"id", 2}, {"result", {{"content", json::array({{{"type", "text"}, {"text", paragraphs}}})}}}})
        .dump();
  }();
  if (request.method == "DELETE") return;
  std::string method = json::parse(request.body).value("method", "");
  response.set_header("Mcp-Session-Id", "bench-session");
  if (method == "initialize") {
    response.set_content(R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-11-25","capabilities":{}}})",
                         "application/json");
  } else if (method == "notifications/initialized") {
    response.status = 202;
  } else {
    response.set_content(result, "application/json");
  }
}

corvandel::testing::HttpPeer& server() {
  static corvandel::testing::HttpPeer peer(answer);
  return peer;
}

void BM_McpStoreSearch(benchmark::State& state) {
  const std::string url = server().url();
  for (auto _ : state) {
    auto found = corvandel::memory_bridge::mcp_store(url, std::nullopt)->search(kQuery);
    if (!found) state.SkipWithError(found.error().message().c_str());
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_McpStoreSearch)->Unit(benchmark::kMicrosecond);

size_t keep_body(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// The same requests and headers, one handle, no reading beyond the bytes.
void perform(CURL* easy, const std::string& url, const char* method, const std::string* body, curl_slist* headers,
             std::string& out) {
  curl_easy_reset(easy);
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROXY, "");
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, 2000L);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, keep_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &out);
  if (body != nullptr) {
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body->c_str());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, static_cast<long>(body->size()));
  } else {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method);
  }
  curl_easy_perform(easy);
}

void BM_SameRequestsWithLibcurl(benchmark::State& state) {
  const std::string url = server().url();
  const std::string initialize =
      R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"capabilities":{},"clientInfo":{"name":"corvandel","version":"0.10.2"},"protocolVersion":"2025-11-25"}})";
  const std::string initialized = R"({"jsonrpc":"2.0","method":"notifications/initialized"})";
  const std::string call = json({{"jsonrpc", "2.0"}, {"id", 2}, {"method", "tools/call"},
                                 {"params", {{"name", "search"}, {"arguments", {{"query", kQuery}}}}}})
                               .dump();
  curl_global_init(CURL_GLOBAL_DEFAULT);
  for (auto _ : state) {
    CURL* easy = curl_easy_init();
    curl_slist* first = nullptr;
    first = curl_slist_append(first, "Accept: application/json, text/event-stream");
    first = curl_slist_append(first, "Content-Type: application/json");
    first = curl_slist_append(first, "Expect:");
    curl_slist* later = nullptr;
    for (curl_slist* item = first; item != nullptr; item = item->next) later = curl_slist_append(later, item->data);
    later = curl_slist_append(later, "Mcp-Protocol-Version: 2025-11-25");
    later = curl_slist_append(later, "Mcp-Session-Id: bench-session");
    std::string a, b, c, d;
    perform(easy, url, "POST", &initialize, first, a);
    perform(easy, url, "POST", &initialized, later, b);
    perform(easy, url, "POST", &call, later, c);
    perform(easy, url, "DELETE", nullptr, later, d);
    benchmark::DoNotOptimize(c);
    curl_slist_free_all(first);
    curl_slist_free_all(later);
    curl_easy_cleanup(easy);
  }
}
BENCHMARK(BM_SameRequestsWithLibcurl)->Unit(benchmark::kMicrosecond);

// Discovery of the claude-mem worker (settings, the port's owner, the
// health check) and one short-query recall, as every launch with the
// claude-mem backend does.
void BM_ClaudeMemFindAndRecall(benchmark::State& state) {
  static corvandel::testing::HttpPeer worker([](const httplib::Request& request, httplib::Response& response) {
    if (request.path == "/api/health") {
      response.set_content(R"({"status":"ok","initialized":true,"pid":1,"version":"15.2.0"})", "application/json");
    } else {
      response.set_content("# Recent work\nThe session index lives in SQLite.", "text/plain");
    }
  });
  const std::filesystem::path home = std::filesystem::temp_directory_path() / "corvandel-memory-bench-home";
  ::setenv("CLAUDE_MEM_WORKER_PORT", std::to_string(worker.port()).c_str(), 1);
  for (auto _ : state) {
    auto found = corvandel::memory_bridge::find_worker(home);
    if (!found) {
      state.SkipWithError(found.error().c_str());
      break;
    }
    auto recalled = corvandel::memory_bridge::claude_mem_store(std::move(*found), "/work/project")->search("fix it");
    benchmark::DoNotOptimize(recalled);
  }
  ::unsetenv("CLAUDE_MEM_WORKER_PORT");
}
BENCHMARK(BM_ClaudeMemFindAndRecall)->Unit(benchmark::kMicrosecond);

// HOME, the Corvandel home and the current folder of the benchmark's own,
// no memory settings inherited from the environment; the home config.toml
// holds the backend each benchmark sets.
class HookWorld {
 public:
  HookWorld() {
    std::string pattern = (std::filesystem::temp_directory_path() / "corvandel-hook-bench-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
    std::filesystem::create_directories(corvandel_home());
    std::filesystem::create_directories(project());
    std::filesystem::create_directories(root_ / "cwd");
    ::setenv("HOME", (root_ / "home").c_str(), 1);
    ::setenv("CORVANDEL_HOME", corvandel_home().c_str(), 1);
    for (const char* name : {"CORVANDEL_MEMORY_BACKEND", "CORVANDEL_MEMORY_NATIVE_CAPTURE",
                             "CORVANDEL_MEMORY_NOTE_MODEL"}) {
      ::unsetenv(name);
    }
    std::filesystem::current_path(root_ / "cwd");
  }
  ~HookWorld() {
    std::error_code ec;
    std::filesystem::current_path(std::filesystem::temp_directory_path(), ec);
    std::filesystem::remove_all(root_, ec);
  }
  HookWorld(const HookWorld&) = delete;
  HookWorld& operator=(const HookWorld&) = delete;

  std::filesystem::path corvandel_home() const { return root_ / "home" / ".corvandel"; }
  std::filesystem::path project() const { return root_ / "project"; }

  void configure(const std::string& backend) const {
    std::ofstream(corvandel_home() / "config.toml")
        << "[memory]\nbackend = \"" << backend << "\"\nnative_capture = \"\"\nnote_model = \"\"\n";
  }

 private:
  std::filesystem::path root_;
};

HookWorld& world() {
  static HookWorld made;
  return made;
}

// A launch prompt whose last lines ask what the memory holds.
const std::string& launch_prompt() {
  static const std::string prompt =
      "You are working in the session index module. Keep the public API unchanged and run the tests.\n\n" +
      std::string(kQuery);
  return prompt;
}

void augment_until_recalled(benchmark::State& state) {
  for (auto _ : state) {
    std::string augmented = corvandel::memory_bridge::hooks::augment_prompt("claude", world().project(), launch_prompt());
    if (augmented.size() == launch_prompt().size()) {
      state.SkipWithError("nothing was recalled");
      break;
    }
    benchmark::DoNotOptimize(augmented);
  }
}

// The launch hook over the HTTP MCP store: settings, backend selection,
// the four requests, the recall's shaping. Compare with
// BM_SameRequestsWithLibcurl.
void BM_AugmentPromptOverMcp(benchmark::State& state) {
  world().configure("mcp:" + server().url());
  augment_until_recalled(state);
}
BENCHMARK(BM_AugmentPromptOverMcp)->Unit(benchmark::kMicrosecond);

// The project's note log filled to its cap through the files store's own
// saves: notes of many topics, a few about the session index.
void fill_note_log() {
  corvandel::memory_bridge::FileStore store(world().project());
  const std::filesystem::path log = world().project() / ".corvandel" / corvandel::memory_bridge::kNoteLogName;
  const char* topics[] = {"release tagging", "the build cache", "terminal resizing", "the chat stream",
                          "the session index", "automation retries", "the dot brain"};
  std::error_code ec;
  for (int i = 0; std::filesystem::file_size(log, ec) < corvandel::memory_bridge::kNoteLogCap || ec; ++i) {
    const std::string topic = topics[i % std::size(topics)];
    const std::string note = "- Decision " + std::to_string(i) + " about " + topic +
                             ": keep the change small and covered by tests.\n- Follow-up: review " + topic +
                             " after the next release; SQLite stays where it is.";
    if (!store.save("session note", note)) return;
  }
}

// Recall with the files backend when the note log is full: its last
// 16 KiB read, with dot's memory mirror, and shaped for the prompt.
void BM_AugmentPromptFilesFullLog(benchmark::State& state) {
  world().configure("files");
  fill_note_log();
  const auto log = world().project() / ".corvandel" / corvandel::memory_bridge::kNoteLogName;
  std::error_code ec;
  if (std::filesystem::file_size(log, ec) != corvandel::memory_bridge::kNoteLogCap) {
    state.SkipWithError("the note log is not at its cap");
    return;
  }
  augment_until_recalled(state);
}
BENCHMARK(BM_AugmentPromptFilesFullLog)->Unit(benchmark::kMicrosecond);

// What the store adds to the bare requests: little for the search (1.5x),
// no more than the requests again for a whole launch hook (2x). The files
// backend reads 16 KiB: well within a launch's budget.
const bool memory_store_summary = corvandel::bench::at_end([] {
  using namespace corvandel::bench;
  const MeasuredRun* bare = measured("BM_SameRequestsWithLibcurl");
  const std::tuple<const char*, const char*, double> rows[] = {
      {"BM_McpStoreSearch", "memory recall through the MCP store (anchor: the same requests with libcurl)", 1.5},
      {"BM_ClaudeMemFindAndRecall", "claude-mem discovery and recall (anchor: the MCP requests with libcurl)", 2},
      {"BM_AugmentPromptOverMcp", "augment_prompt over the MCP store (anchor: its requests with libcurl)", 2},
  };
  for (const auto& [name, figure, goal] : rows) {
    const MeasuredRun* timed = measured(name);
    if (timed != nullptr && bare != nullptr) {
      result_at_most(figure, timed->real_seconds * 1e6, bare->real_seconds * 1e6, "us", goal);
    }
  }
  if (const MeasuredRun* files = measured("BM_AugmentPromptFilesFullLog")) {
    result_bound("augment_prompt, files backend, note log at its cap", files->real_seconds * 1e6, "us", 5000);
  }
});

}  // namespace
