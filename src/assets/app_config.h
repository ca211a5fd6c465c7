// The application's built-in configuration: who it is, its main window, where
// its front end comes from, the content security policies the front end runs
// under, and the settings of the URL scheme and the updater. Constants of the
// build: nothing here is read at run time.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/util/product.h"
#include "src/shell/app.h"
#include "src/shell/window.h"

namespace corvandel::assets {

inline constexpr std::string_view kProductName = "Corvandel";
inline constexpr std::string_view kVersion = util::kProductVersion;
inline constexpr std::string_view kIdentifier = util::kAppIdentifier;
inline constexpr std::string_view kPackageName = "Corvandel";
inline constexpr std::string_view kPackageAuthors = "";
inline constexpr std::string_view kPackageDescription = "A desktop workspace for AI coding agents";
inline constexpr std::string_view kInternalPackageName = "corvandel-desktop";

struct SemanticVersion {
  unsigned major = 0, minor = 0, patch = 0;
  bool operator==(const SemanticVersion&) const = default;
};
inline constexpr SemanticVersion kSemanticVersion{0, 10, 2};

inline constexpr std::string_view kMainWindowLabel = "main";

// The shell's scheme for the embedded front end and the page the main window
// opens; a development build loads the development server instead.
inline constexpr std::string_view kAppScheme = "corvandel-app";
inline constexpr std::string_view kAppOrigin = "corvandel-app://localhost";
// The same pages as the HTTP form of the origin.
inline constexpr std::string_view kAppHttpOrigin = "http://corvandel-app.localhost";
// The scheme under which the front end loads the open project's files.
inline constexpr std::string_view kPreviewScheme = "corvandel-preview";
inline constexpr std::string_view kAppIndexUrl = "corvandel-app://localhost/index.html";
inline constexpr std::string_view kDevServerUrl = "http://127.0.0.1:1420/";

// URL schemes the system hands to the application ("corvandel://…").
inline constexpr std::array<std::string_view, 1> kDeepLinkSchemes = {"corvandel"};

// The release feed's host, a deployment value.
inline constexpr std::string_view kReleaseHost = "releases.corvandel.dev";
inline constexpr std::string_view kUpdateFeedPath = "/releases/desktop/latest.json";

enum class FrontendSource { Embedded, DevServer };

shell::AppInfo app_info();
// The one configured window, labelled "main"; the setup hook opens it (it is
// not created at start).
shell::WindowConfig main_window(FrontendSource source = FrontendSource::Embedded);

// The phone link's relay, a build setting: its ws or wss origin, or empty
// when the build has none.
std::string_view relay_origin();
// The relay's two sources for the policy: its origin over http(s) and over
// ws(s); none for no relay.
std::vector<std::string> relay_sources(std::string_view origin);

// A content security policy: directives in order, each with its sources.
struct Directive {
  std::string name;
  std::vector<std::string> sources;
  bool operator==(const Directive&) const = default;
};
using Policy = std::vector<Directive>;

// The production policy, or the development one that also lets the page
// reach the development server and its live-reload socket.
Policy content_security_policy(FrontendSource source = FrontendSource::Embedded);
// Directives joined by "; ", each its name and sources joined by spaces.
std::string policy_text(const Policy& policy);

struct UpdaterSettings {
  std::vector<std::string> endpoints;
  // The minisign public key file as one line of base64; update signatures
  // must verify with it. Empty while no release key pair exists: the
  // updater then offers no update and says why.
  std::string pubkey;
  bool require_signed_version = true;
};
UpdaterSettings updater_settings();

}  // namespace corvandel::assets
