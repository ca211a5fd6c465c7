// The git.* and github.* methods. Every mutation of a repository goes
// through the repository handle, which holds the repository's mutation
// lock and checks the reviewed revision under it.
#include <utility>

#include "core/base/source_control/source_control.h"
#include "core/base/util/text.h"
#include "core/workspace/github/github.h"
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

// Routes by method name: one method that needs no project, then the git and GitHub groups, which
// share a single folder check.
Answer Endpoint::source(const Request& request) {
  // Handled ahead of the folder check, so a link can be opened by a request that has no
  // projectRoot.
  if (request.method == "github.open_url") {
    auto url = params::text(request.parameters(), "url");
    if (!url) return refuse(std::move(url).error());
    return nothing_or(host_->open_url(*url));
  }
  auto checked = checked_root(*host_, request);
  if (!checked) return refuse(std::move(checked).error());
  // The dot in the prefix matters: "github.list" also starts with "git" but not with "git.". Every
  // other name goes to github, which refuses those it does not know.
  if (request.method.starts_with("git.")) return git(request, *checked);
  return github(request, *checked);
}

// Each branch follows the same order: read the parameters, build a client for the named remote,
// make one call, convert the result. A request with a missing parameter therefore fails before a
// client is built.
Answer Endpoint::github(const Request& request, const fs::path& root) {
  const std::string& method = request.method;
  const nlohmann::json& p = request.parameters();
  // Each method reads its own parameters first; the client is built after.
  const auto client = [&root](const std::string& remote) -> Outcome<github::GithubClient> {
    // Runs anew for each request, so no client is kept between calls. Failure is already cut to
    // its outermost message here, which is why the callers pass it on with refuse.
    auto built = github::GithubClient::for_project(root, remote);
    if (!built) return outermost(built.error());
    return std::move(*built);
  };
  if (method == "github.list") {
    // An absent kind and an unreadable one give different messages, unlike the plain text
    // parameters, where a wrong type also reads as "is required".
    auto kind = params::enumeration(p, "kind", github::read_github_list);
    if (!kind) return refuse(std::move(kind).error());
    auto remote = params::text(p, "remote");
    if (!remote) return refuse(std::move(remote).error());
    auto repository = client(*remote);
    if (!repository) return refuse(std::move(repository).error());
    auto listed = repository->list(*kind);
    if (!listed) return outermost(listed.error());
    return nlohmann::ordered_json(*listed);
  }
  if (method == "github.connection") {
    auto remote = params::text(p, "remote");
    if (!remote) return refuse(std::move(remote).error());
    auto repository = client(*remote);
    if (!repository) return refuse(std::move(repository).error());
    auto connection = repository->connection();
    if (!connection) return outermost(connection.error());
    nlohmann::ordered_json out;
    to_json(out, *connection);
    return out;
  }
  if (method == "github.pull_request") {
    // A negative number or a string such as "12" is answered with "params.number is required", the
    // same as an absent one.
    auto number = params::whole_number(p, "number");
    if (!number) return refuse(std::move(number).error());
    auto remote = params::text(p, "remote");
    if (!remote) return refuse(std::move(remote).error());
    auto repository = client(*remote);
    if (!repository) return refuse(std::move(repository).error());
    auto details = repository->pull_request(*number);
    if (!details) return outermost(details.error());
    return nlohmann::ordered_json(*details);
  }
  if (method == "github.create_draft") {
    std::string fields[5];
    // The order of the names fixes two things: which missing field is reported first, and the
    // index each value has in fields. With only remote and title given, the loop stops at n = 2
    // with "params.body is required".
    const char* const names[5] = {"remote", "title", "body", "base", "expected_revision"};
    for (int n = 0; n < 5; ++n) {
      auto field = params::text(p, names[n]);
      if (!field) return refuse(std::move(field).error());
      fields[n] = std::move(*field);
    }
    auto repository = client(fields[0]);
    if (!repository) return refuse(std::move(repository).error());
    // All four arguments are strings, so the compiler would not notice a swap: 1 is the title, 2
    // the body, 3 the base and 4 the expected revision. Index 0, the remote, went into the client.
    auto url = repository->create_draft(fields[1], fields[2], fields[3], fields[4]);
    if (!url) return outermost(url.error());
    return nlohmann::ordered_json{{"url", *url}};
  }
  return refuse("unknown method " + util::debug_quoted(request.method));
}

// Status, initialize and line_changes work from the folder alone. The other methods open a
// Repository, and do so only after their parameters have been read.
Answer Endpoint::git(const Request& request, const fs::path& root) {
  const std::string& method = request.method;
  const nlohmann::json& p = request.parameters();
  if (method == "git.status") {
    return record_of(source_control::status(root));
  }
  // Takes the folder and not a Repository, so it does not depend on open succeeding.
  if (method == "git.initialize") return nothing_or(source_control::initialize(root));
  const auto open = [&root]() -> Outcome<Repository> {
    // The handle belongs to the one request and is released when its branch returns.
    auto repository = Repository::open(root);
    if (!repository) return outermost(repository.error());
    return std::move(*repository);
  };
  if (method == "git.diff") {
    // Side is read before path, so it is the one reported when both are missing, although diff
    // takes them the other way round.
    auto side = params::enumeration(p, "side", source_control::read_diff_side);
    if (!side) return refuse(std::move(side).error());
    auto path = params::text(p, "path");
    if (!path) return refuse(std::move(path).error());
    auto repository = open();
    if (!repository) return refuse(std::move(repository).error());
    return record_of(repository->diff(*path, *side));
  }
  if (method == "git.line_changes") return record_of(source_control::line_changes(root));
  if (method == "git.stage") {
    auto path = params::text(p, "path");
    if (!path) return refuse(std::move(path).error());
    auto repository = open();
    if (!repository) return refuse(std::move(repository).error());
    // An absent staged is passed as false, as is the string "true"; the client has to send the
    // JSON value true.
    return nothing_or(repository->stage(*path, params::flag(p, "staged")));
  }
  if (method == "git.commit") {
    auto message = params::text(p, "message");
    if (!message) return refuse(std::move(message).error());
    // The revision is required, so a client cannot commit without stating which one it expects. An
    // empty string passes this check and goes on to commit as it is.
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
    // Without create set to true, the call is made with false.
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
    // Operation, remote and expected revision have all been read by now, so an incomplete request
    // never reaches the network call.
    auto output = repository->network(*operation, *remote, *expected);
    if (!output) return outermost(output.error());
    return nlohmann::ordered_json{{"output", *output}};
  }
  // Reached only after the folder was accepted, so an unknown git method with a bad projectRoot
  // reports the root instead.
  return refuse("unknown method " + util::debug_quoted(method));
}

}  // namespace corvandel::machine::endpoint
