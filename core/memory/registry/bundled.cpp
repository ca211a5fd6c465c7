// The built-in catalogue. Every package a command fetches (through npx,
// bunx, uvx or an agent's plugin installer) names an exact version its
// registry serves, so an install runs what was reviewed here, not whatever
// the registry serves that day or whoever publishes the name later. A tool
// whose installer cannot be pinned is connected through its HTTP entry.
#include "core/memory/registry/bundled.h"

#include <array>

namespace corvandel::memory::load::detail {
namespace {

// The raw string opens directly with the format key and ends only at the closing parenthesis
// followed by the toml delimiter, so quotes and parentheses in the notes need no escaping. In TOML
// a key belongs to the table header above it, so id, name and kind must stay ahead of
// [capabilities]. The pinned version stands in all nine native commands and again in the
// fallback's args; raise them together, or CLIs end up on different versions. The --ide value is
// not always the cli key (codex takes codex-cli), and kimi, grok and gemini use a subcommand
// instead.
constexpr std::string_view kClaudeMem = R"toml(format = 1
id = "claude-mem"
name = "claude-mem"
summary = "Local memory plugin and worker. Corvandel does not keep the notes."
docs_url = "https://docs.claude-mem.ai/installation"
kind = "memory"

[capabilities]
capture = true
recall = true

[detection]
mcp_names = ["claude-mem"]
command_markers = ["claude-mem"]
binaries = ["claude-mem"]
state_dirs = [".claude-mem"]
env_names = ["CLAUDE_MEM_PROVIDER", "CLAUDE_MEM_WORKER_PORT", "CLAUDE_MEM_DATA_DIR"]
plugin_ids = ["claude-mem"]
hook_markers = ["claude-mem"]

[detection.port_formula]
base = 37700
mod_uid = 100
settings_file = ".claude-mem/settings.json"
settings_key = "CLAUDE_MEM_WORKER_PORT"

[[native]]
cli = "claude"
commands = [["npx", "claude-mem@13.25.3", "install", "--ide", "claude"]]
in_app = ["/plugin marketplace add thedotmack/claude-mem"]
role = "preferred"
source_url = "https://docs.claude-mem.ai/platform-integration"
notes = "The platform guide's in-app marketplace command is the native Claude Code install. npx with --ide claude is the scripted form from the installation guide; --ide presets that GUI choice. Never npm install -g claude-mem."
capabilities = { capture = true, recall = true }

[[native]]
cli = "codex"
commands = [["npx", "claude-mem@13.25.3", "install", "--ide", "codex-cli"]]
source_url = "https://docs.claude-mem.ai/platform-integration"
capabilities = { capture = true, recall = true }

[[native]]
cli = "cursor"
commands = [["npx", "claude-mem@13.25.3", "install", "--ide", "cursor"]]
source_url = "https://docs.claude-mem.ai/platform-integration"
capabilities = { capture = true, recall = true }

[[native]]
cli = "opencode"
commands = [["npx", "claude-mem@13.25.3", "install", "--ide", "opencode"]]
source_url = "https://docs.claude-mem.ai/platform-integration"
notes = "Needs OpenCode 1.3.4 or later. One plugin file covers OpenCode 1 and 2."
capabilities = { capture = true, recall = true }

[[native]]
cli = "antigravity"
commands = [["npx", "claude-mem@13.25.3", "install", "--ide", "antigravity"]]
source_url = "https://docs.claude-mem.ai/platform-integration"
capabilities = { capture = true, recall = true }

[[native]]
cli = "kimi"
commands = [["npx", "claude-mem@13.25.3", "kimi", "install"]]
source_url = "https://docs.claude-mem.ai/platform-integration"
capabilities = { capture = true, recall = true }

[[native]]
cli = "hermes"
commands = [["npx", "claude-mem@13.25.3", "install", "--ide", "hermes"]]
source_url = "https://docs.claude-mem.ai/platform-integration"
capabilities = { capture = true, recall = true }

[[native]]
cli = "grok"
commands = [["npx", "claude-mem@13.25.3", "grok", "install"]]
inherits = "claude"
source_url = "https://docs.claude-mem.ai/grok-build"
notes = "Grok Build reads ~/.claude hooks and MCP servers when compat.claude is on, which is the default, so capture and search already run through the Claude plugin. This command only writes .grok/rules/claude-mem-context.md so a new session can see recalled notes. Do not register a second MCP server or a second hook."
capabilities = { capture = true, recall = true }

[[native]]
cli = "gemini"
commands = [["npx", "claude-mem@13.25.3", "gemini", "install"]]
verified = false
source_url = "https://docs.claude-mem.ai/installation"
notes = "Product-plan spelling. The installation guide documents --provider gemini for the note-taking model, and the platform guide's harness table does not list Gemini CLI or a gemini install subcommand. Do not run this until the vendor page confirms it. Gemini as a model is the offer in the decision, not this command."
capabilities = { capture = true, recall = true }

[mcp_fallback]
server_name = "claude-mem"
transport = "stdio"
command = "npx"
args = ["-y", "claude-mem@13.25.3"]
always_load = true
source_url = "https://docs.claude-mem.ai/installation"
notes = "Prefer a native installer above. This fallback is only for a CLI with no native entry. Never npm install -g."

[[recommended_settings]]
name = "CLAUDE_MEM_REDACT_ENABLED"
value = "true"
source_url = "https://docs.claude-mem.ai/configuration"
notes = "Upstream default is false. Corvandel turns redaction on when it installs. The configuration reference does not list a switch that disables telemetry; do not invent one."
)toml";

// An empty commands list means there is nothing to run for that CLI: Claude Code has in-app steps
// instead, and for Cursor both lists are empty, so the notes alone say what to do. The Codex and
// Hermes commands start programs that are already installed, which is why they carry no version.
// HONCHO_API_KEY is spelled alike in the detection names, the fallback's env_names and the
// reference in the notes; rename it in all three. It keeps to the capitals, digits and underscores
// that require_env_ref accepts in a reference.
constexpr std::string_view kHoncho = R"toml(format = 1
id = "honcho"
name = "Honcho"
summary = "Honcho memory plugins and the hosted MCP server. Corvandel does not keep the notes."
docs_url = "https://docs.honcho.dev/docs/v3/guides/overview"
kind = "memory"

[capabilities]
capture = true
recall = true

[detection]
mcp_names = ["honcho"]
command_markers = ["honcho-cli", "codex-honcho", "opencode-honcho", "kilo-honcho", "pi-honcho", "claude-honcho"]
url_markers = ["mcp.honcho.dev"]
binaries = ["honcho", "codex-honcho"]
state_dirs = [".honcho"]
env_names = ["HONCHO_API_KEY"]
plugin_ids = ["honcho", "claude-honcho", "@honcho-ai/opencode-honcho", "@honcho-ai/kilo-honcho", "@honcho-ai/pi-honcho"]
hook_markers = ["honcho"]

[[native]]
cli = "claude"
commands = []
in_app = ["/plugin marketplace add plastic-labs/claude-honcho", "/plugin install honcho@honcho"]
source_url = "https://docs.honcho.dev/docs/v3/guides/integrations/claude-code"
notes = "Prefer the in-app plugin. Corvandel does not run uvx honcho-cli install: no version of honcho-cli could be checked on the Python package index to pin, so without the plugin Claude Code gets the HTTP entry."
capabilities = { capture = true, recall = true }

[[native]]
cli = "codex"
commands = [["codex-honcho", "install"]]
source_url = "https://docs.honcho.dev/docs/v3/guides/integrations/codex"
notes = "Registers hooks, the MCP server and a skill under ~/.codex. The key is read from ~/.honcho/config.json. Runs only when codex-honcho is already installed: its npm package @honcho-ai/codex-honcho has no version on the npm registry to pin."
capabilities = { capture = true, recall = true }

[[native]]
cli = "hermes"
commands = [["hermes", "memory", "setup"]]
source_url = "https://github.com/plastic-labs/honcho"
notes = "Honcho documents this as Hermes's built-in memory setup."
capabilities = { capture = true, recall = true }

[[native]]
cli = "cursor"
commands = []
in_app = []
source_url = "https://github.com/plastic-labs/honcho"
notes = "Install Honcho from the Cursor Marketplace. There is no shell installer on the Honcho integrations page. Marketplace sign-in is OAuth."
capabilities = { capture = true, recall = true }

[mcp_fallback]
server_name = "honcho"
transport = "http"
url = "https://mcp.honcho.dev"
env_names = ["HONCHO_API_KEY"]
always_load = true
source_url = "https://github.com/plastic-labs/honcho"
notes = "HTTP MCP for a CLI with no native entry. The connect engine writes the Authorization header as Bearer ${HONCHO_API_KEY}. Do not copy a key into the file. OpenCode, Pi and Kilo get this entry too: their Honcho plugins (@honcho-ai/opencode-honcho, @honcho-ai/pi-honcho, @honcho-ai/kilo-honcho) have no version on the npm registry to pin."
)toml";

