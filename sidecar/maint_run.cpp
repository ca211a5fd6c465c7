/*
 * Checks the command line of a maintenance run and then declines to run it. A request for help
 * wins over everything else and exits with 0. Otherwise one pass collects the options into a map,
 * after which the required ones and the form of their values are checked, and the first problem
 * found is the one reported. Bad and good arguments both end with status 2; the message tells them
 * apart.
 */
#include "sidecar/maint_run.h"

#include <algorithm>
#include <iostream>
#include <map>
#include <optional>
#include <string>

#include "core/base/util/text.h"
#include "sidecar/role_error.h"

namespace corvandel::sidecar {

namespace {

constexpr int kMaintStatus = 2;

constexpr std::string_view kMaintHelp =
    "usage: corvandel maint run --repo <owner/name> --label <label> --issue <number> --job-id <id> --json\n"
    "                           [--provider-order <provider,provider,...>]\n"
    "\n"
    "Works on one maintenance job in the job store under CORVANDEL_HOME.\n"
    "Maintenance runs are not part of this build: the command checks its\n"
    "arguments, says so and exits with 2.\n"
    "\n"
    "options:\n"
    "  --repo <owner/name>          the enrolled repository\n"
    "  --label <label>              the repository's admission label\n"
    "  --issue <number>             the issue the job works on\n"
    "  --job-id <id>                the job\n"
    "  --json                       report progress as JSON lines\n"
    "  --provider-order <a,b,...>   the providers to try, in this order\n"
    "  --help                       this help\n";

// Each option here consumes the argument after it. Those in kRequired must be listed here too, or
// they would be refused as unknown; --json takes no value and is handled apart.
const std::string_view kValueOptions[] = {"--repo", "--label", "--issue", "--job-id", "--provider-order"};
const std::string_view kRequired[] = {"--repo", "--label", "--issue", "--job-id"};

int refuse_maint_args(const std::string& problem) {
  return role_error("maint run", problem + "; see corvandel maint run --help", kMaintStatus);
}

bool takes_value(std::string_view option) {
  return std::find(std::begin(kValueOptions), std::end(kValueOptions), option) != std::end(kValueOptions);
}

// Exactly one slash with text on both sides: "a/b" passes, while "/b", "a/" and "a/b/c" fail.
bool is_repository(std::string_view text) {
  const std::size_t slash = text.find('/');
  return slash != std::string_view::npos && slash > 0 && slash + 1 < text.size() &&
         text.find('/', slash + 1) == std::string_view::npos;
}

bool is_provider_list(std::string_view text) {
  if (text.empty()) return true;  // an empty order is still an order
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = text.find(',', start);
    // Without a further comma the count is npos and the rest of the text is taken. For "a," the
    // second pass starts at 2, the end of the text, and finds an empty name, so a trailing comma
    // is refused; "a, b" fails because trimming changes " b".
    const std::string_view name = text.substr(start, comma == std::string_view::npos ? comma : comma - start);
    if (name.empty() || util::trim(name) != name) return false;
    if (comma == std::string_view::npos) return true;
    start = comma + 1;
  }
}

// The problem with the arguments, or none.
std::optional<std::string> problem_with(std::span<const std::string_view> args) {
  std::map<std::string_view, std::string_view> values;
  bool json = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view option = args[i];
    if (option == "--json") {
      if (json) return "--json is given twice";
      json = true;
      continue;
    }
    if (!takes_value(option)) return "unknown argument " + util::debug_quoted(option);
    if (i + 1 >= args.size()) return std::string(option) + " needs a value";
    // The next argument is taken as the value whatever it looks like, so in "--repo --json" the
    // second word is the repository. emplace keeps the first value and reports a repeat.
    if (!values.emplace(option, args[++i]).second) return std::string(option) + " is given twice";
  }
  for (std::string_view option : kRequired) {
    auto found = values.find(option);
    // An empty value counts as missing. --provider-order is not in this list, so it may be absent
    // or empty.
    if (found == values.end() || found->second.empty()) return std::string(option) + " is required";
  }
  if (!json) return "--json is required";
  // The loop above has shown that the required keys exist, so operator[] adds no empty entries
  // here.
  if (!is_repository(values["--repo"])) return "--repo needs the form owner/name";
  if (!util::parse_unsigned_decimal(values["--issue"])) return "--issue needs a whole number";
  if (auto order = values.find("--provider-order"); order != values.end() && !is_provider_list(order->second)) {
    return "--provider-order needs provider names joined by \",\"";
  }
  return std::nullopt;
}

}  // namespace

int run_maint(std::span<const std::string_view> args) {
  // Found anywhere, even where another option's value would stand.
  if (std::find(args.begin(), args.end(), "--help") != args.end()) {
    std::cout << kMaintHelp << std::flush;
    return 0;
  }
  if (auto problem = problem_with(args)) return refuse_maint_args(*problem);
  std::cerr << "corvandel maint run: maintenance runs are not part of this build" << std::endl;
  return kMaintStatus;
}

}  // namespace corvandel::sidecar
