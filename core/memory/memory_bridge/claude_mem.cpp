/*
 * Finds a ready claude-mem worker on this machine and presents it as a memory store. Discovery
 * takes port and token from the environment, the settings file and the catalogue's formula,
 * creates the HTTP client and accepts the worker only after its health reply passes. The worker,
 * client included, then moves into the store, which sends every search and save through it. Ahead
 * of each request the system's socket table is consulted, and nothing is sent unless the port's
 * listeners belong to the expected user. Failures come back as short fixed sentences that do not
 * quote the worker's reply.
 */
#include "core/memory/memory_bridge/claude_mem.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <span>

#include <nlohmann/json.hpp>

#include "core/base/util/env.h"
#include "core/base/util/fd.h"
#include "core/base/util/json.h"
#include "core/base/util/read_file.h"
#include "core/base/util/tcp_table.h"
#include "core/base/util/text.h"
#include "core/memory/discover/discover.h"
#include "core/memory/memory_bridge/claude_mem_internal.h"
#include "core/memory/memory_bridge/http.h"
#include "core/memory/registry/load.h"

namespace corvandel::memory_bridge {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

constexpr const char* kRequestFailed = "claude-mem worker request failed";
constexpr const char* kInvalidJson = "claude-mem worker returned invalid JSON";
constexpr const char* kNotSaved = "claude-mem did not save the note";
constexpr const char* kNoContext = "claude-mem worker returned no context";
constexpr std::size_t kSemanticQueryChars = 20;
constexpr int kSemanticLimit = 5;

// --- settings -------------------------------------------------------------

json read_settings(const fs::path& file) {
  auto fd = util::open_regular(file);
  if (!fd) return json::object();
  auto bytes = util::read_up_to(fd->get(), http::kBodyCap);
  if (!bytes || !util::is_valid_utf8(*bytes)) return json::object();
  auto parsed = util::parse_strict(*bytes);
  return parsed ? std::move(*parsed) : json::object();
}

fs::path settings_path(const fs::path& home, const memory::registry::PortFormula& formula) {
  auto data_dir = util::env_var("CLAUDE_MEM_DATA_DIR");
  // A relative folder would depend on the directory the process was started in, so it is passed
  // over for the path below the home.
  if (data_dir && fs::path(*data_dir).is_absolute()) return fs::path(*data_dir) / "settings.json";
  return home / formula.settings_file;
}

// The environment first (even when empty), then a text in the settings.
std::optional<std::string> look_up(const json& settings, const std::string& name) {
  if (auto value = util::env_text(name)) return value;
  return util::text_member(settings, name);
}

// The environment comes first, then the settings, then the formula.
std::uint16_t worker_port(const json& settings, const memory::registry::PortFormula& formula, uid_t uid) {
  if (auto chosen = util::env_var(formula.settings_key)) {
    if (auto number = util::parse_unsigned_decimal(*chosen, 65535)) {
      // A 0 in the environment goes straight to the formula's port, past the settings. A text that
      // is no number up to 65535, such as "abc", falls through to the settings instead.
      return *number != 0 ? static_cast<std::uint16_t>(*number) : memory::registry::worker_port(formula, uid);
    }
  }
  if (const json* member = util::member(settings, formula.settings_key)) {
    // Here 0 counts as not set, although parse_port accepts it.
    if (auto port = memory::discover::parse_port(*member); port && *port != 0) return *port;
  }
  return memory::registry::worker_port(formula, uid);
}

// --- requests -------------------------------------------------------------

// A worker's body: only a 200 reply's is read.
class OkBody : public http::BodyReader {
 public:
  // The head comes before the body, so the status already decides here whether `take` accepts or
  // refuses the bytes.
  void begin(const http::Reply& head) override { skip_ = head.status != 200; }
  bool take(std::string_view bytes) override { return !skip_ && body_.take(bytes); }
  const std::string& bytes() const { return body_.bytes(); }

