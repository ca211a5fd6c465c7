/*
 * Turns the text of hermes.toml into a HermesConfig and holds the checks an SSH lane must pass
 * before use. Control runs from load() through load_at() and read_text() to read_config(), which
 * parses the TOML and copies the [ssh] and [gateway] tables out of it. The first missing or
 * wrongly typed member ends the read with an error, while an absent file or table gives an empty
 * optional. Loading checks shape only: load_at() does not call SshLane::validate(), so a lane that
 * loaded may still be refused there.
 */
#include "core/agents/hermes_config/hermes_config.h"

#include <toml++/toml.h>

#include "core/agents/hermes_config/hermes_config_internal.h"
#include "core/base/util/paths.h"
#include "core/base/util/read_file.h"
#include "core/base/util/text.h"
#include "core/base/util/toml_names.h"
#include "core/base/util/toml_parse.h"

namespace corvandel::hermes_config {

namespace {

namespace fs = std::filesystem;

Error wrong_type(std::string_view key, std::string_view expected, const toml::node& node) {
  return Error::msg("invalid type for `" + std::string(key) + "`: expected " + std::string(expected) + ", found " +
                    std::string(util::toml_type_name(node, util::TableName::Table)));
}

// A string member; none when absent. `name` is the dotted key for messages.
Result<std::optional<std::string>> optional_string(const toml::table& table, std::string_view key,
                                                   std::string_view name) {
  const toml::node* node = table.get(key);
  if (node == nullptr) return std::optional<std::string>();
  const auto* text = node->as_string();
  if (text == nullptr) return fail(wrong_type(name, "a string", *node));
  return std::optional<std::string>(text->get());
}

Result<std::string> required_string(const toml::table& table, std::string_view key, std::string_view name) {
  auto value = TRY(optional_string(table, key, name));
  // Only absence is an error: `host = ""` passes here and is refused later by validate().
  if (!value) return fail("missing field `" + std::string(name) + "`");
  return std::move(*value);
}

// A null pointer is a success and means the table is absent. Any other pointer reaches into
// `root`, so it must not outlive it.
Result<const toml::table*> optional_table(const toml::table& root, std::string_view key) {
  const toml::node* node = root.get(key);
  if (node == nullptr) return nullptr;
  const toml::table* table = node->as_table();
  if (table == nullptr) return fail(wrong_type(key, "a table", *node));
  return table;
}

Result<SshLane> read_ssh(const toml::table& table) {
  SshLane lane;
  lane.host = TRY(required_string(table, "host", "ssh.host"));
  lane.remote_cwd = TRY(optional_string(table, "remote_cwd", "ssh.remote_cwd"));
  auto command = TRY(optional_string(table, "remote_command", "ssh.remote_command"));
  // The default replaces an absent command only. A blank one is kept as written and then fails
  // validate(), whereas from_input() turns blank into the default.
  lane.remote_command = command ? std::move(*command) : default_remote_command();
  return lane;
}

Result<GatewayLane> read_gateway(const toml::table& table) {
  GatewayLane gateway;
  gateway.base_url = TRY(required_string(table, "base_url", "gateway.base_url"));
  gateway.token_env = TRY(required_string(table, "token_env", "gateway.token_env"));
  return gateway;
}

Result<HermesConfig> read_config(std::string_view text) {
  toml::table root;
  try {
    // The parser reports bad syntax by throwing; the catch turns that into an error value with
    // line and column, so callers deal with Result alone.
    root = util::parse_toml(text);
  } catch (const toml::parse_error& error) {
    const auto& at = error.source().begin;
    return fail(std::string(error.description()) + " at line " + std::to_string(at.line) + ", column " +
                std::to_string(at.column));
  }
  HermesConfig config;
  // Both readers copy their strings, so `config` holds nothing of `root` when that is destroyed on
  // return. Other tables and keys are not looked at and cause no error.
  if (const toml::table* ssh = TRY(optional_table(root, "ssh"))) config.ssh = TRY(read_ssh(*ssh));
  if (const toml::table* gateway = TRY(optional_table(root, "gateway"))) config.gateway = TRY(read_gateway(*gateway));
  return config;
}

// Unicode white space counts, as for every typed value.
std::string trimmed(std::string_view text) { return std::string(util::trim_unicode(text)); }

// Besides names, this admits "me@box" and a bracketed IPv6 address such as "[::1]"; spaces, quotes
// and slashes are refused.
bool allowed_host_char(char32_t c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return c == '@' || c == '.' || c == '-' || c == '_' || c == ':' || c == '[' || c == ']';
}

bool host_chars_allowed(std::string_view host) {
  for (size_t i = 0; i < host.size();) {
    // next_code_point moves `i` past the character it decodes, which is why the loop header has no
    // step. Decoding whole characters means a non-ASCII letter is judged once, not byte by byte.
    if (!allowed_host_char(util::next_code_point(host, i))) return false;
  }
  return true;
}

}  // namespace

std::string default_remote_command() { return "hermes"; }

SshLane SshLane::from_input(std::string_view host, std::optional<std::string_view> remote_cwd,
                            std::optional<std::string_view> remote_command) {
  SshLane lane;
  lane.host = trimmed(host);
  if (remote_cwd) {
    std::string folder = trimmed(*remote_cwd);
    if (!folder.empty()) lane.remote_cwd = std::move(folder);
  }
  // Absent and blank both become the empty string here, so the one test below covers them.
  std::string command = remote_command ? trimmed(*remote_command) : std::string();
  lane.remote_command = command.empty() ? default_remote_command() : std::move(command);
  return lane;
}

Result<void> SshLane::validate() const {
  // The checks look at a trimmed view and leave `host` itself as it was, so whoever builds a
  // command line has to trim it again, as batch_ssh_args() does.
  std::string_view trimmed_host = util::trim_unicode(host);
  if (trimmed_host.empty()) return fail("SSH host must not be empty");
  // ssh would read such a host as one of its own options.
  if (trimmed_host.front() == '-') return fail("SSH host must not start with '-' (looks like an option)");
  if (!host_chars_allowed(trimmed_host)) {
    return fail("SSH host may only contain letters, digits, '@', '.', '-', '_', ':' and brackets");
  }
  if (util::trim_unicode(remote_command).empty()) return fail("remote command must not be empty");
  // The length 3 is needed because the literal begins with NUL: without it the view would be empty
  // and the search would find nothing. The untrimmed command is searched, so "hermes\n" fails too.
  if (remote_command.find_first_of(std::string_view("\0\n\r", 3)) != std::string::npos) {
    return fail("remote command must be a single line");
  }
  // A program argument ends at its first NUL, so a folder holding one would be cut short there.
  if (remote_cwd && remote_cwd->find('\0') != std::string::npos) return fail("remote cwd must not contain NUL");
  return {};
}

Result<std::optional<std::string>> read_text(const fs::path& path, std::size_t limit) {
  std::optional<util::FileBytes> read = TRY(util::read_file(path, limit));
  if (!read) return std::optional<std::string>();
  if (!util::is_valid_utf8(read->bytes)) {
    return fail(Error::io(IoKind::InvalidData, "stream did not contain valid UTF-8")
                    .context("could not read " + util::path_text(path)));
  }
  return std::optional<std::string>(std::move(read->bytes));
}

Result<std::optional<HermesConfig>> load_at(const fs::path& path) {
  auto text = TRY(read_text(path, util::kSmallFileLimit));
  if (!text) return std::optional<HermesConfig>();
  // Not TRY, because the error still needs the path added; errors from read_text() above already
  // carry it.
  auto config = read_config(*text);
  if (!config) return fail(std::move(config).error().context("corrupt Hermes config at " + util::path_text(path)));
  return std::optional<HermesConfig>(std::move(*config));
}

Result<std::optional<HermesConfig>> load() { return load_at(util::corvandel_home() / "hermes.toml"); }

}  // namespace corvandel::hermes_config
