// The built-in catalogue of ready-made servers the window offers when the
// user adds one to the registry: the program's own server, then five
// outside services.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/connections/mcp_registry/mcp_registry.h"

namespace corvandel::mcp_registry::presets {

// One secret the user supplies before the server works.
struct SecretField {
  std::string key;     // the environment variable or header name
  std::string label;   // what the user is asked for
  std::string place;   // "env" or "header"
  std::string prefix;  // text before the secret in the value ("Bearer "), or empty
};

struct PresetView {
  std::string id;
  std::string label;
  std::string description;
  Transport transport;
  std::vector<SecretField> secrets;
};

// The six presets, the program's own first.
std::vector<PresetView> list();
// The program's own server: the sidecar `corvandel mcp`, found on the
// agent's own PATH.
PresetView corvandel();

// Keys in the order id, label, description, transport, secrets.
nlohmann::ordered_json to_json(const PresetView& preset);

}  // namespace corvandel::mcp_registry::presets
