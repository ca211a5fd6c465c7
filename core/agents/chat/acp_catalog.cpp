/*
 * Answers how to start a chat agent from a table held in memory: entry strips the id's prefix,
 * scans the rows that entries hands out and returns a copy of the match. The first call builds the
 * table, and callers get it as const, so references to its rows stay good until the process ends.
 */
#include "core/agents/chat/acp_catalog.h"

namespace corvandel::chat::acp_catalog {

namespace {

constexpr std::string_view kPrefix = "acp:";

// Rows fill AcpEntry by position: name, label, command, env, install_hint. Swapping two texts
// would still compile. Keep names unique, because entry stops at the first match.
std::vector<AcpEntry> build() {
  return {
      {"gemini", "Gemini CLI", {"npx", "-y", "@google/gemini-cli@0.52.0", "--acp"}, {},
       "Needs Node. Sign in once with `npx @google/gemini-cli@0.52.0`."},
      {"qwen", "Qwen Code", {"npx", "-y", "@qwen-code/qwen-code@0.20.1", "--acp"}, {}, "Needs Node."},
      {"cline", "Cline", {"npx", "-y", "cline@3.0.46", "--acp"}, {}, "Needs Node."},
      {"auggie", "Auggie (Augment)", {"npx", "-y", "@augmentcode/auggie@0.33.0", "--acp"},
       {{"AUGMENT_DISABLE_AUTO_UPDATE", "1"}}, "Needs Node and an Augment account."},
      {"droid", "Factory Droid", {"npx", "-y", "droid@0.179.0", "exec", "--output-format", "acp-daemon"}, {},
       "Needs Node and a Factory account."},
      {"qoder", "Qoder CLI", {"npx", "-y", "@qoder-ai/qodercli@1.1.4", "--acp"}, {}, "Needs Node."},
      {"cursor", "Cursor Agent", {"cursor-agent", "acp"}, {}, "Install: curl https://cursor.com/install -fsS | bash"},
      {"goose", "goose", {"goose", "acp"}, {}, "Install: brew install block-goose-cli"},
      {"amp", "Amp", {"amp-acp"}, {}, "Install amp-acp: https://github.com/tao12345666333/amp-acp"},
      {"kimi", "Kimi Code", {"kimi", "acp"}, {}, "Install the Kimi CLI."},
      {"kiro", "Kiro CLI", {"kiro-cli", "acp"}, {}, "Install the Kiro CLI."},
      {"junie", "Junie", {"junie", "--acp", "true"}, {}, "Install the JetBrains Junie CLI."},
      {"devin", "Devin", {"devin", "acp"}, {}, "Install the Devin CLI."},
      {"vibe", "Mistral Vibe", {"vibe-acp"}, {}, "Install Mistral Vibe."},
      {"grok", "Grok", {"grok", "agent", "stdio"}, {}, "Install the Grok CLI."},
      {"codebuddy", "CodeBuddy", {"codebuddy", "--acp"}, {}, "Install CodeBuddy Code."},
      {"trae", "Trae CLI", {"traecli", "acp", "serve"}, {}, "Install the Trae CLI."},
      {"vtcode", "VT Code", {"vtcode", "acp"}, {}, "Install: cargo install vtcode"},
      {"stakpak", "Stakpak", {"stakpak", "acp"}, {}, "Install Stakpak."},
      {"hermes", "Hermes Agent", {"hermes", "acp"}, {}, "Install Hermes Agent."},
  };
}

}  // namespace

const std::vector<AcpEntry>& entries() {
  // A function-local static is initialised once even when threads race for it. The vector is never
  // deleted, so it can still be read while other statics are destroyed at exit.
  static const std::vector<AcpEntry>* table = new std::vector<AcpEntry>(build());
  return *table;
}

std::optional<AcpEntry> entry(std::string_view agent_id) {
  // The size test turns away the bare prefix: "acp:" has 4 characters and an id needs at least one
  // more. From "acp:goose" the name "goose" is left.
  if (agent_id.size() <= kPrefix.size() || !agent_id.starts_with(kPrefix)) return std::nullopt;
  const std::string_view name = agent_id.substr(kPrefix.size());
  for (const AcpEntry& row : entries()) {
    if (row.name == name) return row;
  }
  return std::nullopt;
}

}  // namespace corvandel::chat::acp_catalog
