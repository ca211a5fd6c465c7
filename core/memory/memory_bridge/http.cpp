#include "core/memory/memory_bridge/http.h"

#include <curl/curl.h>
#include <dlfcn.h>

#include <optional>

#include "core/base/util/text.h"

namespace corvandel::memory_bridge::http {

namespace {

// libcurl is opened at the first request rather than by the executable:
// its chain of some thirty libraries would otherwise be loaded by every
// start of every role, the terminal daemon and each tab's bridge included,
// which never make a request.
struct CurlCalls {
  decltype(&curl_global_init) global_init = nullptr;
  decltype(&curl_easy_init) easy_init = nullptr;
  decltype(&curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&curl_easy_reset) easy_reset = nullptr;
  decltype(&curl_easy_setopt) easy_setopt = nullptr;
  decltype(&curl_easy_perform) easy_perform = nullptr;
  decltype(&curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&curl_easy_escape) easy_escape = nullptr;
  decltype(&curl_free) free = nullptr;
  decltype(&curl_slist_append) slist_append = nullptr;
  decltype(&curl_slist_free_all) slist_free_all = nullptr;
};

template <class Function>
bool bind_curl_call(void* library, const char* name, Function& function) {
  function = reinterpret_cast<Function>(::dlsym(library, name));
  return function != nullptr;
}

std::optional<CurlCalls> open_curl() {
  // Never closed: the calls stay valid for the rest of the process.
  void* library = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return std::nullopt;
  CurlCalls calls;
  bool bound = bind_curl_call(library, "curl_global_init", calls.global_init) &&
               bind_curl_call(library, "curl_easy_init", calls.easy_init) &&
               bind_curl_call(library, "curl_easy_cleanup", calls.easy_cleanup) &&
               bind_curl_call(library, "curl_easy_reset", calls.easy_reset) &&
               bind_curl_call(library, "curl_easy_setopt", calls.easy_setopt) &&
               bind_curl_call(library, "curl_easy_perform", calls.easy_perform) &&
               bind_curl_call(library, "curl_easy_getinfo", calls.easy_getinfo) &&
               bind_curl_call(library, "curl_easy_escape", calls.easy_escape) &&
               bind_curl_call(library, "curl_free", calls.free) &&
               bind_curl_call(library, "curl_slist_append", calls.slist_append) &&
               bind_curl_call(library, "curl_slist_free_all", calls.slist_free_all);
  if (!bound) return std::nullopt;
  calls.global_init(CURL_GLOBAL_DEFAULT);
  return calls;
}

// None when libcurl cannot be loaded.
const CurlCalls* curl() {
  static const std::optional<CurlCalls> calls = open_curl();
  return calls ? &*calls : nullptr;
}

}  // namespace

struct Client::Handle {
  CURL* easy = nullptr;
  ~Handle() {
    if (easy != nullptr) curl()->easy_cleanup(easy);
  }
};

namespace {

struct HeaderListFree {
  void operator()(curl_slist* list) const { curl()->slist_free_all(list); }
};

// One transfer's state, shared with curl's callbacks.
struct Transfer {
  CURL* easy = nullptr;
  Reply reply;
  BodyReader* body = nullptr;
  bool head_complete = false;
  bool body_begun = false;
  bool stopped_by_reader = false;
};

// Head lines arrive one by one; a status line starts a new head (an
// interim 1xx reply comes before the final one).
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    transfer->reply.headers.clear();
    transfer->head_complete = false;
    return line.size();
  }
  std::string_view trimmed = util::trim(line);
  if (trimmed.empty()) {
    transfer->head_complete = true;
    return line.size();
  }
  std::size_t colon = trimmed.find(':');
  if (colon != std::string_view::npos) {
    transfer->reply.headers.emplace_back(std::string(trimmed.substr(0, colon)),
                                         std::string(util::trim(trimmed.substr(colon + 1))));
  }
  return line.size();
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  std::size_t bytes = size * count;
  if (transfer->stopped_by_reader) return 0;
  if (!transfer->body_begun) {
    transfer->body_begun = true;
    curl()->easy_getinfo(transfer->easy, CURLINFO_RESPONSE_CODE, &transfer->reply.status);
    transfer->body->begin(transfer->reply);
  }
  if (!transfer->body->take(std::string_view(data, bytes))) {
    transfer->stopped_by_reader = true;
    return 0;
  }
  return bytes;
}

