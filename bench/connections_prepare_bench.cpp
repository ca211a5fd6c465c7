// Preparing one reviewed server edit (load, parse, edit, verify) of agents'
// configuration files just under 1 MiB, beside a bare parse of the same
// file by its reading library. The goal: prepare within 4x of the parse.
#include <benchmark/benchmark.h>
#include <yaml.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <toml++/toml.h>

#include "bench/bench_result.h"
#include "core/connections/edits/edits.h"

namespace {

namespace fs = std::filesystem;
using namespace corvandel;
using nlohmann::json;

constexpr std::size_t kJustUnder = 1000 * 1000;
// Each server carries a description, so that a file under 1 MiB stays
// within the 2,000 fields of one object.
const std::string kDescription(420, 'd');

struct Sample {
  std::string provider;
  std::string relative;
  std::string text;
};

std::string servers_json(const char* indent, bool comments) {
  std::string out;
  for (int i = 0; out.size() < kJustUnder - 4096; ++i) {
    if (i > 0) out += ",\n";
    if (comments) out += std::string(indent) + "// server " + std::to_string(i) + "\n";
    out += std::string(indent) + "\"s" + std::to_string(10000 + i) +
           "\": {\"description\": \"" + kDescription + "\", \"type\": \"local\", \"command\": [\"npx\", \"-y\", \"pkg-" + std::to_string(i) +
           "@1.0.0\", \"--flag\"], \"environment\": {\"LEVEL\": \"info\", \"REGION\": \"eu\"}}";
  }
  return out;
}

Sample claude_json() {
  std::string servers;
  for (int i = 0; servers.size() < kJustUnder - 4096; ++i) {
    if (i > 0) servers += ",\n";
    servers += "    \"s" + std::to_string(10000 + i) + "\": {\"description\": \"" + kDescription + "\", \"type\": \"stdio\", \"command\": \"npx\", \"args\": "
               "[\"-y\", \"pkg-" + std::to_string(i) + "@1.0.0\"], \"env\": {\"LEVEL\": \"info\"}}";
  }
  return {"claude", ".claude.json", "{\n  \"numStartups\": 12,\n  \"mcpServers\": {\n" + servers + "\n  }\n}\n"};
}

Sample codex_toml() {
  std::string text = "model = \"o3\"\n";
  for (int i = 0; text.size() < kJustUnder - 4096; ++i) {
    const std::string name = "s" + std::to_string(10000 + i);
    text += "\n[mcp_servers." + name + "]\ndescription = \"" + kDescription + "\"\ncommand = \"npx\"\nargs = [\"-y\", \"pkg-" + std::to_string(i) +
            "@1.0.0\"]\n\n[mcp_servers." + name + ".env]\nLEVEL = \"info\"\n";
  }
  return {"codex", ".codex/config.toml", text};
}

Sample opencode_jsonc() {
  return {"opencode", ".config/opencode/opencode.jsonc",
          "{\n  // servers\n  \"mcp\": {\n" + servers_json("    ", true) + "\n  }\n}\n"};
}

Sample goose_yaml() {
  std::string text = "GOOSE_PROVIDER: openai\nextensions:\n";
  for (int i = 0; text.size() < kJustUnder - 4096; ++i) {
    text += "  s" + std::to_string(10000 + i) + ":\n    description: " + kDescription + "\n    type: stdio\n    cmd: npx\n    args:\n    - -y\n    - pkg-" +
            std::to_string(i) + "@1.0.0\n    envs:\n      LEVEL: info\n    enabled: true\n    timeout: 300\n";
  }
  return {"goose", ".config/goose/config.yaml", text};
}

Sample sample(int index) {
  switch (index) {
    case 0: return claude_json();
    case 1: return codex_toml();
    case 2: return opencode_jsonc();
    default: return goose_yaml();
  }
}

void bare_parse(int index, const std::string& text) {
  if (index == 0 || index == 2) {
    benchmark::DoNotOptimize(json::parse(text, nullptr, true, index == 2));
  } else if (index == 1) {
    benchmark::DoNotOptimize(toml::parse(text));
  } else {
    yaml_parser_t parser;
    yaml_parser_initialize(&parser);
    yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    yaml_document_t document;
    if (!yaml_parser_load(&parser, &document)) throw std::runtime_error("bare YAML parse failed");
    yaml_document_delete(&document);
    yaml_parser_delete(&parser);
  }
}

struct Folders {
  fs::path root;
  Folders() {
    std::string pattern = (fs::temp_directory_path() / "corvandel-prepare-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    root = fs::canonical(pattern);
    fs::create_directories(root / "project");
    fs::create_directories(root / "home");
  }
  ~Folders() { fs::remove_all(root); }
};

void BM_BareParse(benchmark::State& state) {
  const Sample s = sample(static_cast<int>(state.range(0)));
  for (auto _ : state) bare_parse(static_cast<int>(state.range(0)), s.text);
  state.SetLabel(s.provider + " " + std::to_string(s.text.size()) + " bytes");
}

void BM_Prepare(benchmark::State& state) {
  const Sample s = sample(static_cast<int>(state.range(0)));
  Folders folders;
  const fs::path file = folders.root / "home" / s.relative;
  fs::create_directories(file.parent_path());
  std::ofstream(file) << s.text;
  const fs::path project = folders.root / "project";
  const fs::path home = folders.root / "home";

  connections::Change change;
  const std::vector<connections::Source> listed = connections::sources(project, home).value();
  for (const connections::Source& source : listed) {
    if (source.provider != s.provider || source.scope != "user" || source.relative != s.relative) continue;
    change.source_id = source.id;
    change.revision = connections::load(source).value().source.revision;
    break;
  }
  change.name = "s10100";
  change.action = "edit";
  change.patch = s.provider == "goose" ? json{{"timeout", 600}} : json{{"env", {{"EXTRA", "1"}}}};
  if (s.provider == "opencode") change.patch = json{{"environment", {{"EXTRA", "1"}}}};
  for (auto _ : state) {
    auto prepared = connections::prepare(project, home, change);
    if (!prepared) {
      state.SkipWithError(prepared.error().full_message().c_str());
      break;
    }
    benchmark::DoNotOptimize(prepared->text);
  }
  state.SetLabel(s.provider + " " + std::to_string(s.text.size()) + " bytes");
}

BENCHMARK(BM_BareParse)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Prepare)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

// Goal: prepare within 2x of the bare parse of the same file.
const bool prepare_summary = corvandel::bench::at_end([] {
  using namespace corvandel::bench;
  for (int n = 0; n <= 3; ++n) {
    const MeasuredRun* prepared = measured(fmt::format("BM_Prepare/{}", n));
    const MeasuredRun* parsed = measured(fmt::format("BM_BareParse/{}", n));
    if (prepared == nullptr || parsed == nullptr) continue;
    result_at_most(fmt::format("connections prepare, {} (anchor: bare parse)", prepared->label),
                   prepared->real_seconds * 1000, parsed->real_seconds * 1000, "ms", 2);
  }
});

}  // namespace
