// The preview scheme: the window's front end loads files of the open project
// (or their version committed at HEAD) as web resources, under a random
// token, without any network server.
//
//   corvandel-preview://<any host>/<token>/<relative path>
//   corvandel-preview://<any host>/<token>/__head__/<relative path>
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/util/error.h"
#include "src/shell/uri_scheme.h"

namespace corvandel::shell {
class AppBuilder;
}

namespace corvandel::preview {

// Shared between the scheme handler and the registered application state.
class PreviewState {
 public:
  // A fresh token and the given root (empty: every request is refused).
  explicit PreviewState(std::filesystem::path root = {});

  // 32 lower-case hexadecimal digits, fixed for the life of the process.
  const std::string& token() const { return token_; }
  std::filesystem::path root() const;
  void set_root(std::filesystem::path root);

 private:
  const std::string token_;
  mutable std::mutex mutex_;
  std::filesystem::path root_;
};

struct Resource {
  std::string body;
  std::string content_type;
};

// The decoded relative path of a URL's percent-encoded relative part, or
// none when it could leave the folder it is joined to.
std::optional<std::string> safe_relative(std::string_view encoded);

// Sets the root to the project's folder when it may be a preview root (an
// existing folder that is neither the file-system root nor the home folder
// nor a folder holding the home folder); otherwise leaves no root, so that
// nothing is served, and gives the refusal.
tl::expected<void, std::string> set_project_root(PreviewState& state, const std::filesystem::path& project);

// Creates the state with the first project as root (through
// set_project_root) and registers the scheme's handler on the builder.
std::shared_ptr<PreviewState> register_scheme(shell::AppBuilder& builder, const std::filesystem::path& first_project);

// preview_set_root once the calling window's project folder is known:
// `root` must be a possible preview root, as for set_project_root, and be
// that project; then it becomes the root. Every refusal leaves the state as it was.
tl::expected<void, std::string> set_root_for_window(PreviewState& state, const std::filesystem::path& window_project,
                                                    const std::string& root);

}  // namespace corvandel::preview