void apply_policy(const CurlCalls& calls, CURL* easy) {
  calls.easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  calls.easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  // An empty proxy overrides http_proxy and the like from the environment.
  calls.easy_setopt(easy, CURLOPT_PROXY, "");
  calls.easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  calls.easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
  calls.easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
}

}  // namespace

bool CappedBody::take(std::string_view bytes) {
  std::size_t room = kBodyCap - bytes_.size();
  bytes_.append(bytes.substr(0, room));
  return bytes_.size() < kBodyCap;
}

std::optional<std::string> Reply::header(std::string_view name) const {
  for (const auto& [field, value] : headers) {
    if (util::equals_ignoring_ascii_case(field, name)) return value;
  }
  return std::nullopt;
}

std::string Reply::media_type() const {
  std::string value = header("Content-Type").value_or("");
  return std::string(util::trim(std::string_view(value).substr(0, value.find(';'))));
}

std::string query_escape(std::string_view text) {
  const CurlCalls* calls = curl();
  if (calls == nullptr) return {};
  char* escaped = calls->easy_escape(nullptr, text.data(), static_cast<int>(text.size()));
  if (escaped == nullptr) return {};
  std::string out(escaped);
  calls->free(escaped);
  return out;
}

std::string header_line(std::string_view name, std::string_view value) {
  std::string line(name);
  line += ": ";
  line += value;
  return line;
}

Client::Client(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;
Client::~Client() = default;

Result<Client> Client::create() {
  const CurlCalls* calls = curl();
  if (calls == nullptr) return fail("the HTTP client could not start: libcurl.so.4 could not be loaded");
  auto handle = std::make_unique<Handle>();
  handle->easy = calls->easy_init();
  if (handle->easy == nullptr) return fail("the HTTP client could not start");
  return Client(std::move(handle));
}

Reply Client::send(const Request& request, BodyReader& body) {
  // A client exists only once libcurl was loaded.
  const CurlCalls& calls = *curl();
  CURL* easy = handle_->easy;
  calls.easy_reset(easy);
  apply_policy(calls, easy);
  Transfer transfer;
  transfer.easy = easy;
  transfer.body = &body;
  calls.easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
  calls.easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
  calls.easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  calls.easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(request.limit.count()));

  curl_slist* raw_headers = nullptr;
  for (const auto& line : request.headers) raw_headers = calls.slist_append(raw_headers, line.c_str());
  // No "Expect: 100-continue" pause before a larger body.
  raw_headers = calls.slist_append(raw_headers, "Expect:");
  std::unique_ptr<curl_slist, HeaderListFree> headers(raw_headers);
  calls.easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get());

  if (request.body) {
    calls.easy_setopt(easy, CURLOPT_POSTFIELDS, request.body->data());
    calls.easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
  }
  if (request.method == "GET") {
    calls.easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else if (request.method != "POST" || !request.body) {
    calls.easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  CURLcode code = calls.easy_perform(easy);
  calls.easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &transfer.reply.status);
  if (code == CURLE_OK || transfer.stopped_by_reader) {
    transfer.reply.outcome = Outcome::Complete;
  } else if (transfer.head_complete && transfer.reply.status != 0) {
    transfer.reply.outcome = Outcome::BodyFailed;
  } else {
    transfer.reply.outcome = Outcome::NotSent;
  }
  return std::move(transfer.reply);
}

}  // namespace corvandel::memory_bridge::http
