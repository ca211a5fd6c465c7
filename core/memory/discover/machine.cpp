// Signs of a memory tool outside the agents' files: its state folders in
// the home, its executables on PATH, its environment names and its local
// ports; and which of the agents' instruction files exist.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/base/util/fd.h"
#include "core/base/util/json.h"
#include "core/base/util/paths.h"
#include "core/base/util/text.h"
#include "core/memory/discover/discover_internal.h"
#include "core/work/v0/port.h"

namespace corvandel::memory::discover {
namespace detail {
namespace {

namespace fs = std::filesystem;
using registry::ToolKind;
using registry::ToolRecord;

// Counts matching folders, not entries looked at: a starred entry adds at most 20 paths, however
// full the home is.
constexpr std::size_t kPrefixMatches = 20;
constexpr int kConnectLimitMs = 40;
constexpr std::size_t kSettingsLimit = 1024 * 1024;

// Dresses a finding up as a Server, so that it passes through the same upsert as a declaration
// from a file. Several signs of one record therefore gather in one hit. `path` tells where the
// sign was seen and `detail`, kept as the name, what was seen; command, url and spawn stay empty.
void add_loose(std::vector<Hit>& hits, const ToolRecord& record, std::string path, std::string kind,
               std::string detail) {
  Server signal;
  signal.cli = "machine";
  signal.scope = "user";
  signal.path = std::move(path);
  signal.name = std::move(detail);
  upsert(hits, known_candidate(record), signal, std::move(kind));
}

// Folders of the home whose own type is a folder (a link to one is not)
// and whose name starts with the prefix, in listing order.
std::vector<std::string> prefixed_folders(const fs::path& home, std::string_view prefix) {
  std::vector<std::string> found;
  std::error_code error;
  // With an error code in place of exceptions, a home that cannot be listed gives an empty result,
  // and a listing that fails midway gives what was found so far.
  fs::directory_iterator it(home, error);
  for (; !error && it != fs::directory_iterator() && found.size() < kPrefixMatches; it.increment(error)) {
    // Kept apart from `error`, so that one entry whose type cannot be read is skipped without
    // ending the loop.
    std::error_code type_error;
    const fs::file_status own = it->symlink_status(type_error);
    if (type_error || !fs::is_directory(own)) continue;
    std::string name = util::lossy_utf8(it->path().filename().native());
    if (name.starts_with(prefix)) found.push_back("~/" + name);
  }
  return found;
}

void add_state_dirs(std::vector<Hit>& hits, const ToolRecord& record, const fs::path& home) {
  for (const auto& entry : record.detection.state_dirs) {
    // A final "*" marks a prefix; elsewhere the character has no special meaning. ".tool*" is cut
    // to ".tool", which matches ".tool" itself as well as ".tool-2".
    if (entry.ends_with('*')) {
      for (auto& path : prefixed_folders(home, std::string_view(entry).substr(0, entry.size() - 1))) {
        add_loose(hits, record, std::move(path), "state-dir", record.id);
      }
      continue;
    }
    std::error_code error;
    // Unlike the prefix search, this follows links, so a link to a folder counts. An error reads
    // as no folder.
    if (fs::is_directory(home / entry, error)) add_loose(hits, record, "~/" + entry, "state-dir", record.id);
  }
}

// A regular file or a link (links are not followed) with an execute bit.
bool executable_entry(const fs::path& path) {
  // lstat describes the link itself, so a link counts by its own mode bits even when its target is
  // missing. Any one of the owner, group and other execute bits is enough; whether this user may
  // run the file is not asked.
  struct stat own {};
  if (::lstat(path.c_str(), &own) != 0) return false;
  return (S_ISREG(own.st_mode) || S_ISLNK(own.st_mode)) && (own.st_mode & 0111) != 0;
}

void add_binaries(std::vector<Hit>& hits, const ToolRecord& record, const std::vector<fs::path>& path_dirs) {
  if (path_dirs.empty()) return;
  for (const auto& name : record.detection.binaries) {
    // The first folder that has the name wins, as in a PATH lookup. The break leaves the inner
    // loop alone, so each name gives at most one sign and the next name is still tried.
    for (const auto& folder : path_dirs) {
      const fs::path candidate = folder / name;
      if (!executable_entry(candidate)) continue;
      add_loose(hits, record, util::path_text(candidate), "binary", name);
      break;
    }
  }
}

void add_env_names(std::vector<Hit>& hits, const ToolRecord& record, const std::set<std::string>& names) {
  if (names.empty()) return;
  for (const auto& name : record.detection.env_names) {
    // The evidence carries the variable's name and no value.
    if (names.contains(name)) add_loose(hits, record, "environment", "env", name);
  }
}

std::optional<std::uint16_t> settings_port(const fs::path& home, const registry::PortFormula& formula) {
  if (formula.settings_file.empty() || formula.settings_key.empty()) return std::nullopt;
  // O_NONBLOCK keeps the open from waiting when the path is a FIFO without a writer. The type is
  // then checked on the opened descriptor rather than on the path, so the file checked is the file
  // read.
  auto fd = util::open_fd((home / formula.settings_file).c_str(), O_RDONLY | O_NONBLOCK);
  struct stat opened {};
  if (!fd || ::fstat(fd->get(), &opened) != 0 || !S_ISREG(opened.st_mode)) return std::nullopt;
  // Asking for one byte more than the limit tells a file of exactly 1048576 bytes, which passes,
  // from a longer one, which is refused instead of being parsed in part.
  auto text = util::read_up_to(fd->get(), kSettingsLimit + 1);
  if (!text || text->size() > kSettingsLimit || !util::is_valid_utf8(*text)) return std::nullopt;
  auto document = util::parse_strict(*text);
  if (!document || !document->is_object()) return std::nullopt;
  auto value = document->find(formula.settings_key);
  if (value == document->end()) return std::nullopt;
  return parse_port(*value);
}

std::vector<std::uint16_t> candidate_ports(const ToolRecord& record, const fs::path& home) {
  std::vector<std::uint16_t> ports = record.detection.ports;
  if (const auto& formula = record.detection.port_formula) {
    // The formula's port and the port from the settings are both candidates, beside the record's
    // fixed ports; the settings do not replace the formula here.
    ports.push_back(registry::worker_port(*formula, static_cast<std::uint32_t>(::getuid())));
    if (auto chosen = settings_port(home, *formula)) ports.push_back(*chosen);
  }
  // std::unique drops only equal neighbours, so the sort must come first: {9000, 8000, 9000}
  // becomes {8000, 9000}, and no port is tried twice for a record.
  std::sort(ports.begin(), ports.end());
  ports.erase(std::unique(ports.begin(), ports.end()), ports.end());
  return ports;
}

// A TCP connect to 127.0.0.1 that succeeds within 40 ms.
bool answers_connect(std::uint16_t port) {
  util::UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!socket) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return true;
  // On a non-blocking socket this error means the connection is still under way; any other one is
  // final.
  if (errno != EINPROGRESS) return false;
  pollfd writable{socket.get(), POLLOUT, 0};
  // Zero is the time limit running out and a negative value a failed poll; both count as closed.
  if (::poll(&writable, 1, kConnectLimitMs) <= 0) return false;
  // poll also reports a refused connection as ready, so SO_ERROR has to tell whether the connect
  // succeeded.
  int pending = 0;
  socklen_t size = sizeof pending;
  return ::getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &pending, &size) == 0 && pending == 0;
}

// The local engine listens on its own port (8765 unless set otherwise),
// which is also Mem0's default: an open engine port is no sign of Mem0.
void add_ports(std::vector<Hit>& hits, const ToolRecord& record, const ScanInput& input) {
  const std::uint16_t engine = v0::engine_port();
  for (std::uint16_t port : candidate_ports(record, input.home)) {
    if (port == engine) continue;
    // A port already listed as listening is not connected to. Otherwise a connect is made only
    // when the input allows probing, at a cost of up to 40 ms for each port that stays silent.
    const bool open = input.listening_ports.contains(port) || (input.probe_ports && answers_connect(port));
    if (open) add_loose(hits, record, "127.0.0.1:" + std::to_string(port), "port", record.id);
  }
}

bool is_file(const fs::path& path) {
  // Links are followed, so a linked instruction file counts; an error reads as no file.
  std::error_code error;
  return fs::is_regular_file(path, error);
}

}  // namespace

