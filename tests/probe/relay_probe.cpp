#include "tests/probe/relay_probe.h"

#include <unistd.h>

#include <cstdio>
#include <string>

#include "core/automation/connector_config/connector_config.h"
#include "core/base/util/fd.h"
#include "core/connector/qiro/qiro.h"
#include "tests/probe/probe_error.h"

namespace corvandel::probe {
namespace {

constexpr const char* kRelayUsage = "usage: corvandel-probe relay post <channel>";

}  // namespace

int run_relay(const std::vector<std::string>& args) {
  if (args.size() != 2 || args[0] != "post") return probe_error(kRelayUsage);
  auto text = util::read_all(STDIN_FILENO);
  if (!text) return probe_error(text.error().full_message());
  auto loaded = connector::config::load();
  if (!loaded) return probe_error(loaded.error().full_message());
  if (!*loaded) return probe_error("connectors.json is missing");
  if (!(*loaded)->qiro) return probe_error("the Qiro connector is not configured");
  connector::qiro::install();
  auto posted = connector::qiro::post::post_once(connector::home_dir(), *(*loaded)->qiro, args[1],
                                                 connector::qiro::text::cap_message(*text));
  if (!posted) return probe_error(posted.error().full_message());
  const std::string line = *posted + "\n";
  return util::write_all(STDOUT_FILENO, line.data(), line.size()) ? 0 : 1;
}

}  // namespace corvandel::probe
