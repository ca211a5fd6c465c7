/*
 * Writes session references as JSON and reads them back. A time is split into whole seconds and
 * leftover nanoseconds since the Unix epoch, and read_time joins the two again with overflow
 * checks. The first field that fails ends the work with its error, so callers never get a
 * half-filled object or reference.
 */
#include "core/agents/model/session_ref.h"

#include <cstdint>
#include <limits>

#include <nlohmann/json.hpp>

#include "core/base/util/json_read.h"
#include "core/base/util/text.h"

namespace corvandel::model {

namespace {

using Clock = std::chrono::system_clock;
using std::chrono::nanoseconds;

constexpr std::uint64_t kNanosPerSecond = 1'000'000'000;

Result<std::string> path_json_text(const std::filesystem::path& path) {
  // Checked here because the JSON library throws on invalid UTF-8 when it serializes a string;
  // this way the caller gets an ordinary failure instead.
  if (!util::is_valid_utf8(path.native())) return fail("path contains invalid UTF-8 characters");
  return path.native();
}

Result<nlohmann::ordered_json> time_json(Clock::time_point time) {
  // 1.5 seconds after the epoch counts 1,500,000,000, written as 1 second and 500,000,000
  // nanoseconds. The sign is tested before the cast, since a negative count would turn into a huge
  // unsigned one.
  auto since_epoch = std::chrono::duration_cast<nanoseconds>(time.time_since_epoch()).count();
  if (since_epoch < 0) return fail("SystemTime must be later than UNIX_EPOCH");
  auto total = static_cast<std::uint64_t>(since_epoch);
  nlohmann::ordered_json out;
  out["secs_since_epoch"] = total / kNanosPerSecond;
  out["nanos_since_epoch"] = total % kNanosPerSecond;
  return out;
}

Result<Clock::time_point> read_time(const nlohmann::json& value) {
  auto reader = TRY(util::ObjectReader::open(value, "struct SystemTime"));
  auto secs = TRY(reader.required<std::uint64_t>("secs_since_epoch"));
  auto nanos = TRY(reader.required<std::uint32_t>("nanos_since_epoch"));
  // Nanoseconds of a second or more carry into the seconds.
  std::uint64_t carried = secs;
  // With secs 7 and nanos 2,500,000,000 the carry is 2, giving 9 seconds and a rest of
  // 500,000,000. A 32-bit nanos carries at most 4, so this fails only for secs at the very top of
  // the 64-bit range.
  if (__builtin_add_overflow(secs, nanos / kNanosPerSecond, &carried)) {
    return fail("overflow deserializing SystemTime");
  }
  std::uint64_t rest = nanos % kNanosPerSecond;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<nanoseconds::rep>::max());
  // Tests by division, so the multiplication below cannot overflow. With a rest of 0 the largest
  // accepted value is 9,223,372,036 seconds, some 292 years after the epoch.
  if (carried > (kMax - rest) / kNanosPerSecond) return fail("overflow deserializing SystemTime");
  auto total = static_cast<nanoseconds::rep>(carried * kNanosPerSecond + rest);
  // On a platform whose system clock ticks more coarsely than a nanosecond, the cast drops the
  // finer digits.
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(nanoseconds(total)));
}

}  // namespace

Result<nlohmann::ordered_json> session_ref_json(const SessionRef& session) {
  // The ordered JSON type keeps insertion order, so the order of these assignments is the order of
  // the keys in the output.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = session.id;
  out["cwd"] = TRY(path_json_text(session.cwd));
  out["updated_at"] = TRY(time_json(session.updated_at));
  out["title"] = session.title ? nlohmann::ordered_json(*session.title) : nlohmann::ordered_json(nullptr);
  out["native_path"] = TRY(path_json_text(session.native_path));
  return out;
}

Result<SessionRef> read_session_ref(const nlohmann::json& value) {
  auto reader = TRY(util::ObjectReader::open(value, "struct SessionRef"));
  SessionRef session;
  session.id = TRY(reader.required<std::string>("id"));
  session.cwd = TRY(reader.required<std::string>("cwd"));
  session.updated_at = TRY(reader.required("updated_at", read_time));
  session.title = TRY(reader.optional<std::string>("title"));
  session.native_path = TRY(reader.required<std::string>("native_path"));
  return session;
}

}  // namespace corvandel::model
