/*
 * Keeps the saved remote connections and the receipts of requests sent to them in one SQLite
 * store. Each public operation on the store opens it anew through db. Saving, removing and
 * claiming run their checks and their write inside one transaction, so no other process can change
 * the data in between. A connection holds at most one receipt at a time, and an open receipt
 * blocks both a different request and the removal of the connection. A receipt goes away through
 * resolve_pending.
 */
#include "core/remote/hosts/hosts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <utility>

#include "core/agents/hermes_config/hermes_config.h"
#include "core/base/util/fd.h"
#include "core/base/util/json.h"
#include "core/base/util/json_read.h"
#include "core/base/util/paths.h"
#include "core/base/util/private_write.h"
#include "core/base/util/text.h"
#include "core/base/util/uuid.h"

namespace corvandel::remote {

namespace fs = std::filesystem;

// Opens a database file in a folder that must be a real directory. lstat does not follow a link,
// so a linked folder fails the directory test. The folder is then resolved, since links higher up
// in the path are allowed but the no-follow open below could refuse them.
Result<util::Database> private_db(const fs::path& folder, std::string_view file) {
  TRY(util::create_private_directories(folder));
  struct stat status {};
  if (::lstat(folder.c_str(), &status) != 0) return fail(Error::last_os());
  if (!S_ISDIR(status.st_mode)) return fail("Remote storage must be a real directory");
  const fs::path path = TRY(util::canonical(folder)) / fs::path(std::string(file));
  // Checked without a descriptor that could drop the locks of this
  // process's other connections; SQLite below refuses a link as well.
  TRY(util::prepare_private_file(path, "Remote storage must be a private regular file"));
  util::SqliteOpenOptions options;
  // SQLite does not create the file itself, so the file opened is the one prepared and checked
  // just above.
  options.create = false;
  options.no_follow = true;
  // Lets a second process wait for a lock held briefly by another instead of failing at once.
  options.busy_timeout = std::chrono::seconds(5);
  util::Database db = TRY(util::Database::open(path, options));
  // A commit reaches the disk before it returns, so a claimed receipt survives a power loss that
  // follows the sending of its request.
  TRY(db.exec("PRAGMA synchronous=FULL;"));
  return db;
}

}  // namespace corvandel::remote

