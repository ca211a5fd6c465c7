#include "tests/probe/relay_probe.h"

#include <unistd.h>

#include <cstdio>
#include <string>

#include "core/automation/connector_config/connector_config.h"
#include "core/base/util/fd.h"
#include "core/connector/qiro/qiro.h"

namespace corvandel::probe {
namespace {

constexpr const char* kUsage = "usage: corvandel-probe relay post <channel>";

int refuse(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  return 1;
}

}  // namespace

int run_relay(const std::vector<std::string>& args) {
  if (args.size() != 2 || args[0] != "post") return refuse(kUsage);
  auto text = util::read_all(STDIN_FILENO);
  if (!text) return refuse(text.error().full_message());
  auto loaded = connector::config::load();
  if (!loaded) return refuse(loaded.error().full_message());
  if (!*loaded) return refuse("connectors.json is missing");
  if (!(*loaded)->qiro) return refuse("the Qiro connector is not configured");
  connector::qiro::install();
  auto posted = connector::qiro::post::post_once(connector::home_dir(), *(*loaded)->qiro, args[1],
                                                 connector::qiro::text::cap_message(*text));
  if (!posted) return refuse(posted.error().full_message());
  const std::string line = *posted + "\n";
  return util::write_all(STDOUT_FILENO, line.data(), line.size()) ? 0 : 1;
}

}  // namespace corvandel::probe
