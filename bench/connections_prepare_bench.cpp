// Preparing one reviewed server edit (load, parse, edit, verify) of agents'
// configuration files just under 1 MiB, beside a bare parse of the same
// file by its reading library. The goal: prepare within 2x of the parse,
// in CPU time (the summary's RESULT lines).
#include <benchmark/benchmark.h>
#include <yaml.h>

#include <ctime>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <toml++/toml.h>

#include "bench/bench_support.h"
#include "core/connections/edits/edits.h"

namespace {

namespace fs = std::filesystem;
using namespace corvandel;
using nlohmann::json;

// One MiB is 1,048,576 bytes, so this leaves a margin of 48,576. The builders stop adding servers
// once the text reaches 1,000,000 - 4,096 = 995,904 bytes.
constexpr std::size_t kJustUnder = 1000 * 1000;
// Each server carries a description, so that a file under 1 MiB stays
// within the 2,000 fields of one object.
const std::string kDescription(420, 'd');

struct Sample {
  std::string provider;
  std::string relative;
  std::string text;
};

// Returns only the members of the servers object; the caller adds the enclosing braces. The size
// is tested before a server is added, so the result can pass the threshold by part of one entry,
// which the 4,096 bytes held back absorb together with the wrapper.
std::string servers_json(const char* indent, bool comments) {
  std::string out;
  for (int i = 0; out.size() < kJustUnder - 4096; ++i) {
    // The separator goes before every entry but the first, so no trailing comma is left for a JSON
    // parser to reject.
    if (i > 0) out += ",\n";
    if (comments) out += std::string(indent) + "// server " + std::to_string(i) + "\n";
    // Counting from 10000 keeps the names at one width, and entry i = 100 becomes "s10100", the
    // server that EditCase edits. Keep the numbering the same in all four builders.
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

// The model line comes first because a bare TOML key after a table header would belong to that
// table.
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
    // The item "- -y" is the string "-y": a dash opens a list item only when white space follows
    // it.
    text += "  s" + std::to_string(10000 + i) + ":\n    description: " + kDescription + "\n    type: stdio\n    cmd: npx\n    args:\n    - -y\n    - pkg-" +
            std::to_string(i) + "@1.0.0\n    envs:\n      LEVEL: info\n    enabled: true\n    timeout: 300\n";
  }
  return {"goose", ".config/goose/config.yaml", text};
}

// The index is the benchmark argument. bare_parse picks its parser by the same numbers, so a
// reordering here must be made there too.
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
    // The last argument makes the parser skip comments, which only the sample at index 2 contains.
    // The argument before it makes malformed text throw instead of returning a discarded value.
    benchmark::DoNotOptimize(json::parse(text, nullptr, true, index == 2));
  } else if (index == 1) {
    benchmark::DoNotOptimize(toml::parse(text));
  } else {
    yaml_parser_t parser;
    yaml_parser_initialize(&parser);
    // libyaml reads from this buffer without copying it, so the text must outlive the parser.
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
    // mkdtemp replaces the six X characters in place, so the pattern has to be a writable string;
    // afterwards it holds the real folder name.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    // Resolves symbolic links, in case the temporary folder is reached through one.
    root = fs::canonical(pattern);
    fs::create_directories(root / "project");
    fs::create_directories(root / "home");
  }
  ~Folders() { fs::remove_all(root); }
};

void BM_BareParse(benchmark::State& state) {
  const Sample s = sample(static_cast<int>(state.range(0)));
  // The sample is built before the loop, so generating a megabyte of text is not timed.
  for (auto _ : state) bare_parse(static_cast<int>(state.range(0)), s.text);
  state.SetLabel(s.provider + " " + std::to_string(s.text.size()) + " bytes");
}

// The sample written as the user's configuration and one reviewed edit of
// a server in it.
struct EditCase {
  // Must stay the first member: project and home are initialised from its root, in order of
  // declaration.
  Folders folders;
  fs::path project = folders.root / "project";
  fs::path home = folders.root / "home";
  connections::Change change;

  explicit EditCase(const Sample& s) {
    const fs::path file = home / s.relative;
    fs::create_directories(file.parent_path());
    // The unnamed stream is closed at the end of this statement, so the whole file is written
    // before sources and load look at it.
    std::ofstream(file) << s.text;
    const std::vector<connections::Source> listed = connections::sources(project, home).value();
    for (const connections::Source& source : listed) {
      if (source.provider != s.provider || source.scope != "user" || source.relative != s.relative) continue;
      change.source_id = source.id;
      // The revision is taken from the file just written, so the change refers to exactly that
      // content.
      change.revision = connections::load(source).value().source.revision;
      break;
    }
    change.name = "s10100";
    change.action = "edit";
    // Each patch uses the provider's own field name: goose's timeout, written as 300 in the
    // sample, is given as 600, while the others get a variable EXTRA under "env" or, for opencode,
    // "environment".
    change.patch = s.provider == "goose" ? json{{"timeout", 600}} : json{{"env", {{"EXTRA", "1"}}}};
    if (s.provider == "opencode") change.patch = json{{"environment", {{"EXTRA", "1"}}}};
  }

  Result<connections::Prepared> run() const { return connections::prepare(project, home, change); }
};

void BM_Prepare(benchmark::State& state) {
  const Sample s = sample(static_cast<int>(state.range(0)));
  const EditCase prepared_edit(s);
  for (auto _ : state) {
    auto prepared = prepared_edit.run();
    if (!prepared) {
      state.SkipWithError(prepared.error().full_message().c_str());
      // SkipWithError does not leave the loop by itself.
      break;
    }
    benchmark::DoNotOptimize(prepared->text);
  }
  state.SetLabel(s.provider + " " + std::to_string(s.text.size()) + " bytes");
}

// Interleaved runs of each edit and its bare parse, in CPU time.
void BM_Summary(benchmark::State& state) {
  constexpr double kGoal = 2.0;
  for (auto _ : state) {
    for (int index = 0; index < 4; ++index) {
      const Sample s = sample(index);
      const EditCase prepared_edit(s);
      std::vector<double> bare, ours;
      for (int run = 0; run < 7; ++run) {
        // Bare parse and edit alternate, so a change in the machine's load during the seven runs
        // falls on both.
        bare.push_back(bench::cpu_seconds_spent(bench::thread_cpu_seconds, [&] { bare_parse(index, s.text); }));
        ours.push_back(bench::cpu_seconds_spent(bench::thread_cpu_seconds, [&] { benchmark::DoNotOptimize(prepared_edit.run()); }));
      }
      // A ratio of the two medians, not a median of ratios per run: 30 ms against 20 ms prints
      // 1.50x and "met", and exactly 2.0 still counts as met.
      const double ratio = bench::median(ours) / bench::median(bare);
      fmt::print("RESULT connections prepare, {} ~1 MB | {:.1f} ms | bare parse {:.1f} ms | {:.2f}x | <= {}x | {}\n",
                 s.provider, bench::median(ours) * 1000, bench::median(bare) * 1000, ratio, kGoal,
                 ratio <= kGoal ? "met" : "missed");
    }
  }
}

// DenseRange includes both ends, so 0 to 3 covers the four samples.
BENCHMARK(BM_BareParse)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Prepare)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);
// One iteration is enough, since the body repeats its own runs; more would print the RESULT lines
// again.
BENCHMARK(BM_Summary)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
