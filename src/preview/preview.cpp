#include "src/preview/preview.h"

#include <fmt/format.h>

#include <cstdlib>
#include <system_error>
#include <utility>
#include <vector>

#include "core/base/artifacts/artifacts.h"
#include "core/base/process_group/process_group.h"
#include "core/base/source_control/read_only.h"
#include "core/base/util/env.h"
#include "core/base/util/paths.h"
#include "core/base/util/read_file.h"
#include "core/base/util/text.h"
#include "core/base/util/uuid.h"
#include "core/base/workspace_process/workspace_process.h"
#include "src/assets/app_config.h"
#include "src/preview/preview_internal.h"
#include "src/shell/app.h"

namespace corvandel::preview {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kHeadPrefix = "__head__/";
constexpr std::string_view kHtml = "text/html; charset=utf-8";
// Why a request gets nothing, in the words its page shows.
constexpr std::string_view kNoFile = "The project has no file at this path.";
constexpr std::string_view kInsideOnly = "The preview shows files inside the project folder only.";
constexpr std::string_view kNotCommitted = "The last commit has no file at this path.";
// A resource is served from memory, whole.
constexpr std::size_t kMaxResourceBytes = 256 * 1024 * 1024;

std::string simple_uuid() {
  std::string text = util::new_uuid_v4();
  std::erase(text, '-');
  return text;
}

// Every byte is looked at whatever the first difference, so answer times
// tell nothing about how much of a guessed token was right.
bool same_token(std::string_view given, std::string_view token) {
  if (given.size() != token.size()) return false;
  unsigned char difference = 0;
  for (size_t i = 0; i < token.size(); ++i) difference |= static_cast<unsigned char>(given[i] ^ token[i]);
  return difference == 0;
}

// The normal components of a relative path, or none when it names the
// file-system root, steps up with "..", or names nothing.
std::optional<std::vector<std::string_view>> normal_components(std::string_view path) {
  if (path.starts_with('/')) return std::nullopt;
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    size_t slash = path.find('/');
    std::string_view part = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") return std::nullopt;
    parts.push_back(part);
  }
  if (parts.empty()) return std::nullopt;
  return parts;
}

std::optional<fs::path> canonical_or_none(const fs::path& path) {
  std::error_code ec;
  fs::path resolved = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  return resolved;
}

bool is_folder(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

bool is_regular(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// "HEAD:./<path>" resolves against the root, so a root below the top of its
// repository never reaches the repository's other files.
std::string head_object(std::string_view relative) {
  std::string object = "HEAD:.";
  std::optional<std::vector<std::string_view>> parts = normal_components(relative);
  if (parts) {
    for (std::string_view part : *parts) object.append("/").append(part);
  }
  return object;
}

Result<Resource> committed(const fs::path& root, std::string_view encoded) {
  std::optional<std::string> relative = safe_relative(encoded);
  if (!relative) return fail(std::string(kInsideOnly));
  constexpr auto kNoTimeLimit = std::chrono::nanoseconds::max();
  auto git = source_control::read_git_command(
      "git", root, {"show", head_object(*relative)}, {},
      source_control::bounded_runner(kNoTimeLimit, process_group::bounded::kNoLimit));
  if (!git) return fail("The last commit could not be read.");
  git->env("GIT_CONFIG_GLOBAL", "/dev/null").env("GIT_CONFIG_NOSYSTEM", "1");
  auto output = workspace_process::run(std::move(*git), kNoTimeLimit, process_group::bounded::kNoLimit);
  if (!output) return fail("The last commit could not be read.");
  if (output->code != 0) return fail(std::string(kNotCommitted));
  return Resource{std::move(output->out), std::string(artifacts::content_type(*relative))};
}

Result<Resource> working_tree(const fs::path& root, std::string_view encoded) {
  std::optional<std::string> relative = safe_relative(encoded);
  if (!relative) return fail(std::string(kInsideOnly));
  std::optional<fs::path> canonical_root = canonical_or_none(root);
  if (!canonical_root) return fail("The project folder is gone.");
  std::optional<fs::path> file = canonical_or_none(*canonical_root / *relative);
  if (!file) return fail(std::string(kNoFile));
  if (is_folder(*file)) {
    file = canonical_or_none(*file / "index.html");
    if (!file) return fail("This folder has no index.html.");
  }
  if (!util::starts_with_components(*file, *canonical_root)) return fail(std::string(kInsideOnly));
  // A pipe or device would hold the thread that answers scheme requests.
  if (!is_regular(*file)) return fail("This is not a regular file.");
  // Its error names the file and why it could not be read, the size included.
  auto body = util::read_existing(*file, kMaxResourceBytes);
  if (!body) return fail(body.error().message());
  return Resource{std::move(body->bytes), std::string(artifacts::content_type(file->string()))};
}

std::string frame_ancestors() {
  return std::string(assets::kAppOrigin) + " " + std::string(assets::kAppHttpOrigin);
}

// The resource a URL path (still percent-encoded, query removed) names.
Result<Resource> resolve(const PreviewState& state, std::string_view path) {
  while (path.starts_with('/')) path.remove_prefix(1);
  size_t slash = path.find('/');
  if (slash == std::string_view::npos || !same_token(path.substr(0, slash), state.token())) {
    return fail("This address is not one of this window's previews.");
  }
  std::string_view rest = path.substr(slash + 1);
  fs::path root = state.root();
  // An empty root would make git and relative paths act on the current folder.
  if (root.empty()) return fail("No project folder is open for the preview.");
  if (rest.starts_with(kHeadPrefix)) return committed(root, rest.substr(kHeadPrefix.size()));
  return working_tree(root, rest);
}

// The path a request named, after the token, as the address bar shows it.
std::string shown_path(std::string_view path) {
  while (path.starts_with('/')) path.remove_prefix(1);
  size_t slash = path.find('/');
  std::string_view rest = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
  return "/" + util::lossy_utf8(util::percent_decode(rest));
}

std::string html_text(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': escaped += "&amp;"; break;
      case '<': escaped += "&lt;"; break;
      case '>': escaped += "&gt;"; break;
      case '"': escaped += "&quot;"; break;
      case '\'': escaped += "&#39;"; break;
      default: escaped += c;
    }
  }
  return escaped;
}