// The trailing star in the state directory pattern matters: .supermemory alone would not equal
// .supermemory-claude, where the plugin's credentials land. The OpenCode version stands in the
// install command and again in the login command in the notes, so change both. The muse entry has
// no command, is marked unverified and sets capture to false, although the record as a whole
// claims capture; an entry's own capabilities can thus be narrower than the record's. Its ships
// value must stay quoted, because 0.10.3 is not a TOML number. Unlike the Honcho and Mem0
// fallbacks, this one lists no env_names, as it signs in through OAuth.
constexpr std::string_view kSupermemory = R"toml(format = 1
id = "supermemory"
name = "Supermemory"
summary = "Supermemory plugins and the hosted MCP server. The local server is the API on port 6767, not a second memory engine."
docs_url = "https://supermemory.ai/docs/integrations/claude-code"
kind = "memory"

[capabilities]
capture = true
recall = true

[detection]
mcp_names = ["supermemory"]
command_markers = ["opencode-supermemory", "claude-supermemory", "supermemory"]
url_markers = ["mcp.supermemory.ai"]
binaries = ["supermemory", "supermemory-server"]
state_dirs = [".supermemory*"]
env_names = ["SUPERMEMORY_API_KEY", "SUPERMEMORY_CC_API_KEY", "SUPERMEMORY_API_URL", "SUPERMEMORY_PORT"]
ports = [6767]
plugin_ids = ["supermemory", "opencode-supermemory", "claude-supermemory"]
hook_markers = ["supermemory"]

