/*
 * Runs blocking libcurl downloads whose body passes through a Sink. fetch_text and fetch_to_file
 * fill in the Sink's limit and write function; transfer then checks the address, sets up a fresh
 * handle and performs it. on_body and on_progress run inside that call and leave what they find in
 * the Sink, which transfer consults before libcurl's own result code.
 */
#include "src/updater/fetch.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include "core/base/util/fd.h"
#include "src/assets/app_config.h"

namespace corvandel::updater {
namespace {

constexpr long kConnectTimeoutSeconds = 15;
// Bounds the whole of a fetch_text call; fetch_to_file has no such total and relies on the stall
// limit.
constexpr long kFeedTimeoutSeconds = 30;
// A download is cut when it stalls for this long, however large it is.
constexpr long kStallSeconds = 60;
constexpr long kMaxRedirects = 5;

struct EasyFree {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct UrlFree {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct CurlText {
  void operator()(char* text) const { curl_free(text); }
};

// libcurl's global setup is shared by the process, so call_once runs it one time even when several
// threads start transfers together.
void global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::optional<std::string> url_part(CURLU* url, CURLUPart part) {
  char* raw = nullptr;
  if (curl_url_get(url, part, &raw, 0) != CURLUE_OK) return std::nullopt;
  // libcurl allocates the part and expects curl_free for it; owning it here frees it even if the
  // copy below throws.
  std::unique_ptr<char, CurlText> owned(raw);
  return std::string(raw);
}

bool is_loopback_host(const std::string& host) { return host == "127.0.0.1" || host == "[::1]" || host == "localhost"; }

// Where the body goes and how far it may grow.
struct Sink {
  std::function<Result<void>(std::string_view)> write;
  std::uint64_t limit = 0;
  std::uint64_t received = 0;
  bool too_large = false;
  // Kept here because a libcurl callback can return only a byte count, not an error.
  std::optional<Error> write_error;
  const Progress* progress = nullptr;
  std::uint64_t reported = 0;
};

// Returning a count other than `bytes` makes libcurl abort the transfer. The limit is tested
// before writing: with a limit of 100 and 90 received, a piece of 10 is accepted, and one of 11 is
// refused without any of it being written.
size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  std::size_t bytes = size * count;
  if (sink->received + bytes > sink->limit) {
    sink->too_large = true;
    return 0;
  }
  if (auto written = sink->write(std::string_view(data, bytes)); !written) {
    sink->write_error = std::move(written).error();
    return 0;
  }
  sink->received += bytes;
  return bytes;
}

int on_progress(void* user, curl_off_t total, curl_off_t now, curl_off_t, curl_off_t) {
  auto* sink = static_cast<Sink*>(user);
  auto received = static_cast<std::uint64_t>(now);
  // libcurl also calls this when nothing new has arrived, so unchanged counts are not passed on.
  // Returning nonzero would abort the transfer.
  if (sink->progress == nullptr || received == sink->reported) return 0;
  sink->reported = received;
  std::optional<std::uint64_t> known_total;
  // libcurl gives 0 while the size is unknown, which the callback sees as no total.
  if (total > 0) known_total = static_cast<std::uint64_t>(total);
  (*sink->progress)(received, known_total);
  return 0;
}

std::string size_text(std::uint64_t bytes) {
  // 2097152 gives "2 MiB", 1500 gives "1500 bytes".
  if (bytes % (1024 * 1024) == 0) return std::to_string(bytes / (1024 * 1024)) + " MiB";
  return std::to_string(bytes) + " bytes";
}

Result<void> transfer(std::string_view url, Sink& sink, long total_timeout, const TransferPolicy& policy) {
  TRY(check_address(url, policy));
  global_init_once();
  std::unique_ptr<CURL, EasyFree> easy(curl_easy_init());
  if (!easy) return fail("the HTTP client could not start");
  std::string address(url);
  std::string user_agent = "corvandel/" + std::string(assets::kVersion);
  // libcurl keeps a pointer to this buffer, so it must outlive the perform call.
  char detail[CURL_ERROR_SIZE] = {};
  CURL* e = easy.get();
  curl_easy_setopt(e, CURLOPT_URL, address.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, policy.allow_loopback_http ? "http,https" : "https");
  // Redirects may lead only to https, even when the first address was allowed to be loopback http.
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, kMaxRedirects);
  // Keeps libcurl from using signals for its timeouts, which is unsuited to a program with several
  // threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  if (total_timeout > 0) curl_easy_setopt(e, CURLOPT_TIMEOUT, total_timeout);
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, kStallSeconds);
  // Lets libcurl refuse an answer whose declared length is over the limit; on_body still counts
  // the bytes, since an answer need not declare one.
  curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(sink.limit));
  curl_easy_setopt(e, CURLOPT_USERAGENT, user_agent.c_str());
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, detail);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &sink);

  CURLcode code = curl_easy_perform(e);
  // The Sink's findings come first: when on_body stops a transfer, libcurl reports just a write
  // error, which would hide the real cause.
  if (sink.write_error) return fail(std::move(*sink.write_error));
  if (sink.too_large || code == CURLE_FILESIZE_EXCEEDED) return fail("it is larger than " + size_text(sink.limit));
  if (code != CURLE_OK) return fail(detail[0] != '\0' ? std::string(detail) : curl_easy_strerror(code));
  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  // An HTTP error such as 404 is still CURLE_OK to libcurl. Its body has already gone through the
  // sink by now, so a failed fetch_to_file may leave bytes in the file.
  if (status < 200 || status > 299) return fail("the server answered HTTP " + std::to_string(status));
  return {};
}

}  // namespace

