#include "core/dot/opencode/opencode.h"

#include <nlohmann/json.hpp>

#include "core/base/util/env.h"
#include "core/base/util/json.h"
#include "core/base/util/paths.h"
#include "core/setup/config/config.h"

namespace corvandel::dot::opencode {
namespace {

// The provider's name in the definition and before the model on the
// command line.
constexpr const char* kProvider = "corvandel";

// Environment values as the configuration reads them: text, and not empty.
std::optional<std::string> env_text(std::string_view name) {
  return util::env_text(name, util::EmptyVar::IsUnset);
}

// The configuration's issues on one line.
std::string one_line(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    if (text[i] == '\n') {
      out += "; ";
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace

std::vector<std::string> Launch::argv(std::vector<std::string> command_line) const {
  if (command_line.empty()) return arguments;
  std::string prompt = std::move(command_line.back());
  command_line.pop_back();
  command_line.insert(command_line.end(), arguments.begin(), arguments.end());
  command_line.push_back(std::move(prompt));
  return command_line;
}

std::string provider_definition(const Endpoint& endpoint) {
  // nlohmann::json keeps object keys sorted, the order OpenCode is given.
  nlohmann::json models = nlohmann::json::object();
  models[endpoint.model] = {{"name", endpoint.model}};
  nlohmann::json entry = {
      {"models", std::move(models)},
      {"name", "Corvandel endpoint"},
      {"npm", "@ai-sdk/openai-compatible"},
      {"options", {{"apiKey", "{env:" + endpoint.key_variable + "}"}, {"baseURL", endpoint.base_url}}},
  };
  nlohmann::json definition = {{"provider", {{kProvider, std::move(entry)}}}};
  return util::to_compact(definition);
}

Result<std::optional<Endpoint>> endpoint(const std::filesystem::path& home) {
  config::Loaded loaded = config::resolve(home, {}, env_text);
  if (!loaded) {
    return fail("OpenCode cannot read its endpoint settings: " + one_line(loaded.error().text()) +
                "; see `corvandel config validate`");
  }
  config::Settings settings = loaded->settings();
  if (settings.opencode_model.empty()) return std::optional<Endpoint>();
  return std::optional<Endpoint>(Endpoint{
      .base_url = std::move(settings.opencode_base_url),
      .key_variable = std::move(settings.opencode_api_key_env),
      .model = std::move(settings.opencode_model),
  });
}

Result<std::optional<Launch>> launch(model::AgentName agent) {
  if (agent != model::AgentName::OpenCode) return std::optional<Launch>();
  // The dot home's rule: CORVANDEL_HOME, else ~/.corvandel.
  auto configured = TRY(endpoint(util::corvandel_home()));
  if (!configured) return std::optional<Launch>();
  // Only the key's presence is checked; its value is never kept.
  if (!env_text(configured->key_variable)) {
    return fail("OpenCode is missing " + configured->key_variable + ": set it where Corvandel runs to use " +
                configured->base_url);
  }
  return std::optional<Launch>(Launch{
      .arguments = {"--standalone", "--model", std::string(kProvider) + "/" + configured->model},
      .configuration = provider_definition(*configured),
  });
}

}  // namespace corvandel::dot::opencode
