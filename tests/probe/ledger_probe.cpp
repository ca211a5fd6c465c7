/*
 * Prints a project's ledger entries as one line of JSON on standard output. run_ledger checks the
 * verb and passes the remaining arguments to list; wrong arguments and a ledger that cannot be
 * read both end in probe_error, whose result is returned.
 */
#include "tests/probe/ledger_probe.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/base/util/fd.h"
#include "core/base/util/json.h"
#include "core/base/util/text.h"
#include "core/work/ledger/ledger.h"
#include "tests/probe/probe_error.h"

namespace corvandel::probe {
namespace {

constexpr const char* kLedgerUsage = "usage: corvandel-probe ledger list <project> [limit]";

int list(const std::vector<std::string>& args) {
  if (args.empty() || args.size() > 2) return probe_error(kLedgerUsage);
  // Stays empty without a second argument, so the ledger can tell no limit from a limit of 0.
  std::optional<std::size_t> limit;
  if (args.size() == 2) {
    auto count = util::parse_unsigned_decimal(args[1]);
    if (!count) return probe_error("limit " + args[1] + ": " + count.error().message());
    limit = static_cast<std::size_t>(*count);
  }
  auto entries = ledger::list(std::filesystem::path(args[0]), limit);
  if (!entries) return probe_error(entries.error().full_message());
  // Starts as an array, so a ledger without entries prints [] and not null.
  nlohmann::json out = nlohmann::json::array();
  for (const auto& entry : *entries) out.push_back(ledger::to_value(entry));
  const std::string text = util::to_compact(out) + "\n";
  if (!util::write_all(STDOUT_FILENO, text.data(), text.size())) return 1;
  return 0;
}

}  // namespace

int run_ledger(const std::vector<std::string>& args) {
  if (args.empty() || args[0] != "list") return probe_error(kLedgerUsage);
  return list({args.begin() + 1, args.end()});
}

}  // namespace corvandel::probe