namespace corvandel::remote::hosts {

namespace {

// Run at each open, hence IF NOT EXISTS. The tables have no foreign key between them; remove_in
// looks for receipts itself.
constexpr std::string_view kSchema =
    "CREATE TABLE IF NOT EXISTS hosts (id TEXT PRIMARY KEY, body TEXT NOT NULL); "
    "CREATE TABLE IF NOT EXISTS pending_requests (id TEXT PRIMARY KEY, host_id TEXT NOT NULL, action TEXT NOT "
    "NULL, digest TEXT NOT NULL)";
constexpr std::size_t kMaxLabelBytes = 120;
constexpr std::size_t kMaxSshHostBytes = 256;
constexpr std::size_t kMaxPathBytes = 4096;
constexpr std::string_view kBadHostCharacters =
    "SSH host may only contain letters, digits, '@', '.', '-', '_', ':' and brackets";

// White space is trimmed only to test for an empty label. The limit counts bytes, so 60 two-byte
// letters fill it.
Result<void> check_label(const std::string& label) {
  if (util::trim_unicode(label).empty() || label.size() > kMaxLabelBytes || util::has_control_character(label)) {
    return fail("Use a host label of 1–120 bytes");
  }
  return {};
}

// The lane checks the trimmed host, but the host is stored and handed to
// ssh untrimmed: white space around it would reach ssh as part of the
// destination, so it is refused like any other character ssh must not see.
Result<void> check_ssh_lane(const RemoteHost& host) {
  TRY(hermes_config::SshLane::from_input(host.ssh_host, std::nullopt, host.binary).validate());
  if (util::trim_unicode(host.ssh_host).size() != host.ssh_host.size()) return fail(std::string(kBadHostCharacters));
  return {};
}

// The bare name "corvandel" is left for the far shell to look up; any other relative name is
// refused.
Result<void> check_binary(const std::string& binary) {
  if (binary != "corvandel" && !binary.starts_with('/')) {
    return fail("Remote executable must be corvandel or an absolute path");
  }
  if (binary.size() > kMaxPathBytes || util::has_control_character(binary)) {
    return fail("Invalid remote executable path");
  }
  return {};
}

// The checks run on the text with invalid UTF-8 replaced, so the length limit applies to that form
// and not to the raw bytes.
Result<void> check_workspace(const std::string& workspace) {
  const std::string text = util::lossy_utf8(workspace);
  if (!text.starts_with('/') || text.size() > kMaxPathBytes || util::has_control_character(text)) {
    return fail("Remote project must be an absolute path without control characters");
  }
  return {};
}

// The array form has no keys, so the order is fixed: id, label, SSH host, binary, workspace.
Result<RemoteHost> read_host_array(const nlohmann::json& value) {
  if (value.size() != 5) return fail(util::json_invalid_value(value, "an array of 5 elements"));
  RemoteHost host;
  host.id = TRY(util::json_detail::read_string(value[0]));
  host.label = TRY(util::json_detail::read_string(value[1]));
  host.ssh_host = TRY(util::json_detail::read_string(value[2]));
  host.binary = TRY(util::json_detail::read_string(value[3]));
  host.workspace = TRY(util::json_detail::read_string(value[4]));
  return host;
}

Result<RemoteHost> parse_body(const std::string& body) { return read_host(TRY(util::parse_strict(body))); }

// The stored body of a connection, none when it has no row.
Result<std::optional<std::string>> body_of(util::Database& db, std::string_view id) {
  util::Statement select = TRY(db.prepare("SELECT body FROM hosts WHERE id=?1"));
  TRY(select.bind_text(1, id));
  if (TRY(select.step()) == util::StepResult::Done) return std::optional<std::string>();
  return std::optional<std::string>(TRY(util::text_column(select, 0)));
}

// The statement must yield one row, as count(*) does even on an empty table, so the step result
// needs no test. It may use ?1 only when an id is passed.
Result<std::int64_t> count(util::Database& db, std::string_view sql, std::optional<std::string_view> id) {
  util::Statement select = TRY(db.prepare(sql));
  if (id) TRY(select.bind_text(1, *id));
  TRY(select.step());
  return util::integer_column(select, 0);
}

// A saved connection may change its label but not its endpoint, because its receipts describe what
// was sent to that endpoint.
Result<void> save_in(util::Database& db, const RemoteHost& host) {
  const std::optional<std::string> saved = TRY(body_of(db, host.id));
  if (saved && !same_endpoint(TRY(parse_body(*saved)), host)) {
    return fail("A saved connection’s endpoint cannot change; its request receipts belong to that SSH host and project");
  }
  util::Statement others = TRY(db.prepare("SELECT body FROM hosts WHERE id<>?1"));
  TRY(others.bind_text(1, host.id));
  // Each other row is parsed and compared here because workspaces match by path components, which
  // the SQL cannot express. A stored body that cannot be parsed fails the save.
  while (TRY(others.step()) == util::StepResult::Row) {
    if (same_endpoint(TRY(parse_body(TRY(util::text_column(others, 0)))), host)) {
      return fail("This SSH project connection is already saved; use its existing identity and receipts");
    }
  }
  // The limit applies only to a new connection: with 32 saved, one of them can still be
  // relabelled, while a 33rd is refused.
  if (!saved && TRY(count(db, "SELECT count(*) FROM hosts", std::nullopt)) >= static_cast<std::int64_t>(kMaxHosts)) {
    return fail("At most 32 remote project connections can be saved");
  }
  util::Statement upsert = TRY(
      db.prepare("INSERT INTO hosts(id,body) VALUES(?1,?2) ON CONFLICT(id) DO UPDATE SET body=excluded.body"));
  TRY(upsert.bind_text(1, host.id));
  TRY(upsert.bind_text(2, host_to_json(host).dump()));
  return upsert.run();
}

// The receipt count and the delete share the caller's transaction, so no claim can slip in
// between. Removing an id that has no row succeeds.
Result<void> remove_in(util::Database& db, std::string_view id) {
  if (TRY(count(db, "SELECT count(*) FROM pending_requests WHERE host_id=?1", id)) != 0) {
    return fail("Resolve this connection’s unconfirmed requests before removing it");
  }
  util::Statement remove = TRY(db.prepare("DELETE FROM hosts WHERE id=?1"));
  TRY(remove.bind_text(1, id));
  return remove.run();
}

// Whether the very same request was claimed before; fails when its
// identity is recorded for anything else.
Result<bool> claimed_before(util::Database& db, const RemoteHost& host, const control::RemoteRequest& request,
                            const std::string& digest) {
  // The request id is the primary key, so there is at most one row to compare.
  util::Statement select = TRY(db.prepare("SELECT host_id,digest FROM pending_requests WHERE id=?1"));
  TRY(select.bind_text(1, request.id));
  if (TRY(select.step()) == util::StepResult::Done) return false;
  if (TRY(util::text_column(select, 0)) == host.id && TRY(util::text_column(select, 1)) == digest) return true;
  return fail("Pending request identity belongs to a different remote action");
}

Result<void> claim_in(util::Database& db, const RemoteHost& host, const control::RemoteRequest& request) {
  Result<std::optional<std::string>> saved = body_of(db, host.id);
  if (!saved || !*saved) return fail("Remote connection was removed");
  // The caller's copy of the connection may be out of date; a receipt is written only if the
  // stored endpoint still matches it.
  if (!same_endpoint(TRY(parse_body(**saved)), host)) return fail("Remote connection changed before dispatch");
  const std::string digest = TRY(request.digest());
  // Must come before the count below: a repeat of the same request finds its own receipt there and
  // would be refused. Here it passes, and the existing receipt is kept.
  if (TRY(claimed_before(db, host, request, digest))) return {};
  // With this test inside the write transaction, two processes cannot both claim a first receipt
  // for one connection.
  if (TRY(count(db, "SELECT count(*) FROM pending_requests WHERE host_id=?1", host.id)) != 0) {
    return fail("Check or explicitly resolve this connection’s unconfirmed request before issuing another action");
  }
  util::Statement insert =
      TRY(db.prepare("INSERT INTO pending_requests(id,host_id,action,digest) VALUES(?1,?2,?3,?4)"));
  TRY(insert.bind_text(1, request.id));
  TRY(insert.bind_text(2, host.id));
  TRY(insert.bind_text(3, control::operation_kind(request.operation)));
  TRY(insert.bind_text(4, digest));
  return insert.run();
}

// Opens the store and runs `body` on it inside one BEGIN IMMEDIATE
// transaction, rolled back on any failure.
template <class Body>
Result<void> in_transaction(Body body) {
  // BEGIN IMMEDIATE takes the write lock at the start, so what the body reads stays true until the
  // commit. A failing body returns before the commit. The transaction is declared after the store
  // and so is destroyed first, while the connection is still open.
  util::Database store = TRY(db());
  util::Transaction transaction = TRY(util::Transaction::begin(store));
  TRY(body(store));
  return transaction.commit();
}

}  // namespace

// Checks the contents of the fields; read_host checks only their shape, so a host read from JSON
// has to pass here before it is used.
Result<void> RemoteHost::validate() const {
  if (!util::Uuid::parse_any_form(id)) return fail("Invalid remote host identity");
  TRY(check_label(label));
  TRY(check_ssh_lane(*this));
  if (ssh_host.size() > kMaxSshHostBytes) return fail("SSH host is too long");
  TRY(check_binary(binary));
  return check_workspace(workspace);
}

// Accepts an object with exactly these keys, or the array form. An unknown key is an error.
Result<RemoteHost> read_host(const nlohmann::json& value) {
  if (value.is_array()) return read_host_array(value);
  auto r = TRY(util::ObjectReader::open(value, "struct RemoteHost"));
  RemoteHost host;
  host.id = TRY(r.required<std::string>("id"));
  host.label = TRY(r.required<std::string>("label"));
  host.ssh_host = TRY(r.required<std::string>("sshHost"));
  host.binary = TRY(r.required<std::string>("binary"));
  host.workspace = TRY(r.required<std::string>("workspace"));
  TRY(r.finish_deny_unknown());
  return host;
}

// The result is both the outside form and the stored body, so its keys must stay the ones
// read_host requires. The ordered type keeps them in the order written here.
nlohmann::ordered_json host_to_json(const RemoteHost& host) {
  nlohmann::ordered_json out;
  out["id"] = host.id;
  out["label"] = host.label;
  out["sshHost"] = host.ssh_host;
  out["binary"] = host.binary;
  out["workspace"] = host.workspace;
  return out;
}

bool same_remote_path(std::string_view a, std::string_view b) {
  return util::same_components(fs::path(std::string(a)), fs::path(std::string(b)));
}

// The id and label are left out on purpose of the comparison: save_in uses it to allow a new label
// for the same endpoint and to find that endpoint under another id.
bool same_endpoint(const RemoteHost& a, const RemoteHost& b) {
  return a.ssh_host == b.ssh_host && a.binary == b.binary && same_remote_path(a.workspace, b.workspace);
}

nlohmann::ordered_json pending_to_json(const PendingRequest& pending) {
  nlohmann::ordered_json out;
  out["hostId"] = pending.host_id;
  out["requestId"] = pending.request_id;
  out["action"] = pending.action;
  return out;
}

Result<util::Database> db() {
  // CORVANDEL_HOME takes the place of the .corvandel folder in the home directory.
  const fs::path home = util::env_path("CORVANDEL_HOME", util::home_dir() / ".corvandel");
  const fs::path file = home / fs::path(std::string(kStoreFile));
  // A damaged file is set aside and a new one started.
  auto opened = util::open_setting_aside(file, [&]() -> Result<util::Database> {
    // Opening and creating the tables belong together in this callback, so that a new file started
    // after a damaged one has its tables too.
    util::Database store = TRY(private_db(home, kStoreFile));
    TRY(store.exec(kSchema));
    return store;
  });
  if (!opened) return fail(util::store_unavailable("Remote connections", file, opened.error()));
  return opened;
}

// One body that cannot be parsed fails the whole list; it is not left out silently.
Result<std::vector<RemoteHost>> list_hosts() {
  util::Database store = TRY(db());
  util::Statement select = TRY(store.prepare("SELECT body FROM hosts ORDER BY id"));
  std::vector<RemoteHost> hosts;
  while (TRY(select.step()) == util::StepResult::Row) {
    hosts.push_back(TRY(parse_body(TRY(util::text_column(select, 0)))));
  }
  return hosts;
}

Result<void> save_host(const RemoteHost& host) {
  // Done before the store is opened, so an invalid host causes no write.
  TRY(host.validate());
  return in_transaction([&](util::Database& store) { return save_in(store, host); });
}

Result<void> remove_host(std::string_view id) {
  TRY(util::Uuid::parse_any_form(id));
  return in_transaction([&](util::Database& store) { return remove_in(store, id); });
}

// Does not validate the host or the request itself; remote::request does that before it calls
// here.
Result<void> claim_pending(const RemoteHost& host, const control::RemoteRequest& request) {
  return in_transaction([&](util::Database& store) { return claim_in(store, host, request); });
}

// Both ids must match, so a request id paired with the wrong connection deletes nothing. A receipt
// already gone is no error, which makes a repeated call harmless. A single DELETE is atomic in
// SQLite, so no explicit transaction is needed.
Result<void> resolve_pending(std::string_view host_id, std::string_view request_id) {
  TRY(util::Uuid::parse_any_form(host_id));
  TRY(util::Uuid::parse_any_form(request_id));
  util::Database store = TRY(db());
  util::Statement remove = TRY(store.prepare("DELETE FROM pending_requests WHERE host_id=?1 AND id=?2"));
  TRY(remove.bind_text(1, host_id));
  TRY(remove.bind_text(2, request_id));
  return remove.run();
}

Result<std::vector<PendingRequest>> pending_requests() {
  util::Database store = TRY(db());
  // The text primary key leaves the rowid separate, so this order is the order in which the
  // receipts were claimed.
  util::Statement select = TRY(store.prepare("SELECT host_id,id,action FROM pending_requests ORDER BY rowid"));
  std::vector<PendingRequest> pending;
  while (TRY(select.step()) == util::StepResult::Row) {
    std::string host_id = TRY(util::text_column(select, 0));
    std::string id = TRY(util::text_column(select, 1));
    std::string action = TRY(util::text_column(select, 2));
    pending.push_back(PendingRequest{std::move(host_id), std::move(id), std::move(action)});
  }
  return pending;
}

}  // namespace corvandel::remote::hosts
