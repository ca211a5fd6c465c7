// The binding records: snapshots, their JSON form and the checks that guard
// every snapshot coming from outside.
#include <cstdint>
#include <functional>
#include <limits>

#include <nlohmann/json.hpp>

#include "core/base/util/json_read.h"
#include "core/base/util/paths.h"
#include "core/base/util/text.h"
#include "core/base/util/uuid.h"
#include "core/work/desktop_handoff/desktop_handoff.h"

namespace corvandel::desktop_handoff {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

constexpr std::size_t kMaxVersionBytes = 4096;
constexpr std::size_t kMaxNativeIdBytes = 4096;
constexpr std::size_t kMaxDiagnosticBytes = 16384;
constexpr std::size_t kMaxBaselineEntries = 10000;
constexpr std::uint64_t kNanosPerSecond = 1'000'000'000;

// The path's parts as they identify a place: repeated and trailing
// separators and inner "." parts carry no meaning.
std::vector<std::string> components(const fs::path& path) {
  std::vector<std::string> parts;
  for (const auto& element : path) {
    const std::string& text = element.native();
    // A trailing separator shows up as an empty last element: "/a/b/" gives "/", "a", "b" and "".
    if (text.empty()) continue;
    // A leading "." is kept, so "./a" and "a" differ while "a/./b" equals "a/b". Parts named ".."
    // are kept as they are.
    if (text == "." && !parts.empty()) continue;
    parts.push_back(text);
  }
  return parts;
}

bool valid_native_id(const std::string& id) {
  // The empty test has to come first, because front() on an empty string is undefined.
  return !id.empty() && id.size() <= kMaxNativeIdBytes && id.front() != '-' && !util::has_control_character(id);
}

// Takes cwd apart from the origin because an exact session must belong to the same project folder
// as the binding. The other two kinds are checked only for size and absolute paths.
Result<void> check_origin(const Origin& origin, const fs::path& cwd) {
  if (const auto* exact = origin.exact()) {
    if (!util::same_path(exact->session.cwd, cwd) || !exact->session.native_path.is_absolute()) {
      return fail("Native session belongs to a different project");
    }
    if (!valid_native_id(exact->session.id)) return fail("Invalid native session identity");
  } else if (const auto* untracked = origin.untracked()) {
    if (untracked->diagnostic.size() > kMaxDiagnosticBytes) return fail("Provider inventory diagnostic is too long");
  } else if (const auto* fresh = origin.fresh()) {
    // The two lists are counted separately, each up to 10000 entries, and before the loops so that
    // an oversized one is refused without being walked.
    if (fresh->baseline.size() > kMaxBaselineEntries || fresh->baseline_paths.size() > kMaxBaselineEntries) {
      return fail("Provider inventory exceeds binding limit");
    }
    for (const auto& identity : fresh->baseline) {
      if (!identity.path.is_absolute()) return fail("Provider inventory paths must be absolute");
    }
    for (const auto& path : fresh->baseline_paths) {
      if (!path.is_absolute()) return fail("Provider inventory paths must be absolute");
    }
  }
  return {};
}

Result<std::string> path_json_text(const fs::path& path) {
  // Paths are plain bytes on this platform, but JSON text must be UTF-8 and the JSON library
  // throws when it serializes anything else. Checking here turns that into an ordinary failure.
  if (!util::is_valid_utf8(path.native())) return fail("path contains invalid UTF-8 characters");
  return path.native();
}

Result<ordered_json> time_json(Time time) {
  auto since_epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
  // The fields written below are unsigned, so a time before 1970 has no form in this JSON.
  if (since_epoch < 0) return fail("SystemTime must be later than UNIX_EPOCH");
  auto total = static_cast<std::uint64_t>(since_epoch);
  ordered_json out = ordered_json::object();
  // 1500000000 nanoseconds are written as 1 second and 500000000 nanoseconds. The remainder stays
  // below one second, so it fits in 32 bits.
  out["secs_since_epoch"] = total / kNanosPerSecond;
  out["nanos_since_epoch"] = static_cast<std::uint32_t>(total % kNanosPerSecond);
  return out;
}

Result<Time> read_time(const json& value) {
  auto reader = TRY(util::ObjectReader::open(value, "struct SystemTime"));
  auto secs = TRY(reader.required<std::uint64_t>("secs_since_epoch"));
  auto nanos = TRY(reader.required<std::uint32_t>("nanos_since_epoch"));
  // Nanoseconds of a second or more carry into the seconds.
  std::uint64_t carried = 0;
  // For 5 seconds and 2500000000 nanoseconds, 2 carry over to make 7 seconds, and 500000000 remain
  // as the rest.
  if (__builtin_add_overflow(secs, nanos / kNanosPerSecond, &carried)) return fail("overflow deserializing SystemTime");
  const std::uint64_t rest = nanos % kNanosPerSecond;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::chrono::nanoseconds::rep>::max());
  // The bound is rearranged into a division so that the test itself cannot overflow. With the
  // maximum of 9223372036854775807, 9223372036 seconds pass with a rest of 854775807 and fail with
  // 854775808.
  if (carried > (kMax - rest) / kNanosPerSecond) return fail("overflow deserializing SystemTime");
  auto total = static_cast<std::chrono::nanoseconds::rep>(carried * kNanosPerSecond + rest);
  // Where the clock's own unit is coarser than a nanosecond, the cast drops the part that does not
  // fit.
  return Time(std::chrono::duration_cast<Time::duration>(std::chrono::nanoseconds(total)));
}