[[native]]
cli = "claude"
in_app = ["/plugin marketplace add supermemoryai/claude-supermemory", "/plugin install supermemory"]
source_url = "https://supermemory.ai/docs/integrations/claude-code"
notes = "The plugin was renamed from claude-supermemory to supermemory. Credentials land in ~/.supermemory-claude/credentials.json, which the .supermemory* state dir already covers."
capabilities = { capture = true, recall = true }

[[native]]
cli = "opencode"
commands = [["bunx", "opencode-supermemory@2.0.10", "install"]]
source_url = "https://supermemory.ai/docs/integrations/opencode"
notes = "Non-interactive install adds --no-tui. Login is a separate bunx opencode-supermemory@2.0.10 login."
capabilities = { capture = true, recall = true }

[[native]]
cli = "muse"
commands = []
ships = "0.10.3"
verified = false
source_url = "https://supermemory.ai/docs/self-hosting/overview"
notes = "The local-server guide says Muse Code can target SUPERMEMORY_API_URL, with baseUrl in .muse/supermemory.json. No native installer command was listed. Corvandel mapping waits for 0.10.3."
capabilities = { capture = false, recall = true }

[mcp_fallback]
server_name = "supermemory"
transport = "http"
url = "https://mcp.supermemory.ai/mcp"
always_load = true
source_url = "https://supermemory.ai/docs/supermemory-mcp/setup"
notes = "OAuth. Do not put an API key in the URL. A bearer header, when a CLI cannot do OAuth, uses ${SUPERMEMORY_API_KEY}."
)toml";

constexpr std::string_view kMem0 = R"toml(format = 1
id = "mem0"
name = "Mem0 / OpenMemory"
summary = "Hosted Mem0 MCP, or a local OpenMemory server on port 8765. OpenMemory's README says that local stack is being sunset."
docs_url = "https://docs.mem0.ai/platform/mem0-mcp"
kind = "memory"

[capabilities]
capture = true
recall = true

[detection]
mcp_names = ["mem0", "mem0-mcp", "openmemory"]
command_markers = ["@openmemory/install", "mem0-mcp", "openmemory"]
url_markers = ["mcp.mem0.ai", "localhost:8765", "127.0.0.1:8765"]
env_names = ["MEM0_API_KEY"]
ports = [8765]
plugin_ids = ["mem0", "openmemory"]
hook_markers = ["openmemory", "mem0"]

