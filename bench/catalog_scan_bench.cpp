// The catalogue listing as the Skills page asks for it on every open: a
// scan and its JSON, on a generated git project of 5,000 folders holding
// 200 instruction files and 100 skills, with a home whose plugin cache
// holds 2,000 skills (so that the listing reaches its limit of 2,000
// items). The bare work is a plain recursive listing of the
// same places (the project and the home's plugin cache) without reading a
// file. Seven interleaved runs of each; the medians are compared (goal:
// at most 3 times the bare listing).
#include <fmt/format.h>

#include <cstdlib>
#include <fstream>

#include <nlohmann/json.hpp>

#include "bench/bench_support.h"
#include "core/base/util/json.h"
#include "core/catalog/catalog/catalog.h"

namespace {

using namespace corvandel;
using namespace corvandel::bench;

constexpr int kPackages = 100;
constexpr int kModules = 49;  // per package, with the package and its src: 5,100 folders
constexpr int kSkills = 100;
constexpr int kPlugins = 20;
constexpr int kSkillsPerPlugin = 100;
constexpr int kRuns = 7;

void write(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

std::string skill(const std::string& name) {
  return fmt::format("---\nname: {}\ndescription: Generated skill {}\n---\n\nSteps.\n", name, name);
}

void make_fixture(const fs::path& project, const fs::path& home) {
  fs::create_directories(project);
  run_captured(util::Command("git").args({"init", "-q", project.string()}));
  write(project / ".gitignore", "generated/\n");
  for (int p = 0; p < kPackages; ++p) {
    const fs::path package = project / fmt::format("packages/p{:03}", p);
    for (int m = 0; m < kModules; ++m) fs::create_directories(package / fmt::format("src/m{:02}", m));
    write(package / "AGENTS.md", fmt::format("# Package {}\n\nBuild with make.\n", p));
    write(package / "src/m00/CLAUDE.md", fmt::format("# Module {}\n", p));
  }
  for (int s = 0; s < kSkills; ++s) {
    const std::string name = fmt::format("skill-{:03}", s);
    write(project / ".agents/skills" / name / "SKILL.md", skill(name));
  }
  for (int p = 0; p < kPlugins; ++p) {
    for (int s = 0; s < kSkillsPerPlugin; ++s) {
      const std::string name = fmt::format("cached-{:02}-{:03}", p, s);
      write(home / fmt::format(".claude/plugins/cache/market/plugin-{:02}/skills", p) / name / "SKILL.md", skill(name));
    }
  }
}

std::size_t bare_listing(const fs::path& folder) {
  std::size_t entries = 0;
  for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) ++entries;
  return entries;
}

void BM_CatalogScanAgainstBareListing(benchmark::State& state) {
  TempRoot root;
  const fs::path project = root.path / "project";
  const fs::path home = root.path / "home";
  make_fixture(project, home);
  ::setenv("XDG_CONFIG_HOME", (root.path / "config").c_str(), 1);  // no global excludes of the user's

  // 2,300 files: the listing stops at its 2,000 items, in the plugin cache.
  const auto listing = check(catalog::Catalog::scan(project, home));
  if (listing.inventory().items.size() != 2'000 || listing.inventory().warnings.size() != 1) {
    throw std::runtime_error(fmt::format("the scan listed {} items and {} warnings", listing.inventory().items.size(),
                                         listing.inventory().warnings.size()));
  }
  compare_with_bare(
      state, {"catalog scan", "catalog_ms", "bare listing", 3}, kRuns,
      [&] { benchmark::DoNotOptimize(bare_listing(project) + bare_listing(home / ".claude/plugins/cache")); },
      [&] {
        const auto scanned = check(catalog::Catalog::scan(project, home));
        benchmark::DoNotOptimize(util::to_compact(nlohmann::ordered_json(scanned.inventory())));
      });
}

}  // namespace

BENCHMARK(BM_CatalogScanAgainstBareListing)->Iterations(1)->Unit(benchmark::kMillisecond);
