/*
 * Builds errors as a list of layers, outermost message first, and turns errno values into typed
 * I/O causes. The factories start an error with one layer, context puts another in front, and
 * full_message and chain read the list in that order.
 */
#include "core/base/util/error.h"

#include <cerrno>
#include <cstring>

namespace corvandel {

std::string_view io_kind_name(IoKind kind) {
  switch (kind) {
    case IoKind::NotFound: return "NotFound";
    case IoKind::PermissionDenied: return "PermissionDenied";
    case IoKind::AlreadyExists: return "AlreadyExists";
    case IoKind::WouldBlock: return "WouldBlock";
    case IoKind::Interrupted: return "Interrupted";
    case IoKind::TimedOut: return "TimedOut";
    case IoKind::InvalidInput: return "InvalidInput";
    case IoKind::InvalidData: return "InvalidData";
    case IoKind::BrokenPipe: return "BrokenPipe";
    case IoKind::UnexpectedEof: return "UnexpectedEof";
    case IoKind::Unsupported: return "Unsupported";
    case IoKind::Other: return "Other";
  }
  // Reached when kind holds a value outside the enumerators; the switch has no default, so
  // compilers can warn about a newly added kind left out.
  return "Other";
}

namespace {

IoKind io_kind_from_errno(int errnum) {
  switch (errnum) {
    case ENOENT: return IoKind::NotFound;
    case EACCES:
    case EPERM: return IoKind::PermissionDenied;
    case EEXIST: return IoKind::AlreadyExists;
    case EAGAIN: return IoKind::WouldBlock;
    case EINTR: return IoKind::Interrupted;
    case ETIMEDOUT: return IoKind::TimedOut;
    case EINVAL: return IoKind::InvalidInput;
    case EPIPE: return IoKind::BrokenPipe;
    case ENOSYS:
    case EOPNOTSUPP: return IoKind::Unsupported;
    default: return IoKind::Other;
  }
}

}  // namespace

Error Error::msg(std::string message) {
  Error e;
  e.layers_.push_back(Layer{std::move(message), {}});
  return e;
}

Error Error::os(int errnum) {
  char buffer[256];
  // This is the GNU form of strerror_r, which may return a static string and leave buffer
  // untouched, so the returned pointer is used. The text is copied into the error before buffer
  // goes out of scope.
  const char* text = strerror_r(errnum, buffer, sizeof buffer);
  return with_cause(IoError{io_kind_from_errno(errnum), errnum}, text);
}

// Call this straight after the failing call, since other library calls in between may change
// errno.
Error Error::last_os() { return os(errno); }

Error Error::io(IoKind kind, std::string message) {
  return with_cause(IoError{kind, std::nullopt}, std::move(message));
}

Error Error::context(std::string message) && {
  // The new layer has an empty cause, so find passes over it and still reaches the causes of the
  // layers behind.
  layers_.insert(layers_.begin(), Layer{std::move(message), {}});
  return std::move(*this);
}

Error Error::context(std::string message) const& {
  Error copy = *this;
  return std::move(copy).context(std::move(message));
}

std::string Error::full_message() const {
  std::string out;
  for (const auto& layer : layers_) {
    // Layers "could not read" and "No such file" give "could not read: No such file".
    if (!out.empty()) out += ": ";
    out += layer.message;
  }
  return out;
}

std::vector<std::string> Error::chain() const {
  std::vector<std::string> out;
  out.reserve(layers_.size());
  for (const auto& layer : layers_) out.push_back(layer.message);
  return out;
}

}  // namespace corvandel
