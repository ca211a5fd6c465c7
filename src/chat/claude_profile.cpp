#include "src/chat/claude_profile.h"

#include <system_error>

#include "core/agents/adapters/install.h"
#include "core/base/util/env.h"
#include "core/base/util/paths.h"
#include "core/base/util/text.h"

namespace corvandel::chat {

namespace {

namespace fs = std::filesystem;

Outcome<fs::path> expand_home(const std::string& text) {
  if (text != "~" && !text.starts_with("~/")) return fs::path(text);
  auto home = util::env_var("HOME");
  if (!home) return tl::unexpected(std::string("HOME is not set; use an absolute path"));
  return text == "~" ? fs::path(*home) : fs::path(*home) / text.substr(2);
}

}  // namespace

std::optional<fs::path> binary_for(std::string_view agent_id) {
  if (auto agent = agent_name(agent_id)) {
    auto install = adapters::install::detect(*agent);
    if (!install) return std::nullopt;
    return install->path;
  }
  return on_path(agent_id);
}

Outcome<std::vector<std::string>> plain_profile_args(const ClaudeProfile& profile, std::vector<std::string> chat_args) {
  std::vector<std::string> args = profile.args;
  args.insert(args.end(), std::make_move_iterator(chat_args.begin()), std::make_move_iterator(chat_args.end()));
  return args;
}

Outcome<fs::path> plain_profile_executable(const ClaudeProfile& profile) {
  const std::string text(util::trim_unicode(profile.executable_path));
  if (text == "claude") {
    if (auto found = on_path("claude")) return *found;
    if (auto found = binary_for("claude")) return *found;
    return tl::unexpected(std::string(
        "Claude executable “claude” was not found on PATH. Install Claude Code or set its executable path in "
        "Settings → General."));
  }
  return expand_home(text);
}

Outcome<std::optional<fs::path>> plain_profile_config(const ClaudeProfile& profile) {
  if (!profile.config_dir) return std::optional<fs::path>();
  const std::string text(util::trim_unicode(*profile.config_dir));
  if (text.empty()) return std::optional<fs::path>();
  auto folder = expand_home(text);
  if (!folder) return tl::unexpected(std::move(folder).error());
  std::error_code error;
  fs::create_directories(*folder, error);
  if (error) {
    return tl::unexpected("Could not create Claude config directory " + util::path_text(*folder) + ": " +
                          error.message() + ". Choose a writable directory in Settings → General.");
  }
  return std::optional<fs::path>(std::move(*folder));
}

}  // namespace corvandel::chat
