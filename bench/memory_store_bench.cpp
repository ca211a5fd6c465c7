// Recall through the HTTP MCP memory store against a loopback memory
// server, beside the same four requests made straight through libcurl on
// one handle: what the store's own reading, checking and session handling
// add to a recall on every launch.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <httplib.h>
#include <pthread.h>
#include <signal.h>

#include <nlohmann/json.hpp>

#include <string>
#include <thread>

#include "core/memory/memory_bridge/mcp_store.h"

namespace {

using nlohmann::json;

constexpr const char* kQuery = "Which storage did we choose for the session index, and why was SQLite picked?";

// A memory server that answers like a small real one: JSON replies, a
// session id, a search result of a few paragraphs.
class LoopbackMemoryServer {
 public:
  LoopbackMemoryServer() {
    std::string paragraphs;
    for (int i = 0; i < 8; ++i) paragraphs += "Decision " + std::to_string(i) + ": the session index lives in SQLite.\n";
    result_ = json({{"jsonrpc", "2.0"}, {"id", 2}, {"result", {{"content", json::array({{{"type", "text"}, {"text", paragraphs}}})}}}}).dump();
    server_.Post("/mcp", [this](const httplib::Request& request, httplib::Response& response) {
      std::string method = json::parse(request.body).value("method", "");
      response.set_header("Mcp-Session-Id", "bench-session");
      if (method == "initialize") {
        response.set_content(R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-11-25","capabilities":{}}})",
                             "application/json");
      } else if (method == "notifications/initialized") {
        response.status = 202;
      } else {
        response.set_content(result_, "application/json");
      }
    });
    server_.Delete("/mcp", [](const httplib::Request&, httplib::Response&) {});
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] {
      sigset_t pipe;
      sigemptyset(&pipe);
      sigaddset(&pipe, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
      server_.listen_after_bind();
    });
    while (!server_.is_running()) std::this_thread::yield();
  }
  ~LoopbackMemoryServer() {
    server_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/mcp"; }

 private:
  httplib::Server server_;
  std::string result_;
  int port_ = 0;
  std::thread thread_;
};

LoopbackMemoryServer& server() {
  static LoopbackMemoryServer instance;
  return instance;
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

}  // namespace
