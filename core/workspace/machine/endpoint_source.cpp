// The git.* and github.* methods. Every mutation of a repository goes
// through the repository handle, which holds the repository's mutation
// lock and checks the reviewed revision under it.
//
// The github.* methods other than github.open_url (listings, the
// connection, pull requests and drafts) join when the GitHub client
// lands; until then they are unknown methods of the family.
#include <utility>

#include "core/base/source_control/source_control.h"
#include "core/base/util/text.h"
#include "core/workspace/machine/endpoint.h"
#include "core/workspace/machine/endpoint_params.h"

namespace corvandel::machine::endpoint {
namespace {

namespace fs = std::filesystem;
using params::nothing_or;
using params::record_of;
using params::outermost;
using params::refuse;
using source_control::Repository;

}  // namespace

Answer Endpoint::source(const Request& request) {
  if (request.method == "github.open_url") {
    auto url = params::text(request.parameters(), "url");
    if (!url) return refuse(std::move(url).error());
    return nothing_or(host_->open_url(*url));
  }
  auto checked = checked_root(*host_, request);
  if (!checked) return refuse(std::move(checked).error());
  if (request.method.starts_with("git.")) return git(request, *checked);
  return refuse("unknown method " + util::debug_quoted(request.method));
}

Answer Endpoint::git(const Request& request, const fs::path& root) {
  const std::string& method = request.method;
  const nlohmann::json& p = request.parameters();
  if (method == "git.status") {
    return record_of(source_control::status(root));
  }
  if (method == "git.initialize") return nothing_or(source_control::initialize(root));
  const auto open = [&root]() -> Outcome<Repository> {
    auto repository = Repository::open(root);
    if (!repository) return outermost(repository.error());
    return std::move(*repository);
  };
  if (method == "git.diff") {
    auto side = params::enumeration(p, "side", source_control::read_diff_side);
    if (!side) return refuse(std::move(side).error());
    auto path = params::text(p, "path");
    if (!path) return refuse(std::move(path).error());
    auto repository = open();
    if (!repository) return refuse(std::move(repository).error());
    return record_of(repository->diff(*path, *side));
  }
  if (method == "git.stage") {
    auto path = params::text(p, "path");
    if (!path) return refuse(std::move(path).error());
    auto repository = open();
    if (!repository) return refuse(std::move(repository).error());
    return nothing_or(repository->stage(*path, params::flag(p, "staged")));
  }
  if (method == "git.commit") {
    auto message = params::text(p, "message");
    if (!message) return refuse(std::move(message).error());
    auto expected = params::text(p, "expected_revision");
    if (!expected) return refuse(std::move(expected).error());
    auto repository = open();
    if (!repository) return refuse(std::move(repository).error());
    auto commit = repository->commit(*message, *expected);
    if (!commit) return outermost(commit.error());
    return nlohmann::ordered_json{{"commit", *commit}};
  }
  if (method == "git.branch") {
    auto name = params::text(p, "name");
    if (!name) return refuse(std::move(name).error());
    auto repository = open();
    if (!repository) return refuse(std::move(repository).error());
    return nothing_or(repository->branch(*name, params::flag(p, "create")));
  }
  if (method == "git.network") {
    auto operation = params::enumeration(p, "operation", source_control::read_network_operation);
    if (!operation) return refuse(std::move(operation).error());
    auto remote = params::text(p, "remote");
    if (!remote) return refuse(std::move(remote).error());
    auto expected = params::text(p, "expected_revision");
    if (!expected) return refuse(std::move(expected).error());
    auto repository = open();
    if (!repository) return refuse(std::move(repository).error());
    auto output = repository->network(*operation, *remote, *expected);
    if (!output) return outermost(output.error());
    return nlohmann::ordered_json{{"output", *output}};
  }
  return refuse("unknown method " + util::debug_quoted(method));
}

}  // namespace corvandel::machine::endpoint