// A page of its own, light as a browser's, for a request that finds
// nothing: what was asked, why there is nothing, and what to do instead.
std::string not_found_page(std::string_view path, std::string_view reason) {
  return fmt::format(
      "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<meta name=\"color-scheme\" content=\"light\"><title>Not found: {0}</title>"
      "<style>body{{margin:0;padding:48px 32px;font:15px/1.5 system-ui,sans-serif;color:#1a1d23;background:#fff}}"
      "h1{{margin:0 0 8px;font-size:20px;font-weight:600;overflow-wrap:anywhere}}p{{margin:0 0 8px;color:#555d6b}}</style>"
      "</head><body><h1>Nothing to show at {0}</h1><p>{1}</p>"
      "<p>Type the path of a file of the project in the address bar, or the address of a server on this computer.</p>"
      "</body></html>\n",
      html_text(path), html_text(reason));
}

shell::SchemeResponse http_like(int status, std::string_view content_type, std::string body) {
  shell::SchemeResponse response;
  response.status = status;
  response.headers = {
      {"Content-Type", std::string(content_type)},
      {"Cache-Control", "no-store"},
      {"X-Content-Type-Options", "nosniff"},
      {"Content-Security-Policy",
       "default-src 'self' 'unsafe-inline' 'unsafe-eval' data: blob:; connect-src 'self'; form-action 'none'; "
       "frame-ancestors " +
           frame_ancestors()},
  };
  response.body = std::move(body);
  return response;
}

// The canonical form of a folder that may be a preview root, or the refusal
// text: it must exist, be a folder, and be neither the file-system root nor
// the home folder nor a folder that holds the home folder.
tl::expected<fs::path, std::string> checked_root(const fs::path& root) {
  std::optional<fs::path> folder = canonical_or_none(root);
  if (!folder) return tl::unexpected<std::string>("Cannot preview a folder that does not exist");
  bool refused = !is_folder(*folder) || folder->parent_path() == *folder;
  if (auto home = util::env_var("HOME"); home && !refused) {
    // A folder that holds the home folder would serve all of it.
    if (std::optional<fs::path> home_folder = canonical_or_none(*home)) {
      refused = util::starts_with_components(*home_folder, *folder);
    }
  }
  if (refused) return tl::unexpected<std::string>("Preview a project folder, not the filesystem root or home folder");
  return *folder;
}

}  // namespace

PreviewState::PreviewState(fs::path root) : token_(simple_uuid()), root_(std::move(root)) {}

fs::path PreviewState::root() const {
  std::lock_guard lock(mutex_);
  return root_;
}

void PreviewState::set_root(fs::path root) {
  std::lock_guard lock(mutex_);
  root_ = std::move(root);
}

std::optional<std::string> safe_relative(std::string_view encoded) {
  if (encoded.empty() || encoded.find('\\') != std::string_view::npos) return std::nullopt;
  std::string decoded = util::lossy_utf8(util::percent_decode(encoded));
  // No file name holds a NUL; the system would cut the path there and serve
  // another file than the one named.
  if (decoded.find('\0') != std::string::npos) return std::nullopt;
  if (!normal_components(decoded)) return std::nullopt;
  return decoded;
}

shell::SchemeResponse handle_request(const PreviewState& state, const shell::SchemeRequest& request) {
  std::string_view path = request.path.empty() ? std::string_view("/") : std::string_view(request.path);
  auto resource = resolve(state, path);
  if (!resource) return http_like(404, kHtml, not_found_page(shown_path(path), resource.error().message()));
  return http_like(200, resource->content_type, std::move(resource->body));
}

tl::expected<void, std::string> set_project_root(PreviewState& state, const fs::path& project) {
  auto root = checked_root(project);
  state.set_root(root ? *root : fs::path());
  if (!root) return tl::unexpected(std::move(root).error());
  return {};
}

std::shared_ptr<PreviewState> register_scheme(shell::AppBuilder& builder, const fs::path& first_project) {
  auto state = std::make_shared<PreviewState>();
  (void)set_project_root(*state, first_project);
  builder.register_uri_scheme(std::string(assets::kPreviewScheme), [state](const shell::SchemeRequest& request) {
    return handle_request(*state, request);
  });
  return state;
}

tl::expected<void, std::string> set_root_for_window(PreviewState& state, const fs::path& window_project,
                                                    const std::string& root) {
  auto folder = checked_root(root);
  if (!folder) return tl::unexpected(std::move(folder).error());
  std::optional<fs::path> project = canonical_or_none(window_project);
  if (!project || *project != *folder) {
    return tl::unexpected<std::string>("Preview only serves the project this window has open");
  }
  state.set_root(std::move(*folder));
  return {};
}

}  // namespace corvandel::preview