 private:
  http::CappedBody body_;
  bool skip_ = false;
};

// The reply body of a request to the worker, or the store's error. No
// request leaves unless the worker's port is still held by its owner.
Result<std::string> send_to(const ClaudeMemWorker& worker, http::Request request) {
  // Checked again for each request, not just at discovery: the worker may have ended since, and
  // another user's process may now listen on its port.
  if (!loopback_listeners_owned(worker.port, worker.owner)) return fail(kRequestFailed);
  OkBody body;
  http::Reply reply = worker.client->send(request, body);
  // The status is tested before BodyFailed. OkBody refuses the body of, say, a 500 reply, and that
  // should be reported as a failed request, not as an unreadable body.
  if (reply.outcome == http::Outcome::NotSent || reply.status != 200) return fail(kRequestFailed);
  if (reply.outcome == http::Outcome::BodyFailed || !util::is_valid_utf8(body.bytes())) {
    return fail(http::kUnreadable);
  }
  return body.bytes();
}

http::Request worker_request(const ClaudeMemWorker& worker, std::string method, std::string_view path) {
  http::Request request{std::move(method), worker.base_url + std::string(path), {}, std::nullopt,
                        http::kRequestLimit};
  // Discovery keeps the token as found, so the trimming happens here. The health check builds its
  // own request and sends no token.
  if (worker.token) {
    request.headers.push_back(http::header_line("X-Claude-Mem-Token", util::trim_unicode(*worker.token)));
  }
  return request;
}

// A value returned here is valid JSON but may be of any type or lack members; each caller checks
// what it needs.
Result<json> post_json(const ClaudeMemWorker& worker, std::string_view path, const json& body) {
  http::Request request = worker_request(worker, "POST", path);
  request.headers.push_back(http::header_line("Content-Type", "application/json"));
  request.body = util::to_compact(body);
  std::string text = TRY(send_to(worker, std::move(request)));
  auto parsed = util::parse_strict(text);
  if (!parsed) return fail(kInvalidJson);
  return std::move(*parsed);
}

// --- health ---------------------------------------------------------------

// Up to three leading numbers of a version text ("13.25.3-beta" gives
// 13, 25, 3); none unless it starts with a number and a ".".
std::optional<std::array<std::uint32_t, 3>> version_numbers(std::string_view text) {
  std::array<std::uint32_t, 3> numbers{};
  // For "13.25.3-beta" the rounds see "13.25.3-beta", "25.3-beta" and "3-beta" and store 13, 25
  // and 3. "15.2" stops after its second number and leaves the third at 0.
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    const auto digits = static_cast<std::size_t>(
        std::find_if(text.begin(), text.end(), [](char c) { return c < '0' || c > '9'; }) - text.begin());
    const bool dot_follows = digits < text.size() && text[digits] == '.';
    auto number = util::parse_unsigned_decimal(text.substr(0, digits), UINT32_MAX);
    // The first number must parse and be followed by a dot, so "v13.1" and "13" both give nothing.
    // In a later place a missing or too large number just ends the reading.
    if (i == 0 && (!number || !dot_follows)) return std::nullopt;
    if (!number) break;
    numbers[i] = static_cast<std::uint32_t>(*number);
    if (!dot_follows) break;
    text.remove_prefix(digits + 1);
  }
  return numbers;
}

bool is_ready(const json& health, std::string_view oldest) {
  const json* status = util::member(health, "status");
  const json* initialized = util::member(health, "initialized");
  const json* pid = util::member(health, "pid");
  const json* version = util::member(health, "version");
  // The order of the tests matters: each pointer is checked before it is followed, and `version`
  // is known to be a string before get_ref, which throws on another type. The pid only has to be a
  // non-negative integer; it is not compared with a process.
  return health.is_object() && status != nullptr && *status == json("ok") && initialized != nullptr &&
         *initialized == json(true) && pid != nullptr && pid->is_number_integer() &&
         (pid->is_number_unsigned() || pid->get<std::int64_t>() >= 0) && version != nullptr && version->is_string() &&
         is_current_version(version->get_ref<const std::string&>(), oldest);
}

