/*
 * A blocking HTTP client on libcurl, whose functions are looked up at run time and called through
 * a table. `Client::create` takes the table, loaded once per process, and opens one easy handle,
 * which `send` resets and sets up anew for each request. During a transfer curl calls `on_header`
 * and `on_body`, which share a `Transfer` on the stack of `send`: they collect the head and feed
 * the caller's reader. The outcome is then decided from curl's result together with what the
 * callbacks noted.
 */
#include "core/memory/memory_bridge/http.h"

#include <curl/curl.h>

#include "core/base/util/shared_library.h"
#include "core/base/util/text.h"

namespace corvandel::memory_bridge::http {

namespace {

// libcurl is opened on the first request: it brings TLS, Kerberos, LDAP
// and some twenty more libraries, which the processes that never ask a
// memory store (most terminal daemons and bridges) should not map.
struct CurlFunctions {
  // The types come from curl's own declarations, so each pointer has the signature of the function
  // it stands for.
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

Result<CurlFunctions> open_curl() {
  util::SharedLibrary library = TRY(util::SharedLibrary::open("libcurl.so.4"));
  CurlFunctions curl;
  curl.easy_init = CORVANDEL_LIBRARY_FUNCTION(library, curl_easy_init);
  curl.easy_cleanup = CORVANDEL_LIBRARY_FUNCTION(library, curl_easy_cleanup);
  curl.easy_reset = CORVANDEL_LIBRARY_FUNCTION(library, curl_easy_reset);
  curl.easy_setopt = CORVANDEL_LIBRARY_FUNCTION(library, curl_easy_setopt);
  curl.easy_perform = CORVANDEL_LIBRARY_FUNCTION(library, curl_easy_perform);
  curl.easy_getinfo = CORVANDEL_LIBRARY_FUNCTION(library, curl_easy_getinfo);
  curl.easy_escape = CORVANDEL_LIBRARY_FUNCTION(library, curl_easy_escape);
  curl.free = CORVANDEL_LIBRARY_FUNCTION(library, curl_free);
  curl.slist_append = CORVANDEL_LIBRARY_FUNCTION(library, curl_slist_append);
  curl.slist_free_all = CORVANDEL_LIBRARY_FUNCTION(library, curl_slist_free_all);
  // Not kept in the table, as it is needed just once, before the first easy handle is made.
  auto global_init = CORVANDEL_LIBRARY_FUNCTION(library, curl_global_init);
  if (global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return fail("libcurl did not initialise");
  return curl;
}


// Loaded and initialised once per process (the static's initialisation is
// the one thread-safe call of curl_global_init).
const Result<CurlFunctions>& loaded_curl() {
  // A failure is kept as well: if the library could not be opened, later calls get the same error
  // without another try.
  static const Result<CurlFunctions> loaded = open_curl();
  return loaded;
}

}  // namespace

// Owns the easy handle and borrows the process-wide function table. The null check matters when
// `easy_init` fails in `create` and a handle without a session is destroyed.
struct Client::Handle {
  const CurlFunctions* curl = nullptr;
  CURL* easy = nullptr;
  ~Handle() {
    if (easy != nullptr) curl->easy_cleanup(easy);
  }
};

namespace {

// Carries the table because the free function is known only at run time.
struct HeaderListFree {
  const CurlFunctions* curl = nullptr;
  void operator()(curl_slist* list) const { curl->slist_free_all(list); }
};

// One transfer's state, shared with curl's callbacks.
struct Transfer {
  const CurlFunctions* curl = nullptr;
  CURL* easy = nullptr;
  Reply reply;
  BodyReader* body = nullptr;
  bool head_complete = false;
  bool body_begun = false;
  // Tells a stop the reader asked for from a real failure; curl reports both as errors.
  bool stopped_by_reader = false;
};

// Head lines arrive one by one; a status line starts a new head (an
// interim 1xx reply comes before the final one).
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  // Curl's data is not null-terminated; its length is the product of the two counts.
  std::string_view line(data, size * count);
  // After "HTTP/1.1 100 Continue" and its fields, the line "HTTP/1.1 200 OK" clears them, so the
  // reply holds only the final head.
  if (line.starts_with("HTTP/")) {
    transfer->reply.headers.clear();
    transfer->head_complete = false;
    // Any return value other than the line's length would make curl abort the transfer.
    return line.size();
  }
  std::string_view trimmed = util::trim(line);
  if (trimmed.empty()) {
    transfer->head_complete = true;
    return line.size();
  }
  // Only the first colon splits, so "X-Time: 10:30" keeps "10:30" as its value.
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
    // `send` fills in the status only after the transfer, so it is fetched here for the reader's
    // `begin`.
    transfer->curl->easy_getinfo(transfer->easy, CURLINFO_RESPONSE_CODE, &transfer->reply.status);
    transfer->body->begin(transfer->reply);
  }
  if (!transfer->body->take(std::string_view(data, bytes))) {
    transfer->stopped_by_reader = true;
    // Reporting fewer bytes than were delivered is how a callback makes curl end the transfer.
    return 0;
  }
  return bytes;
}

// Needed after every reset, which drops all these options along with the callbacks.
void apply_policy(const CurlFunctions& curl, CURL* easy) {
  curl.easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl.easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  // An empty proxy overrides http_proxy and the like from the environment.
  curl.easy_setopt(easy, CURLOPT_PROXY, "");
  // Keeps curl from using signals for timeouts, which is unsuitable in a program with several
  // threads.
  curl.easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl.easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
  curl.easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
}

}  // namespace

bool CappedBody::take(std::string_view bytes) {
  // The size never exceeds the cap, so this cannot wrap. With 262,000 bytes held and 1,000
  // arriving, 144 are kept and the transfer stops.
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
  // "text/html; charset=utf-8" gives "text/html"; without a semicolon the whole value is taken,
  // and without the header the result is empty.
  return std::string(util::trim(std::string_view(value).substr(0, value.find(';'))));
}

// "a b" becomes "a%20b". The result is empty if libcurl could not be loaded or the escape failed.
std::string query_escape(std::string_view text) {
  const Result<CurlFunctions>& loaded = loaded_curl();
  if (!loaded) return {};
  char* escaped = loaded->easy_escape(nullptr, text.data(), static_cast<int>(text.size()));
  if (escaped == nullptr) return {};
  std::string out(escaped);
  // Curl allocated this string, so curl's own function must release it, after the copy.
  loaded->free(escaped);
  return out;
}

std::string header_line(std::string_view name, std::string_view value) {
  std::string line(name);
  line += ": ";
  line += value;
  return line;
}

// The constructor, moves and destructor are defined here because `unique_ptr` needs the complete
// `Handle` to delete it, and the header only declares it.
Client::Client(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;
Client::~Client() = default;

Result<Client> Client::create() {
  const Result<CurlFunctions>& loaded = loaded_curl();
  if (!loaded) return fail(loaded.error().context("the HTTP client could not start"));
  auto handle = std::make_unique<Handle>();
  handle->curl = &*loaded;
  handle->easy = loaded->easy_init();
  if (handle->easy == nullptr) return fail("the HTTP client could not start");
  return Client(std::move(handle));
}

Reply Client::send(const Request& request, BodyReader& body) {
  const CurlFunctions& curl = *handle_->curl;
  CURL* easy = handle_->easy;
  // Clears the previous request's options and pointers but keeps open connections for reuse.
  curl.easy_reset(easy);
  apply_policy(curl, easy);
  Transfer transfer;
  transfer.curl = &curl;
  transfer.easy = easy;
  transfer.body = &body;
  curl.easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
  curl.easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
  curl.easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  // Covers the whole transfer, connecting included, not just the wait for the first byte.
  curl.easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(request.limit.count()));

  curl_slist* raw_headers = nullptr;
  for (const auto& line : request.headers) raw_headers = curl.slist_append(raw_headers, line.c_str());
  // No "Expect: 100-continue" pause before a larger body.
  raw_headers = curl.slist_append(raw_headers, "Expect:");
  // Curl keeps only the pointer to the list, so it must live until `easy_perform` has returned.
  std::unique_ptr<curl_slist, HeaderListFree> headers(raw_headers, HeaderListFree{&curl});
  curl.easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get());

  if (request.body) {
    // Curl does not copy the body either; the caller's request holds it throughout the call. The
    // explicit size lets it contain zero bytes.
    curl.easy_setopt(easy, CURLOPT_POSTFIELDS, request.body->data());
    curl.easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
  }
  // A POST with a body needs nothing more, as setting the body already selects POST. DELETE, or a
  // POST without a body, has its method name set explicitly.
  if (request.method == "GET") {
    curl.easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else if (request.method != "POST" || !request.body) {
    curl.easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  CURLcode code = curl.easy_perform(easy);
  curl.easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &transfer.reply.status);
  // When the reader stops the transfer curl returns an error, yet the reader has what it wanted,
  // so that counts as complete. A timeout amid the body of a 200 reply is `BodyFailed`; a refused
  // connection leaves the status at 0 and is `NotSent`.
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