Result<ordered_json> identity_json(const Identity& identity) {
  ordered_json out = ordered_json::object();
  out["id"] = identity.id;
  out["path"] = TRY(path_json_text(identity.path));
  return out;
}

Result<Identity> read_identity(const json& value) {
  auto reader = TRY(util::ObjectReader::open(value, "struct Identity"));
  Identity identity;
  identity.id = TRY(reader.required<std::string>("id"));
  identity.path = TRY(reader.required<std::string>("path"));
  return identity;
}

// Gives the template reader a plain function form that array_of can take as its element reader.
Result<std::string> read_path_text(const json& value) { return util::read_json_value<std::string>(value); }

// The variant's name is the single key of the object and its content is the value, which is the
// shape read_origin expects. A path that is not UTF-8 fails the whole origin.
Result<ordered_json> origin_json(const Origin& origin) {
  ordered_json out = ordered_json::object();
  if (const auto* exact = origin.exact()) {
    out["Exact"] = TRY(model::session_ref_json(exact->session));
  } else if (const auto* untracked = origin.untracked()) {
    out["Untracked"] = untracked->diagnostic;
  } else if (const auto* fresh = origin.fresh()) {
    ordered_json baseline = ordered_json::array();
    for (const auto& identity : fresh->baseline) baseline.push_back(TRY(identity_json(identity)));
    ordered_json paths = ordered_json::array();
    for (const auto& path : fresh->baseline_paths) paths.push_back(TRY(path_json_text(path)));
    ordered_json body = ordered_json::object();
    body["baseline"] = std::move(baseline);
    body["baseline_paths"] = std::move(paths);
    body["started_at"] = TRY(time_json(fresh->started_at));
    out["Fresh"] = std::move(body);
  }
  return out;
}

// Checks the shape of the JSON only. Entry counts and absolute paths are left to check_origin,
// which runs when the snapshot becomes a binding.
Result<Origin::Fresh> read_fresh(const json& value) {
  auto reader = TRY(util::ObjectReader::open(value, "struct variant Origin::Fresh"));
  Origin::Fresh fresh;
  for (auto& identity : TRY(reader.required("baseline", util::array_of(read_identity)))) {
    fresh.baseline.insert(std::move(identity));
  }
  for (auto& path : TRY(reader.required("baseline_paths", util::array_of(read_path_text)))) {
    fresh.baseline_paths.insert(fs::path(std::move(path)));
  }
  fresh.started_at = TRY(reader.required("started_at", read_time));
  return fresh;
}

Result<Origin> read_origin(const json& value) {
  if (!value.is_object()) return fail(util::json_invalid_type(value, "enum Origin"));
  // Also guards the begin() below: an empty object has no entry to read, and with two keys the
  // variant would be ambiguous.
  if (value.size() != 1) return fail(util::json_invalid_value(value, "map with a single key"));
  // The iterator must outlive the key and value it hands out.
  const auto entry = value.begin();
  const std::string& variant = entry.key();
  const json& body = entry.value();
  if (variant == "Exact") return Origin{Origin::Exact{TRY(model::read_session_ref(body))}};
  if (variant == "Untracked") return Origin{Origin::Untracked{TRY(util::read_json_value<std::string>(body))}};
  if (variant == "Fresh") return Origin{TRY(read_fresh(body))};
  return fail("unknown variant `" + variant + "`, expected one of `Exact`, `Untracked`, `Fresh`");
}

}  // namespace

// Compares the written parts without touching the disk, so "/a//b/" equals "/a/b", but a link and
// its target stay different.
bool same_components(const fs::path& a, const fs::path& b) { return components(a) == components(b); }

