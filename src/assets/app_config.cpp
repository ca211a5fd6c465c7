/*
 * Builds the values that the shell, the page policy and the updater are set up with, from the
 * constants in the header. Compile-time checks tie those constants to each other, so a version
 * text that disagrees with its numbers stops the build. FrontendSource selects both the window's
 * URL and the extra connect-src entries, so a caller should give main_window and
 * content_security_policy the same value.
 */
#include "src/assets/app_config.h"

#include <optional>

namespace corvandel::assets {
namespace {

// "MAJOR.MINOR.PATCH" without leading zeros; none otherwise.
constexpr std::optional<SemanticVersion> parse_version(std::string_view text) {
  unsigned parts[3] = {0, 0, 0};
  std::size_t part = 0, digits = 0;
  // Runs one step past the end, so the last part is closed by the same branch as the ones before a
  // dot.
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '.') {
      if (digits == 0 || (i == text.size()) != (part == 2)) return std::nullopt;
      ++part;
      digits = 0;
      continue;
    }
    char c = text[i];
    // A digit after a leading zero is refused, though a lone 0 is fine. "0.010.2" fails at the 1,
    // where digits is 1 and parts[1] is still 0.
    if (c < '0' || c > '9' || (digits == 1 && parts[part] == 0)) return std::nullopt;
    parts[part] = parts[part] * 10 + static_cast<unsigned>(c - '0');
    ++digits;
  }
  return SemanticVersion{parts[0], parts[1], parts[2]};
}

static_assert(parse_version(kVersion) == kSemanticVersion);
static_assert(!parse_version("0.10") && !parse_version("0.010.2") && !parse_version("0.10.2.1"));
static_assert(kDevServerUrl.starts_with("http://127.0.0.1:") && kDevServerUrl.ends_with("/"));
static_assert(kMainWindowLabel.find_first_of("*?[]") == std::string_view::npos);

constexpr std::string_view kDevServerSources = "http://127.0.0.1:1420 ws://127.0.0.1:1420";

std::vector<std::string> split_sources(std::string_view text) {
  std::vector<std::string> sources;
  while (!text.empty()) {
    // Without a further space, substr takes the whole rest. Sources must be parted by single
    // spaces, as two in a row would produce an empty source.
    std::size_t space = text.find(' ');
    sources.emplace_back(text.substr(0, space));
    text = space == std::string_view::npos ? std::string_view() : text.substr(space + 1);
  }
  return sources;
}

Directive directive(std::string name, std::string_view sources) {
  return Directive{std::move(name), split_sources(sources)};
}

std::vector<std::string> connect_sources(FrontendSource source) {
  std::vector<std::string> sources = {"ipc:", "http://ipc.localhost"};
  if (source == FrontendSource::DevServer) {
    for (std::string& dev : split_sources(kDevServerSources)) sources.push_back(std::move(dev));
  }
  for (const char* engine : {"http://127.0.0.1:8765", "ws://127.0.0.1:8765"}) sources.emplace_back(engine);
  for (std::string& relay : relay_sources(relay_origin())) sources.push_back(std::move(relay));
  return sources;
}

}  // namespace

std::string_view relay_origin() { return CORVANDEL_RELAY_ORIGIN; }

std::vector<std::string> relay_sources(std::string_view origin) {
  if (origin.empty()) return {};
  std::string socket(origin);
  std::string http = "http" + socket.substr(2);  // ws -> http, wss -> https
  return {http, socket};
}

shell::AppInfo app_info() {
  return shell::AppInfo{std::string(kIdentifier), std::string(kProductName), std::string(kVersion)};
}

shell::WindowConfig main_window(FrontendSource source) {
  shell::WindowConfig window;
  window.label = std::string(kMainWindowLabel);
  window.title = std::string(kProductName);
  window.url = std::string(source == FrontendSource::DevServer ? kDevServerUrl : kAppIndexUrl);
  window.width = 1440;
  window.height = 900;
  window.min_width = 720;
  window.min_height = 480;
  window.resizable = true;
  window.hidden_title = true;
  // Black until the page paints, never a white flash.
  window.background = shell::Rgba{0, 0, 0, 255};
  window.create_at_start = false;
  return window;
}

Policy content_security_policy(FrontendSource source) {
  // There is no script-src here: page_policy adds it together with the script hashes. Until then
  // default-src governs scripts.
  Policy policy = {
      directive("default-src", "'self'"),
      directive("style-src", "'self' 'unsafe-inline'"),
      directive("img-src", "'self' data:"),
      directive("font-src", "'self'"),
      Directive{"connect-src", connect_sources(source)},
      directive("frame-src",
                "corvandel-preview: http://corvandel-preview.localhost http://localhost:* http://127.0.0.1:* "
                "http://*.localhost:* https://localhost:* https://127.0.0.1:* https://*.localhost:*"),
      directive("base-uri", "'none'"),
      directive("form-action", "'none'"),
      directive("object-src", "'none'"),
  };
  return policy;
}

std::string policy_text(const Policy& policy) {
  std::string text;
  for (const Directive& entry : policy) {
    // The text is empty only before the first directive, so no separator leads or trails.
    if (!text.empty()) text += "; ";
    text += entry.name;
    for (const std::string& source : entry.sources) text += " " + source;
  }
  return text;
}

UpdaterSettings updater_settings() {
  UpdaterSettings settings;
  settings.endpoints.push_back("https://" + std::string(kReleaseHost) + std::string(kUpdateFeedPath));
  settings.require_signed_version = true;
  return settings;
}

}  // namespace corvandel::assets