// The worker's version when it answers as a ready worker.
std::optional<std::string> check_health(const ClaudeMemWorker& worker, std::string_view oldest) {
  // The same ownership rule as in send_to, repeated because this request does not go through it.
  if (!loopback_listeners_owned(worker.port, worker.owner)) return std::nullopt;
  OkBody body;
  http::Reply reply = worker.client->send(
      {"GET", worker.base_url + "/api/health", {}, std::nullopt, http::kShortLimit}, body);
  if (reply.outcome != http::Outcome::Complete || reply.status != 200 || !util::is_valid_utf8(body.bytes())) {
    return std::nullopt;
  }
  auto health = util::parse_strict(body.bytes());
  if (!health || !is_ready(*health, oldest)) return std::nullopt;
  // is_ready has passed, so the member exists and is a string.
  return util::member(*health, "version")->get<std::string>();
}

// --- the store ------------------------------------------------------------

class ClaudeMemStore : public MemoryStore {
 public:
  ClaudeMemStore(ClaudeMemWorker worker, std::string cwd) : worker_(std::move(worker)), cwd_(std::move(cwd)) {}

  Result<std::string> search(std::string_view query) override {
    // Only a query of 20 or more characters, not counting blanks at its ends, is searched by
    // meaning. A shorter one is not sent at all: the worker is asked for the folder's general
    // context instead.
    if (char_count(util::trim_unicode(query)) >= kSemanticQueryChars) {
      json reply = TRY(post_json(worker_, "/api/context/semantic", {{"q", query}, {"cwd", cwd_}, {"limit", kSemanticLimit}}));
      auto context = util::text_member(reply, "context");
      // A reply without a text "context" is an error; an empty text is passed on as a result.
      if (!context) return fail(kNoContext);
      return *context;
    }
    // The folder is escaped because a path may hold characters such as "&" or a space that would
    // break the query string. This reply is returned as plain text, without JSON parsing.
    std::string path = "/api/context/inject?cwd=" + http::query_escape(cwd_);
    return send_to(worker_, worker_request(worker_, "GET", path));
  }

  Result<void> save(std::string_view title, std::string_view text) override {
    json reply = TRY(post_json(worker_, "/api/memory/save", {{"title", title}, {"text", text}, {"cwd", cwd_}}));
    const json* success = util::member(reply, "success");
    // A 200 reply is not enough: `success` must be the JSON value true, so an absent member or the
    // text "true" counts as not saved.
    if (success == nullptr || *success != json(true)) return fail(kNotSaved);
    return {};
  }

 private:
  static std::size_t char_count(std::string_view text) {
    std::size_t count = 0;
    // next_code_point moves `i` on, so the loop counts characters, not bytes: "é" is two bytes and
    // counts once.
    for (std::size_t i = 0; i < text.size(); ++count) util::next_code_point(text, i);
    return count;
  }

  ClaudeMemWorker worker_;
  std::string cwd_;
};

bool is_loopback_listener(const util::TcpEndpoint& endpoint) {
  static constexpr std::array<std::uint8_t, 4> kLoopback4 = {127, 0, 0, 1};
  static constexpr std::array<std::uint8_t, 16> kMappedLoopback = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1};
  auto bytes = std::span(endpoint.address).first(endpoint.address_size);
  bool any = std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
  if (endpoint.address_size == 4) return any || std::equal(bytes.begin(), bytes.end(), kLoopback4.begin());
  return any || std::equal(bytes.begin(), bytes.end(), kMappedLoopback.begin());
}

constexpr std::uint8_t kListen = 0x0A;

}  // namespace

