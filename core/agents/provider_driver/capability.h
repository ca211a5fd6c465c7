// Capability profiles: what the system can do with each agent tool, how
// mature that support is on each surface, and a sentence on its state.
// Fixed facts of this release.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/agents/model/agent_name.h"

namespace corvandel::provider_driver::capability {

enum class Maturity { Verified, Partial, Experimental, Unsupported };

// "verified", "partial", "experimental" or "unsupported".
std::string_view maturity_name(Maturity maturity);

struct SurfaceMaturity {
  Maturity engine = Maturity::Unsupported;   // headless engine turns
  Maturity desktop = Maturity::Unsupported;  // the desktop application
  bool operator==(const SurfaceMaturity&) const = default;
};

struct Capabilities {
  bool can_run_headless = false;
  bool can_resume_native_session = false;
  bool can_stream_output = false;
  bool can_cancel = false;
  bool can_report_model = false;
  bool can_detect_limit = false;
  bool can_receive_handoff_context = false;
  bool can_run_checks = false;
  bool can_create_commits = false;
  bool supports_worktree = false;
  bool supports_mcp = false;
  bool supports_structured_output = false;
  bool operator==(const Capabilities&) const = default;
};

struct ProviderProfile {
  model::AgentName agent = model::AgentName::Claude;
  Capabilities capabilities;
  SurfaceMaturity maturity;
  bool engine_driver = false;  // an engine driver exists for the agent
  std::string engine_note;
  bool operator==(const ProviderProfile&) const = default;
};

// Every agent has one.
ProviderProfile profile(model::AgentName agent);

// Keys in declaration order.
void to_json(nlohmann::ordered_json& out, Maturity maturity);
void to_json(nlohmann::ordered_json& out, const SurfaceMaturity& maturity);
void to_json(nlohmann::ordered_json& out, const Capabilities& capabilities);
void to_json(nlohmann::ordered_json& out, const ProviderProfile& profile);

}  // namespace corvandel::provider_driver::capability
