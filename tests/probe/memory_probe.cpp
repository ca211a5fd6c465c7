/*
 * Runs one memory operation per process, chosen by the first argument. run_memory looks the verb
 * up in kVerbs and calls its function with the arguments after it; each function checks their
 * number before it reads anything. augment, save-handoff and session-end read their text from
 * standard input to its end before they call the hook.
 */
#include "tests/probe/memory_probe.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/agents/memory_bridge/memory_bridge.h"
#include "core/base/util/fd.h"
#include "core/base/util/paths.h"
#include "core/memory/memory_bridge/hooks.h"
#include "core/memory/memory_bridge/install.h"
#include "core/memory/status/status.h"
#include "tests/probe/probe_error.h"

namespace corvandel::probe {
namespace {

namespace fs = std::filesystem;
namespace hooks = memory_bridge::hooks;

constexpr const char* kMemoryUsage =
    "usage: corvandel-probe memory status <project> [--check]\n"
    "       corvandel-probe memory augment <cli> <project|->\n"
    "       corvandel-probe memory save-handoff <project|->\n"
    "       corvandel-probe memory session-end <cli> <project|->\n"
    "       corvandel-probe memory notice <cli>";

// A lone dash means no project, so a folder of that name has to be given as "./-".
std::optional<fs::path> project_of(const std::string& arg) {
  if (arg == "-") return std::nullopt;
  return fs::path(arg);
}

void print(const std::string& text) { (void)util::write_all(STDOUT_FILENO, text.data(), text.size()); }

// The whole report on one line.
int status(const std::vector<std::string>& args) {
  // A second argument can only be --check once this has passed, so the size alone tells below
  // whether the check was asked for.
  if (args.empty() || args.size() > 2 || (args.size() == 2 && args[1] != "--check")) return probe_error(kMemoryUsage);
  const auto report = memory::status::status_at(util::home_dir(), fs::path(args[0]), args.size() == 2);
  print(memory::status::report_json_text(report) + "\n");
  return 0;
}

// The prompt read on standard input, returned byte for byte.
int augment(const std::vector<std::string>& args) {
  if (args.size() != 2) return probe_error(kMemoryUsage);
  auto prompt = util::read_all(STDIN_FILENO);
  if (!prompt) return probe_error("could not read the prompt: " + prompt.error().full_message());
  // No newline is added, unlike in the other verbs, since it would become part of the prompt.
  print(hooks::augment_prompt(args[0], project_of(args[1]), *prompt));
  return 0;
}

int save_handoff(const std::vector<std::string>& args) {
  if (args.size() != 1) return probe_error(kMemoryUsage);
  auto document = util::read_all(STDIN_FILENO);
  if (!document) return probe_error("could not read the document: " + document.error().full_message());
  const auto receipt = hooks::save_handoff(project_of(args[0]), *document);
  // Without a receipt this stays null, and the verb prints null and still returns 0. The caller
  // has to look at the output to learn whether there was one.
  nlohmann::ordered_json out = nullptr;
  if (receipt) {
    out = nlohmann::ordered_json::object();
    out["sha256"] = receipt->sha256;
    out["chars"] = receipt->chars;
    out["private_spans"] = receipt->private_spans;
  }
  print(out.dump() + "\n");
  return 0;
}

// Prints nothing on success; the hook's call yields no result to report, so only wrong arguments
// or unreadable input give an error.
int session_end(const std::vector<std::string>& args) {
  if (args.size() != 2) return probe_error(kMemoryUsage);
  auto session = util::read_all(STDIN_FILENO);
  if (!session) return probe_error("could not read the session: " + session.error().full_message());
  hooks::on_session_end(args[0], project_of(args[1]), *session);
  return 0;
}

// The notice a launch shows when its prompt cannot carry recalled memory;
// nothing when recall does not apply.
int notice(const std::vector<std::string>& args) {
  if (args.size() != 1) return probe_error(kMemoryUsage);
  // The notice is asked of the agents' side of the bridge and not of the hooks directly, so they
  // are installed first. The verbs that call the hooks themselves do without this.
  hooks::install();
  if (auto text = memory_bridge::argv_fallback_notice(args[0])) print(*text + "\n");
  return 0;
}

struct Verb {
  const char* name;
  int (*run)(const std::vector<std::string>& args);
};

// A new verb needs an entry here and a line in kMemoryUsage; the lookup itself stays as it is.
constexpr Verb kVerbs[] = {
    {"status", status}, {"augment", augment}, {"save-handoff", save_handoff},
    {"session-end", session_end}, {"notice", notice},
};

}  // namespace

// The verb's name is cut off before the call, so in each function args[0] is the first argument
// after it.
int run_memory(const std::vector<std::string>& args) {
  if (args.empty()) return probe_error(kMemoryUsage);
  for (const auto& verb : kVerbs) {
    if (args[0] == verb.name) return verb.run({args.begin() + 1, args.end()});
  }
  return probe_error(kMemoryUsage);
}

}  // namespace corvandel::probe