[mcp_fallback]
server_name = "mem0-mcp"
transport = "http"
url = "https://mcp.mem0.ai/mcp"
env_names = ["MEM0_API_KEY"]
always_load = true
source_url = "https://docs.mem0.ai/platform/mem0-mcp"
notes = "Prefer OAuth. When a CLI needs a header, the connect engine writes Bearer ${MEM0_API_KEY}. Mem0's guide adds this entry with npx mcp-add and OpenMemory's with npx @openmemory/install; the npm registry serves neither name, so Corvandel writes the hosted entry itself."
)toml";

// The program goes by two names, and both are used: the native commands call bm, while the
// fallback calls basic-memory, so both belong in binaries. None of these commands fetches a
// package, hence no pinned version. The fallback's command and args join to "basic-memory mcp",
// the same call that ends the claude mcp add line in the notes, where the first basic-memory is
// the server's name. That line has to come before the plugin install for Claude Code, an order
// which the commands list does not express, since it holds the plugin step alone.
constexpr std::string_view kBasicMemory = R"toml(format = 1
id = "basic-memory"
name = "Basic Memory"
summary = "Markdown knowledge graph with a local CLI. Corvandel does not keep the notes."
docs_url = "https://docs.basicmemory.com/integrations/claude-code/"
kind = "memory"

[capabilities]
capture = true
recall = true

[detection]
mcp_names = ["basic-memory", "basic-memory-cloud"]
command_markers = ["basic-memory", "bm"]
url_markers = ["cloud.basicmemory.com"]
binaries = ["bm", "basic-memory"]
state_dirs = [".basic-memory", "basic-memory"]
plugin_ids = ["basic-memory"]
hook_markers = ["basic-memory"]

[[native]]
cli = "claude"
commands = [["bm", "install", "claude-code"]]
source_url = "https://docs.basicmemory.com/integrations/claude-code/"
notes = "Connect the MCP server first: claude mcp add basic-memory basic-memory mcp. The plugin install does not touch the database. --dry-run previews the plan."
capabilities = { capture = true, recall = true }

[[native]]
cli = "codex"
commands = [["bm", "install", "codex"]]
source_url = "https://docs.basicmemory.com/reference/cli-reference/"
capabilities = { capture = true, recall = true }

[[native]]
cli = "pi"
commands = [["bm", "install", "pi"]]
source_url = "https://docs.basicmemory.com/reference/cli-reference/"
capabilities = { capture = true, recall = true }

[mcp_fallback]
server_name = "basic-memory"
transport = "stdio"
command = "basic-memory"
args = ["mcp"]
always_load = true
source_url = "https://docs.basicmemory.com/integrations/claude-code/"
notes = "uvx --prerelease=allow basic-memory mcp is the documented alternative when the binary is not on PATH. The HTTP transport is a different mode and is not the fallback."
)toml";

// The record claims capture because the tool can do it, but both native entries set it to false,
// since their setup commands do not pass --capture. Adding that flag to a command means changing
// the entry's capability with it, or the catalogue would misstate what the install does. The
// commands and the fallback run a gbrain program that is already present and fetch nothing, so
// there is no version to pin here; the notes say where to get the program, because the npm package
// of the same name is a different one.
constexpr std::string_view kGbrain = R"toml(format = 1
id = "gbrain"
name = "GBrain"
summary = "Local keyless brain, or a hosted one the user already has. Corvandel does not keep the notes."
docs_url = "https://github.com/garrytan/gbrain"
kind = "memory"

[capabilities]
capture = true
recall = true

[detection]
mcp_names = ["gbrain"]
command_markers = ["gbrain"]
binaries = ["gbrain"]
env_names = ["GBRAIN_HOME", "GBRAIN_SOURCE"]
plugin_ids = ["gbrain"]
hook_markers = ["gbrain"]
tools_list_markers = ["recall", "remember"]

[[native]]
cli = "claude"
commands = [["gbrain", "setup", "claude-code"]]
source_url = "https://github.com/garrytan/gbrain/blob/main/docs/guides/setup.md"
notes = "Install the gbrain program with bun install -g github:garrytan/gbrain#stable, the repository's stable tag. Never npm install -g gbrain or bun add -g gbrain; that npm package is unrelated. Setup defaults to no capture hook and no paid provider. --dry-run writes nothing. --capture is a separate opt-in."
capabilities = { capture = false, recall = true }

