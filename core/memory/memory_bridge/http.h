// Internal to memory_bridge: the one HTTP client of the HTTP stores. It
// follows no redirect and takes no proxy from the environment; every
// request has one overall time limit, and the body goes to a reader that
// may stop the transfer once it has what it needs.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/util/error.h"

namespace corvandel::memory_bridge::http {

// Reply bodies are read up to this many bytes; the rest is never read.
inline constexpr std::size_t kBodyCap = 262'144;
inline constexpr std::chrono::milliseconds kRequestLimit{2000};
inline constexpr std::chrono::milliseconds kShortLimit{250};
// A body that broke off, stalled or was not UTF-8.
inline constexpr const char* kUnreadable = "could not read the memory backend";

// Takes the body as it arrives. `take` answers false once the reader needs
// no more; the transfer then stops without counting as a failure.
struct Reply;
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // The reply's head, once, before its first body bytes.
  virtual void begin(const Reply& head) { (void)head; }
  virtual bool take(std::string_view bytes) = 0;
};

// The body's first kBodyCap bytes as they came.
class CappedBody : public BodyReader {
 public:
  bool take(std::string_view bytes) override;
  const std::string& bytes() const { return bytes_; }

 private:
  std::string bytes_;
};

struct Request {
  std::string method;  // "GET", "POST", "DELETE"
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::optional<std::string> body;
  std::chrono::milliseconds limit = kRequestLimit;
};

enum class Outcome {
  NotSent,     // no reply head within the limit, or no connection
  BodyFailed,  // a reply head came, then the body broke off or stalled
  Complete,    // the body was read to its end, or as far as the reader asked
};

struct Reply {
  Outcome outcome = Outcome::NotSent;
  long status = 0;
  // The reply head's fields, names as sent.
  std::vector<std::pair<std::string, std::string>> headers;

  // The first field of that name (compared without case), its value trimmed.
  std::optional<std::string> header(std::string_view name) const;
  // The Content-Type value before any parameters, trimmed.
  std::string media_type() const;
};

class Client {
 public:
  // Fails only when the HTTP library cannot start.
  [[nodiscard]] static Result<Client> create();
  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;
  ~Client();

  // Blocking; one request at a time per client. Connections are kept for
  // the client's next request to the same peer.
  Reply send(const Request& request, BodyReader& body);

  struct Handle;

 private:
  explicit Client(std::unique_ptr<Handle> handle);
  std::unique_ptr<Handle> handle_;
};

// The text percent-encoded for a query parameter's value.
std::string query_escape(std::string_view text);

// "Name: value" for a request's header list.
std::string header_line(std::string_view name, std::string_view value);

}  // namespace corvandel::memory_bridge::http
