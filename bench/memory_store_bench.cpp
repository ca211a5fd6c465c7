// Recall through the HTTP MCP memory store against a loopback memory
// server, beside the same four requests made straight through libcurl on
// one handle: what the store's own reading, checking and session handling
// add to a recall on every launch.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/memory/memory_bridge/claude_mem.h"
#include "core/memory/memory_bridge/mcp_store.h"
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

}  // namespace
