/*
 * Holds a fixed support profile for each agent and writes profiles as JSON. profile() picks a
 * small builder by agent; several agents share one builder and differ only in the agent value and,
 * for the experimental group, in limit detection. Builders give their capabilities as a string of
 * twelve digits, which flags() spreads over the struct by position. The JSON writers nest: the one
 * for a profile calls those for its parts.
 */
#include "core/agents/provider_driver/capability.h"

#include <nlohmann/json.hpp>

#include "core/agents/limits/limits.h"

namespace corvandel::provider_driver::capability {

namespace {

using model::AgentName;

// Whether the limit detector's signature table holds a signature of this
// agent's own (signatures for any agent do not count).
bool has_limit_signature(AgentName agent) { return limits::SIGNATURES.has_own_signature(agent); }

// The twelve flags in the order of Capabilities.
Capabilities flags(const char (&bits)[13]) {
  // The parameter type takes only a literal of exactly twelve characters plus its terminator, so a
  // missing or extra digit does not compile. Any character but '1' means off.
  auto on = [&](int i) { return bits[i] == '1'; };
  // Filled by position: reordering the fields of Capabilities would silently change the meaning of
  // every digit string below.
  return Capabilities{on(0), on(1), on(2), on(3), on(4),  on(5),
                      on(6), on(7), on(8), on(9), on(10), on(11)};
}

// The zeros at positions 2 and 8, counted from 0, turn off can_stream_output and
// can_create_commits; all else is on. The true after the maturities is engine_driver.
ProviderProfile claude() {
  return {AgentName::Claude, flags("110111110111"), {Maturity::Partial, Maturity::Partial}, true,
          "A real new and resumed turn with a file edit passed on 2.1.302; no full maintenance job yet, and its "
          "limit path is proven only with recorded banner text."};
}

// Off here are can_report_model (position 4) and can_create_commits (position 8). Unlike Claude,
// streaming is on.
ProviderProfile codex() {
  return {AgentName::Codex, flags("111101110111"), {Maturity::Verified, Maturity::Verified}, true,
          "Completed every recorded proof job as the handoff target; this driver passed a real new and resumed "
          "turn with a file edit on 0.162.1."};
}

// Positions 4, 7, 8 and 10 are off: model reporting, checks, commits and MCP. A headless flag may
// be on while engine_driver is false, so test engine_driver to learn whether a driver exists.
ProviderProfile desktop_chat(AgentName agent) {
  return {agent, flags("111101100101"), {Maturity::Unsupported, Maturity::Partial}, false,
          "No maintenance driver yet; desktop chat and handoff are supported."};
}

// Same digits as desktop_chat; what differs is the lower desktop maturity and the note.
ProviderProfile agy() {
  return {AgentName::Agy, flags("111101100101"), {Maturity::Unsupported, Maturity::Experimental}, false,
          "No maintenance driver; desktop support covers plan-mode turns and resume only."};
}

ProviderProfile experimental(AgentName agent) {
  ProviderProfile profile{agent, flags("101100100101"), {Maturity::Unsupported, Maturity::Experimental}, false,
                          "No maintenance driver; desktop and automation support is experimental."};
  // Replaces the 0 at position 5 with what the signature table says, so giving one of these agents
  // its own signature changes its profile without an edit here. The other builders state this flag
  // by hand.
  profile.capabilities.can_detect_limit = has_limit_signature(agent);
  return profile;
}

// Only can_run_headless and can_cancel are on.
ProviderProfile hermes() {
  return {AgentName::Hermes, flags("100100000000"), {Maturity::Unsupported, Maturity::Experimental}, false,
          "Remote lane over SSH; not a maintenance provider."};
}

}  // namespace

std::string_view maturity_name(Maturity maturity) {
  switch (maturity) {
    case Maturity::Verified: return "verified";
    case Maturity::Partial: return "partial";
    case Maturity::Experimental: return "experimental";
    case Maturity::Unsupported: return "unsupported";
  }
  return "unsupported";
}

ProviderProfile profile(AgentName agent) {
  switch (agent) {
    case AgentName::Claude: return claude();
    case AgentName::Codex: return codex();
    case AgentName::OpenCode:
    case AgentName::Copilot: return desktop_chat(agent);
    case AgentName::Agy: return agy();
    case AgentName::Pi:
    case AgentName::Goose:
    case AgentName::Muse:
    case AgentName::Kilo:
    case AgentName::Kimi:
    case AgentName::Grok: return experimental(agent);
    case AgentName::Hermes: return hermes();
  }
  // Reached only for a value outside the enum, which gets the profile with the fewest
  // capabilities, though its agent field then says Hermes.
  return hermes();
}

void to_json(nlohmann::ordered_json& out, Maturity maturity) { out = std::string(maturity_name(maturity)); }

void to_json(nlohmann::ordered_json& out, const SurfaceMaturity& maturity) {
  out = nlohmann::ordered_json::object();
  out["engine"] = maturity.engine;
  out["desktop"] = maturity.desktop;
}

// The keys are spelled out by hand, so a field added to Capabilities stays out of the JSON until
// it gets a line here.
void to_json(nlohmann::ordered_json& out, const Capabilities& c) {
  out = nlohmann::ordered_json::object();
  out["can_run_headless"] = c.can_run_headless;
  out["can_resume_native_session"] = c.can_resume_native_session;
  out["can_stream_output"] = c.can_stream_output;
  out["can_cancel"] = c.can_cancel;
  out["can_report_model"] = c.can_report_model;
  out["can_detect_limit"] = c.can_detect_limit;
  out["can_receive_handoff_context"] = c.can_receive_handoff_context;
  out["can_run_checks"] = c.can_run_checks;
  out["can_create_commits"] = c.can_create_commits;
  out["supports_worktree"] = c.supports_worktree;
  out["supports_mcp"] = c.supports_mcp;
  out["supports_structured_output"] = c.supports_structured_output;
}

void to_json(nlohmann::ordered_json& out, const ProviderProfile& profile) {
  out = nlohmann::ordered_json::object();
  // Indexing creates the key in its place, and the agent's own writer then fills it with the id.
  model::to_json(out["agent"], profile.agent);
  out["capabilities"] = profile.capabilities;
  out["maturity"] = profile.maturity;
  out["engine_driver"] = profile.engine_driver;
  out["engine_note"] = profile.engine_note;
}

}  // namespace corvandel::provider_driver::capability
