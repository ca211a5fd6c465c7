// The files.* methods: documents, listings, entry operations and search
// in the project folder the host checked.
#include <utility>

#include "core/base/util/text.h"
#include "core/workspace/machine/endpoint.h"
#include "core/workspace/machine/endpoint_params.h"
#include "core/workspace/workspace_files/operations.h"
#include "core/workspace/workspace_files/workspace_files.h"

namespace corvandel::machine::endpoint {
namespace {

namespace fs = std::filesystem;
namespace ops = workspace_files::operations;
using params::nothing_or;
using params::record_of;
using params::outermost;
using params::refuse;

}  // namespace

// The checked project folder, or the sentence that refuses the request.
Outcome<fs::path> checked_root(Host& host, const Request& request) {
  // An empty string counts as absent, so this check never hands the host an empty root to resolve.
  if (!request.project_root || request.project_root->empty()) return refuse("projectRoot is required");
  auto root = host.check_root(*request.project_root);
  if (!root) return outermost(root.error());
  return std::move(*root);
}

// The folder is checked before the method name or any parameter, so a request wrong in several
// ways reports its projectRoot first.
Answer Endpoint::files(const Request& request) {
  auto checked = checked_root(*host_, request);
  if (!checked) return refuse(std::move(checked).error());
  const fs::path& root = *checked;
  const std::string& method = request.method;
  const nlohmann::json& p = request.parameters();

  if (method == "files.search") {
    // The search reads its own parameters from the whole object. The table is a member of the
    // endpoint, so it is shared by every files.search call.
    auto found = searches_.search(root, p);
    return record_of(found);
  }
  // Every other method names a path first.
  const bool known = method == "files.list" || method == "files.read" || method == "files.save" ||
                     method == "files.state" || method == "files.trash" || method == "files.rename" ||
                     method == "files.reveal" || method == "files.create_folder";
  // Refusing here keeps a misspelt method from being answered with "params.path is required". It
  // also lets the end of the function assume files.rename: a name added to the list above without
  // its own branch would run as a rename.
  if (!known) return refuse("unknown method " + util::debug_quoted(method));
  // An expected_content that is not a string reads as none and does not refuse the save. With {}
  // the client hears "params.path is required", with {"path":"a.txt"} "params.content is
  // required", while an empty content string is accepted.
  if (method == "files.save") {
    // expected_content is read before path, path before content.
    std::optional<std::string> expected = params::optional_text(p, "expected_content");
    auto path = params::text(p, "path");
    if (!path) return refuse(std::move(path).error());
    auto content = params::text(p, "content");
    if (!content) return refuse(std::move(content).error());
    return record_of(workspace_files::save_document(root, *path, *content, expected));
  }
  auto path = params::text(p, "path");
  if (!path) return refuse(std::move(path).error());
  if (method == "files.list") {
    return record_of(workspace_files::list_directory(root, *path, params::flag(p, "show_hidden")));
  }
  if (method == "files.read") return record_of(workspace_files::read_document(root, *path));
  if (method == "files.state") return record_of(ops::inspect(root, *path));
  if (method == "files.create_folder") return record_of(ops::create_folder(root, *path));
  if (method == "files.reveal") {
    // The host's reveal takes no root, so the path is resolved against the project folder first.
    auto absolute = workspace_files::resolve_path(root, *path);
    if (!absolute) return outermost(absolute.error());
    return nothing_or(host_->reveal(*absolute));
  }
  if (method == "files.trash") {
    auto revision = params::text(p, "revision");
    if (!revision) return refuse(std::move(revision).error());
    return nothing_or(ops::move_to_trash(root, *path, *revision));
  }
  // files.rename
  auto destination = params::text(p, "destination");
  // Destination is reported before revision when both are missing.
  if (!destination) return refuse(std::move(destination).error());
  auto revision = params::text(p, "revision");
  if (!revision) return refuse(std::move(revision).error());
  return record_of(ops::rename(root, *path, *destination, *revision));
}

}  // namespace corvandel::machine::endpoint