[[native]]
cli = "codex"
commands = [["gbrain", "setup", "codex"]]
source_url = "https://github.com/garrytan/gbrain/blob/main/docs/guides/setup.md"
notes = "Same defaults as Claude Code: recall hooks, no automatic capture unless --capture is passed."
capabilities = { capture = false, recall = true }

[mcp_fallback]
server_name = "gbrain"
transport = "stdio"
command = "gbrain"
args = ["serve"]
always_load = true
source_url = "https://github.com/garrytan/gbrain/blob/main/docs/guides/setup.md"
notes = "Prefer gbrain setup, which records a receipt and can be removed with --remove. A bare serve entry is the fallback for a CLI setup does not know. Do not start two stdio servers against one local PGLite brain."
)toml";

// There is no mcp_names list here on purpose: the fallback's server name is plain "memory", which
// an unrelated server could equally bear. The command marker identifies the server instead. It is
// the package name without a version, so it is still contained in the pinned argument after the
// version is raised; a marker with the version in it would miss older and newer entries. The
// tools_list_markers serve the second check that the summary mentions. The -y argument lets npx
// fetch the package without asking, which a server started over stdio could not answer.
constexpr std::string_view kMcpMemory = R"toml(format = 1
id = "mcp-memory"
name = "MCP memory server"
summary = "The reference knowledge-graph MCP server. A server merely named memory is not assumed to be this one until its command matches, or the user checks tools/list."
docs_url = "https://github.com/modelcontextprotocol/servers/blob/main/src/memory/README.md"
kind = "memory"

[capabilities]
capture = true
recall = true

[detection]
command_markers = ["@modelcontextprotocol/server-memory"]
env_names = ["MEMORY_FILE_PATH"]
state_dirs = [".mcp-memory"]
tools_list_markers = ["create_entities", "search_nodes"]

[mcp_fallback]
server_name = "memory"
transport = "stdio"
command = "npx"
args = ["-y", "@modelcontextprotocol/server-memory@2026.8.31"]
env_names = ["MEMORY_FILE_PATH"]
always_load = true
source_url = "https://github.com/modelcontextprotocol/servers/blob/main/src/memory/README.md"
notes = "Stdio is the default. Streamable HTTP is a different mode and listens on 127.0.0.1:3001 unless PORT is set; that port is not a detection signal. Point MEMORY_FILE_PATH at a file the user owns. The connect engine writes the value as ${MEMORY_FILE_PATH}."
)toml";

constexpr std::string_view kInstructionFiles = R"toml(format = 1
id = "instruction-files"
name = "Instruction files"
summary = "Project and user rule files. They are shown next to the decision and are not a memory tool."
docs_url = "https://docs.anthropic.com/en/docs/claude-code/memory"
kind = "rules"

[capabilities]
capture = false
recall = true

[detection]
instruction_files = ["CLAUDE.md", "CLAUDE.local.md", "AGENTS.md", "GEMINI.md", ".github/copilot-instructions.md", ".cursorrules"]
user_instruction_files = [".claude/CLAUDE.md", ".codex/AGENTS.md", ".gemini/GEMINI.md"]
)toml";

// A new record needs its text above, a line here and a higher count. With the count left at 8, a
// ninth line does not compile; with the count raised but no line added, the array would end in a
// value-initialised record. Each file name is the id inside the text plus ".toml", as with
// "mem0.toml" and id "mem0", so change the two together. Nothing here parses the texts, so a TOML
// mistake in one compiles and shows up only when the record is loaded. The outer braces are the
// std::array's, the inner ones its elements'.
constexpr std::array<BundledRecord, 8> kRecords = {{
    {"claude-mem.toml", kClaudeMem},
    {"honcho.toml", kHoncho},
    {"supermemory.toml", kSupermemory},
    {"mem0.toml", kMem0},
    {"basic-memory.toml", kBasicMemory},
    {"gbrain.toml", kGbrain},
    {"mcp-memory.toml", kMcpMemory},
    {"instruction-files.toml", kInstructionFiles},
}};

}  // namespace

// The span refers to the constant array itself, which has static storage, so it stays valid for
// the whole run and callers need not copy or free anything. The array is built at compile time,
// which makes this usable even while other files' static objects are being initialised. Callers
// take the number of records from the span, so a change to the count above does not reach them.
// The records come in the order of the array.
std::span<const BundledRecord> bundled_records() { return kRecords; }

}  // namespace corvandel::memory::load::detail