bool listeners_owned(const std::vector<util::TcpTableLine>& listeners, std::uint16_t port, uid_t uid) {
  bool found = false;
  for (const util::TcpTableLine& line : listeners) {
    if (line.state != kListen || line.local.port != port || !is_loopback_listener(line.local)) continue;
    // One listener of another user decides against the port, since it could be the one that gets
    // the connection. With uid 1000, owners 1000 and 1000 pass, 1000 and 1001 fail, and no
    // listener at all fails too.
    if (line.uid != uid) return false;
    found = true;
  }
  return found;
}

bool loopback_listeners_owned(std::uint16_t port, uid_t uid) {
  auto listeners = util::tcp_listeners(util::TcpFamily::V4);
  // Without the IPv4 table ownership cannot be shown, so the answer is no.
  if (!listeners) return false;
  // A kernel without IPv6 has no such listener.
  if (auto v6 = util::tcp_listeners(util::TcpFamily::V6)) listeners->insert(listeners->end(), v6->begin(), v6->end());
  return listeners_owned(*listeners, port, uid);
}

std::string worker_unavailable(std::string_view oldest) {
  return "A ready local claude-mem worker (v" + std::string(oldest) + " or newer) is unavailable.";
}

bool is_current_version(std::string_view version, std::string_view oldest) {
  const auto numbers = version_numbers(version);
  const auto wanted = version_numbers(oldest);
  // The arrays compare number by number, not as text: against 13.25.3, 13.26.0 is current and
  // 13.9.0 is not. If either text has no readable version, the answer is false.
  return numbers && wanted && *numbers >= *wanted;
}

tl::expected<ClaudeMemWorker, std::string> find_worker_with(const fs::path& home,
                                                            const std::optional<memory::registry::PortFormula>& formula,
                                                            std::string_view oldest, uid_t uid) {
  if (!formula || oldest.empty()) return tl::unexpected(std::string(kWorkerConfigurationUnavailable));
  json settings = read_settings(settings_path(home, *formula));
  // Decided before any request is made. The match is exact, and a name set in neither place does
  // not equal "server".
  if (look_up(settings, "CLAUDE_MEM_RUNTIME") == "server") return tl::unexpected(std::string(kHostedUnsupported));

  ClaudeMemWorker worker;
  worker.port = worker_port(settings, *formula, uid);
  worker.base_url = "http://127.0.0.1:" + std::to_string(worker.port);
  // An empty variable still wins over the settings in look_up and is then dropped here as blank,
  // so setting it empty turns off a token from the settings file.
  if (auto token = look_up(settings, "CLAUDE_MEM_LOCAL_API_TOKEN"); token && !util::trim_unicode(*token).empty()) {
    worker.token = std::move(token);
  }
  worker.owner = uid;
  auto client = http::Client::create();
  if (!client) return tl::unexpected(worker_unavailable(oldest));
  // Copies of the worker share this one client, which serves one request at a time.
  worker.client = std::make_shared<http::Client>(std::move(*client));
  // Port, address, owner and client must be set by now, because the health check reads them; the
  // version is known only from its reply.
  auto version = check_health(worker, oldest);
  if (!version) return tl::unexpected(worker_unavailable(oldest));
  worker.version = std::move(*version);
  return worker;
}

tl::expected<ClaudeMemWorker, std::string> find_worker(const fs::path& home) {
  std::optional<memory::registry::PortFormula> formula;
  std::string oldest;
  const auto& catalogue = memory::load::tools();
  if (catalogue) {
    // If the catalogue, the record or its package is missing, `formula` or `oldest` stays empty
    // and find_worker_with answers that the configuration is unavailable.
    if (const auto* record = memory::load::find(*catalogue, "claude-mem")) {
      formula = record->detection.port_formula;
      const auto package = memory::registry::pinned_native_package(*record);
      if (package) oldest = package->substr(package->find('@') + 1);
    }
  }
  return find_worker_with(home, formula, oldest, ::getuid());
}

std::unique_ptr<MemoryStore> claude_mem_store(ClaudeMemWorker worker, std::string working_folder) {
  return std::make_unique<ClaudeMemStore>(std::move(worker), std::move(working_folder));
}

}  // namespace corvandel::memory_bridge
