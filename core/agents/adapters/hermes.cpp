/*
 * Builds the ssh command lines that start or resume a Hermes session, and reports Hermes as
 * installed when its lane can be used. Both session commands go through lane_command, which reads
 * the lane again on every call, so an edit to hermes.toml counts from the next command on.
 * remote_script then makes the shell line and ssh_argv puts it behind the client's own options.
 */
#include "core/agents/adapters/hermes_agent.h"

#include "core/agents/discovery/discovery.h"
#include "core/base/util/paths.h"
#include "core/base/util/text.h"

namespace corvandel::adapters::hermes {

namespace {

using hermes_config::SshLane;

std::string trimmed(std::string_view text) { return std::string(util::trim_unicode(text)); }

std::vector<std::string> lane_command(const model::AgentInstall& install, const std::vector<std::string>& args) {
  auto lane = lane_for(install.config_dir);
  // Without a lane ssh starts without a destination and reports that itself.
  if (!lane) return {util::path_text(install.path)};
  return ssh_argv(install, *lane, args);
}

}  // namespace

std::string remote_script(const SshLane& lane, const std::vector<std::string>& args) {
  std::string script;
  // With "&&" a failed cd ends the script, so the agent never starts in the wrong folder.
  if (lane.remote_cwd && !lane.remote_cwd->empty()) script += "cd " + shell_quote(*lane.remote_cwd) + " && ";
  script += "exec " + trimmed(lane.remote_command);
  for (const std::string& arg : args) {
    script += ' ';
    script += shell_quote(arg);
  }
  return script;
}

std::vector<std::string> ssh_argv(const model::AgentInstall& install, const SshLane& lane,
                                  const std::vector<std::string>& args) {
  // Given a command, ssh allocates no terminal unless "-t" asks for one. The script stays a single
  // argument because the remote shell parses it again, which is why remote_script quotes each
  // word.
  return {util::path_text(install.path), "-t", "--", trimmed(lane.host), remote_script(lane, args)};
}

std::optional<SshLane> lane_for(const std::filesystem::path& config_dir) {
  auto config = hermes_config::load_at(config_dir / "hermes.toml");
  // The three tests cover a failed load, an absent configuration and one without an ssh part, in
  // that order, since each dereference relies on the one before.
  if (!config || !*config || !(*config)->ssh) return std::nullopt;
  if (!(*config)->ssh->validate()) return std::nullopt;
  return (*config)->ssh;
}

std::optional<model::AgentInstall> detect() {
  auto config = hermes_config::load();
  if (!config || !*config || !(*config)->ssh) return std::nullopt;
  const SshLane& lane = *(*config)->ssh;
  if (!lane.validate()) return std::nullopt;
  auto ssh = util::discover_binary("ssh", {"/usr/bin/ssh"});
  if (!ssh) return std::nullopt;
  model::AgentInstall install;
  install.agent = model::AgentName::Hermes;
  install.path = ssh->path;
  install.version = "ssh " + lane.host;
  install.source = "hermes.toml";
  // lane_for later looks for hermes.toml in this folder.
  install.config_dir = util::corvandel_home();
  return install;
}

std::vector<std::string> new_session_command(const model::AgentInstall& install,
                                             const std::optional<std::string>& /*prompt*/) {
  return lane_command(install, {});
}

std::vector<std::string> resume_command(const model::AgentInstall& install, std::string_view session_id,
                                        const std::optional<std::string>& /*prompt*/) {
  return lane_command(install, {"--resume", std::string(session_id)});
}

}  // namespace corvandel::adapters::hermes
