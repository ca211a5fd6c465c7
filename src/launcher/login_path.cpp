#include "src/launcher/login_path.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/base/util/env.h"
#include "core/base/util/fd.h"
#include "core/base/util/json.h"
#include "core/base/util/private_write.h"
#include "core/setup/diagnostics/login_shell.h"

namespace corvandel::launcher {
namespace {

namespace fs = std::filesystem;

constexpr std::chrono::seconds kLoginShellLimit{3};
constexpr std::size_t kMaxCachedProbeBytes = 65536;

bool inherited_mark() { return util::env_var(kLoginPathMark) == "1"; }

// The probe's answer is kept in the runtime folder, which the end of the
// login session clears: a profile that is slow, or never prints the PATH,
// costs its time once per session rather than at every start.
std::optional<fs::path> cached_probe_file() {
  auto runtime = util::env_text("XDG_RUNTIME_DIR", util::EmptyVar::IsUnset);
  if (!runtime || !fs::path(*runtime).is_absolute()) return std::nullopt;
  return fs::path(*runtime) / "corvandel" / "login-path.json";
}

// Who the answer belongs to: another shell or home is probed anew.
nlohmann::json probe_key() {
  return {{"shell", util::env_text("SHELL").value_or("")}, {"home", util::env_text("HOME").value_or("")}};
}

// None when nothing usable is kept; a kept answer may be "no PATH".
std::optional<std::optional<std::string>> read_cached_probe(const fs::path& file) {
  auto fd = util::open_fd(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!fd) return std::nullopt;
  struct stat status {};
  if (::fstat(fd->get(), &status) != 0 || !util::is_private_regular(status)) return std::nullopt;
  auto text = util::read_up_to(fd->get(), kMaxCachedProbeBytes);
  if (!text) return std::nullopt;
  auto value = util::parse_strict(*text);
  if (!value || !value->is_object() || value->value("key", nlohmann::json()) != probe_key()) return std::nullopt;
  const nlohmann::json& path = value->value("path", nlohmann::json());
  if (path.is_null()) return std::optional<std::string>();
  if (!path.is_string()) return std::nullopt;
  return std::optional<std::string>(path.get<std::string>());
}

// Best effort: without a cache the next start probes again.
void keep_probe(const fs::path& file, const std::optional<std::string>& login_path) {
  std::error_code ec;
  fs::create_directory(file.parent_path(), ec);
  if (ec || !util::set_mode_nofollow(file.parent_path(), 0700)) return;
  nlohmann::json kept = {{"key", probe_key()}, {"path", login_path ? nlohmann::json(*login_path) : nlohmann::json()}};
  (void)util::write_nofollow_atomic(file, kept.dump());
}

std::optional<std::string> probed_login_path() {
  std::optional<fs::path> file = cached_probe_file();
  if (file) {
    if (auto kept = read_cached_probe(*file)) return *kept;
  }
  std::optional<std::string> login_path = diagnostics::login_shell_path(kLoginShellLimit);
  if (file) keep_probe(*file, login_path);
  return login_path;
}

}  // namespace

void adopt_login_shell_path() {
  if (inherited_mark()) return;
  std::string merged = diagnostics::merged_path(probed_login_path(), util::env_text("PATH").value_or(""));
  ::setenv("PATH", merged.c_str(), 1);
  ::setenv(std::string(kLoginPathMark).c_str(), "1", 1);
}

}  // namespace corvandel::launcher