std::size_t PathHash::operator()(const fs::path& path) const {
  std::size_t seed = 0;
  // Hashes the same parts that same_components compares. Paths equal by that test must hash alike,
  // or a hashed container using both would miss entries, so any change to what counts as a part
  // belongs in components.
  for (const auto& part : components(path)) {
    // Mixing in the shifted seed makes the result depend on the order of the parts, so "a/b" and
    // "b/a" do not cancel out to the same value as a plain XOR would.
    seed ^= std::hash<std::string>{}(part) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
  }
  return seed;
}

std::size_t IdentityHash::operator()(const Identity& identity) const {
  std::size_t seed = std::hash<std::string>{}(identity.id);
  // The path goes through PathHash, so two spellings of one path with the same id give the same
  // hash.
  return seed ^ (PathHash{}(identity.path) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

// Consumes the snapshot: its fields are moved into the binding. The checks all come before the
// first move, so a failed call leaves the snapshot whole.
Result<ProviderSessionBinding> ProviderSessionBindingSnapshot::into_binding() && {
  // The parse only validates; the binding keeps the token text as it was given.
  if (auto parsed = util::Uuid::parse(token); !parsed) {
    return fail(std::move(parsed).error().context("Invalid provider binding token"));
  }
  if (!cwd.is_absolute() || !binary_path.is_absolute() || !config_dir.is_absolute()) {
    return fail("Provider binding paths must be absolute");
  }
  if (version.size() > kMaxVersionBytes) return fail("Provider version is too long");
  // Has to run before cwd and origin are moved from below, as it compares the two.
  TRY(check_origin(origin, cwd));

  ProviderSessionBinding binding;
  binding.agent = agent;
  binding.token = std::move(token);
  binding.install.agent = agent;
  binding.install.path = std::move(binary_path);
  binding.install.version = std::move(version);
  // The snapshot has no field for the source, so a binding that goes through snapshot() and back
  // ends up with this value whatever it held before.
  binding.install.source = "daemon";
  binding.install.config_dir = std::move(config_dir);
  binding.cwd = std::move(cwd);
  binding.origin = std::move(origin);
  binding.closed_at = closed_at;
  return binding;
}

ProviderSessionBindingSnapshot ProviderSessionBinding::snapshot() const {
  // The values are given by position and several share a type, so swapping two paths, such as the
  // binary and the configuration folder, would still compile.
  return ProviderSessionBindingSnapshot{
      token, agent, install.path, install.config_dir, install.version, cwd, closed_at, origin};
}

// A second call overwrites the earlier closing time.
void ProviderSessionBinding::mark_closed() { closed_at = std::chrono::system_clock::now(); }

Result<ordered_json> snapshot_json(const ProviderSessionBindingSnapshot& snapshot) {
  ordered_json out = ordered_json::object();
  out["token"] = snapshot.token;
  out["agent"] = std::string(model::id(snapshot.agent));
  out["binaryPath"] = TRY(path_json_text(snapshot.binary_path));
  out["configDir"] = TRY(path_json_text(snapshot.config_dir));
  out["version"] = snapshot.version;
  out["cwd"] = TRY(path_json_text(snapshot.cwd));
  // An open binding writes the key with null, and the reader turns that back into an empty
  // optional. The null is wrapped so that both branches have the same type.
  out["closedAt"] = snapshot.closed_at ? TRY(time_json(*snapshot.closed_at)) : ordered_json(nullptr);
  out["origin"] = TRY(origin_json(snapshot.origin));
  return out;
}

// Checks keys and types only. A token that is not a UUID or a relative path is read without
// complaint and refused later by into_binding, so a snapshot from outside needs both steps.
Result<ProviderSessionBindingSnapshot> read_binding_snapshot(const json& value) {
  auto reader = TRY(util::ObjectReader::open(value, "struct ProviderSessionBindingSnapshot"));
  ProviderSessionBindingSnapshot snapshot;
  snapshot.token = TRY(reader.required<std::string>("token"));
  snapshot.agent = TRY(reader.required("agent", model::read_agent_name));
  snapshot.binary_path = TRY(reader.required<std::string>("binaryPath"));
  snapshot.config_dir = TRY(reader.required<std::string>("configDir"));
  snapshot.version = TRY(reader.required<std::string>("version"));
  snapshot.cwd = TRY(reader.required<std::string>("cwd"));
  snapshot.closed_at = TRY(reader.optional("closedAt", read_time));
  snapshot.origin = TRY(reader.required("origin", read_origin));
  // Must stay last: it refuses the keys that have not been read by then, so a field read after it
  // would be rejected as unknown.
  TRY(reader.finish_deny_unknown());
  return snapshot;
}

}  // namespace corvandel::desktop_handoff