Result<void> check_address(std::string_view url, const TransferPolicy& policy) {
  std::unique_ptr<CURLU, UrlFree> parsed(curl_url());
  std::string address(url);
  // With no flags set, libcurl does not guess a missing scheme, so "example.com/feed" is refused
  // here.
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, address.c_str(), 0) != CURLUE_OK) {
    return fail("\"" + address + "\" is not a valid address");
  }
  std::string scheme = url_part(parsed.get(), CURLUPART_SCHEME).value_or("");
  std::string host = url_part(parsed.get(), CURLUPART_HOST).value_or("");
  if (scheme == "https") return {};
  if (scheme == "http" && policy.allow_loopback_http && is_loopback_host(host)) return {};
  return fail("\"" + address + "\" does not use https");
}

std::string file_name_of(std::string_view url) {
  std::unique_ptr<CURLU, UrlFree> parsed(curl_url());
  std::string address(url);
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, address.c_str(), 0) != CURLUE_OK) return "";
  std::string path = url_part(parsed.get(), CURLUPART_PATH).value_or("");
  return path.substr(path.rfind('/') + 1);
}

Result<std::string> fetch_text(std::string_view url, std::size_t limit, const TransferPolicy& policy) {
  std::string body;
  Sink sink;
  sink.limit = limit;
  sink.write = [&body](std::string_view bytes) -> Result<void> {
    body.append(bytes);
    return {};
  };
  TRY(transfer(url, sink, kFeedTimeoutSeconds, policy));
  return body;
}

Result<void> fetch_to_file(std::string_view url, int fd, std::uint64_t limit, const Progress& progress,
                           const TransferPolicy& policy) {
  Sink sink;
  sink.limit = limit;
  // Calling an empty std::function would throw, so an empty one becomes null, which on_progress
  // skips. The pointer stays valid because transfer returns before the caller's object goes.
  sink.progress = progress ? &progress : nullptr;
  sink.write = [fd](std::string_view bytes) { return util::write_all(fd, bytes.data(), bytes.size()); };
  return transfer(url, sink, 0, policy);
}

}  // namespace corvandel::updater