// `hits` may already hold tools found in the configuration files. Signs of the same record join
// that hit by its id, so a tool seen both ways stays one hit.
void add_machine_signals(std::vector<Hit>& hits, const ScanInput& input, const Catalogue& catalogue) {
  for (const auto& record : catalogue) {
    if (record.kind != ToolKind::Memory) continue;
    add_state_dirs(hits, record, input.home);
    add_binaries(hits, record, input.path_dirs);
    add_env_names(hits, record, input.env_names);
    add_ports(hits, record, input);
  }
}

std::vector<RuleFile> rule_files(const ScanInput& input, const Catalogue& catalogue) {
  auto rules = std::find_if(catalogue.begin(), catalogue.end(),
                            [](const ToolRecord& record) { return record.kind == ToolKind::Rules; });
  std::vector<RuleFile> found;
  // A catalogue without a "rules" record gives an empty list, not an error.
  if (rules == catalogue.end()) return found;
  for (const auto& entry : rules->detection.instruction_files) {
    if (is_file(input.project / entry)) found.push_back({"./" + entry, "project"});
  }
  for (const auto& entry : rules->detection.user_instruction_files) {
    if (is_file(input.home / entry)) found.push_back({"~/" + entry, "user"});
  }
  return found;
}

}  // namespace detail

}  // namespace corvandel::memory::discover
