// The claimed turn: the conversation's worktree (made on first use, checked
// again on every later turn), the prompt, the launch gate, the agent's
// turn loop and the changes it left.
#include <sys/stat.h>

#include <cerrno>
#include <future>
#include <system_error>

#include "core/agents/adapters/install.h"
#include "core/agents/runner/runner.h"
#include "core/base/util/paths.h"
#include "core/base/util/text.h"
#include "core/conversations/acp/acp_transport.h"
#include "core/conversations/codex/codex.h"
#include "core/conversations/worker/worker_internal.h"
#include "core/work/conversations/conversations.h"
#include "core/work/workflows/workflows.h"

namespace corvandel::conversations::worker {

namespace {

namespace fs = std::filesystem;
namespace runner = automations::runner;
using model::AgentInstall;
using model::AgentName;
using Clock = std::chrono::steady_clock;

// The conversation id follows, giving each conversation a branch of its own. `git worktree add -b`
// refuses a branch that already exists.
constexpr const char* kBranchPrefix = "corvandel/conversation/";
// Equal to the default `turn_limit` of the Codex loop, 30 minutes, which is also the figure in
// `kTimedOutMessage`; change them together.
constexpr auto kAcpTurnLimit = 1800s;

// The flag reads true once the turn is cancelled, not while the lease is held.
bool cancelled_now(const std::atomic<bool>& lease) { return lease.load(std::memory_order_acquire); }

// Gives standard output as git wrote it, final line end included, so a caller that needs one bare
// value must trim it.
Result<std::string> git_text(const fs::path& folder, const std::vector<std::string>& args,
                             const std::atomic<bool>& lease) {
  runner::Captured captured = TRY(runner::git(folder, args, lease));
  return captured.out;
}

Result<void> require_repository_root(const fs::path& workspace, const std::atomic<bool>& lease) {
  const std::string out = TRY(git_text(workspace, {"rev-parse", "--show-toplevel"}, lease));
  const std::string top(util::trim(util::lossy_utf8(out)));
  // `workspace` must already be canonical, as run_turn makes it, or equal folders would compare as
  // different. For a workspace of /p/sub inside the repository /p, git answers /p and the turn is
  // refused.
  if (TRY(util::canonical(top)) != workspace) return fail("Choose a repository root for conversation mode");
  return {};
}

Result<std::string> base_commit(const fs::path& workspace, const std::atomic<bool>& lease) {
  // `^{commit}` resolves HEAD to a commit hash, and `--verify` makes git fail when there is none,
  // as in a repository without commits. With the hash in hand, a HEAD that moves later doesn't
  // change what the worktree starts from.
  const std::string out = TRY(git_text(workspace, {"rev-parse", "--verify", "HEAD^{commit}"}, lease));
  if (!util::is_valid_utf8(out)) return fail(Error::io(IoKind::InvalidData, "stream did not contain valid UTF-8"));
  return std::string(util::trim(out));
}

// The folder that holds every conversation's worktree: private, real, and
// where the store says it is.
Result<void> prepare_worktrees_folder(const fs::path& parent) {
  TRY(util::create_private_directories(parent));
  struct stat st;
  // lstat looks at the entry itself; stat would follow a symbolic link and the next check could
  // never see one.
  if (::lstat(parent.c_str(), &st) != 0) return fail(Error::last_os());
  if (S_ISLNK(st.st_mode)) return fail("Conversation storage was replaced");
  // Catches a link higher up in the path, which lstat on the last component passes over. It also
  // means `parent` has to arrive in canonical form.
  if (TRY(util::canonical(parent)) != parent) return fail("Conversation storage was replaced");
  return {};
}

// Only ENOENT counts as absent. A dangling symbolic link, or a path that can't be examined for
// another reason, is treated as taken, so git is never pointed at a doubtful place.
Result<void> require_absent(const fs::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return {};
  return fail("Conversation worktree already exists; no files were overwritten");
}

// The repository check and the base commit only read the repository, so
// the second runs beside the first; the first's failure still comes first.
Result<std::string> checked_base_commit(const fs::path& workspace, const std::atomic<bool>& lease) {
  std::future<Result<std::string>> base;
  try {
    // The lambda holds references to this function's parameters. That holds up because a future
    // from std::async waits for its thread in its destructor, so the thread can't outlive this
    // call.
    base = std::async(std::launch::async, [&] { return base_commit(workspace, lease); });
  } catch (const std::system_error&) {
    // No thread could be started: the same two steps run one after the other, with the same order
    // of failures.
    TRY(require_repository_root(workspace, lease));
    return base_commit(workspace, lease);
  }
  auto root = require_repository_root(workspace, lease);
  // Both results are collected before either is judged; the root's error is then returned ahead of
  // the commit's.
  Result<std::string> commit = base.get();
  TRY(std::move(root));
  return commit;
}

// Everything up to the record is a check or the making of the parent folder, so a failure there
// leaves `worktree` unset and a later turn can try again from the start. Once the record is
// written, later turns take the retained path in ready_worktree instead, even if git failed.
Result<void> prepare_worktree(Conversation& conversation, const fs::path& store_directory, const fs::path& workspace,
                              TurnContext& context, const std::atomic<bool>& lease) {
  const std::string base = TRY(checked_base_commit(workspace, lease));
  const fs::path path = TRY(worktree_path(store_directory, conversation.id));
  if (!path.has_parent_path()) return fail("Missing worktree parent");
  TRY(prepare_worktrees_folder(path.parent_path()));
  TRY(require_absent(path));
  const std::string branch = kBranchPrefix + conversation.id;
  // Recorded before git runs, so that a worktree half made is still found.
  conversation.worktree = path.string();
  conversation.branch = branch;
  conversation.base_head = base;
  TRY(record_conversation(context.store, conversation));
  if (!util::is_valid_utf8(path.native())) return fail("Invalid worktree path");
  // Names the recorded commit instead of HEAD, so the new branch starts exactly at `base_head`.
  TRY(runner::git_change(workspace, {"worktree", "add", "-b", branch, path.native(), base}, lease));
  return {};
}

Result<void> ready_worktree(Conversation& conversation, const fs::path& store_directory, const fs::path& workspace,
                            TurnContext& context, const std::atomic<bool>& lease) {
  // A recorded worktree is checked and reused, never made again.
  if (conversation.worktree) {
    TRY(retained_worktree(store_directory, conversation));
    return {};
  }
  // A fresh worktree would start from HEAD without whatever the thread had changed, so the turn
  // fails instead of continuing on other files.
  if (conversation.thread_id) return fail("A confirmed thread lost its worktree");
  return prepare_worktree(conversation, store_directory, workspace, context, lease);
}

// Project skills point into the worktree, which holds what is committed.
Result<void> repoint_skills(workflows::TaskRevision& revision, const fs::path& workspace, const fs::path& worktree) {
  for (catalog::SkillReference& skill : revision.config.skills) {
    const fs::path path(skill.path);
    if (!util::starts_with_components(path, workspace)) continue;
    // With workspace /p and worktree /w/id, the skill /p/skills/a.md becomes /w/id/skills/a.md.
    // Skills outside the workspace were skipped above and keep their path.
    const fs::path moved = worktree / path.lexically_relative(workspace);
    std::error_code ec;
    // A file that exists in the workspace but was never committed isn't in the worktree and ends
    // the turn here. With `ec` passed, a failing lookup also counts as absent instead of throwing.
    if (!fs::is_regular_file(moved, ec)) {
      return fail("Attached project skill is absent from committed HEAD; commit it before starting a conversation");
    }
    skill.path = moved.string();
    // The id is the path as well, so both move together.
    skill.id = moved.string();
  }
  return {};
}

Result<std::string> turn_prompt(const Conversation& conversation, const fs::path& workspace) {
  // Later turns send the bare request; only the first carries the full task prompt.
  if (conversation.turn != 1) return conversation.request;
  // A run built only to feed task_prompt; nothing here stores it. Its revision is a copy, so
  // repointing the skills leaves the paths in the conversation's own revision as they were.
  workflows::TaskRun run;
  run.id = conversation.id;
  run.session_id = conversation.id;
  run.revision = conversation.revision;
  run.request = conversation.request;
  run.status = workflows::RunStatus::Running;
  run.created_at = conversation.created_at;
  TRY(repoint_skills(run.revision, workspace, conversation.worktree.value_or("")));
  return workflows::task_prompt(run);
}

// The last look for a cancellation before an agent process starts, since preparing the worktree
// may have taken a while. The error still ends up as "cancelled" and not "failed", because
// record_failure asks the lease and the store again.
Result<void> launch_gate(TurnContext& context, const std::atomic<bool>& lease) {
  if (cancelled_now(lease) || TRY(conversation_cancelled(context.store, context.id, context.turn))) {
    return fail("Turn cancelled before Codex launch");
  }
  return {};
}

// `git status` of the worktree, or why it could not be read.
void inspect_changes(Conversation& conversation, const fs::path& store_directory, const std::atomic<bool>& lease) {
  // The lambda is called on the spot so that TRY returns into `status` and not out of the
  // function. A failed inspection thus becomes text in `changes` and doesn't fail a turn whose
  // agent has finished.
  auto status = [&]() -> Result<std::string> {
    const fs::path worktree = TRY(retained_worktree(store_directory, conversation));
    // Naming the untracked mode overrides the user's git configuration, which could hide new
    // files.
    return git_text(worktree, {"status", "--short", "--untracked-files=normal"}, lease);
  }();
  conversation.changes = status ? runner::scrub(*status) : "Change inspection unavailable: " + status.error().message();
}

// Finding Codex runs its `--version`, a process start of its own: it runs
// while the worktree is prepared, and its answer is read only at the
// launch, so that every earlier failure still comes first.
std::future<std::optional<AgentInstall>> find_codex_ahead() {
  auto find = [] { return adapters::install::detect_capped(AgentName::Codex, std::nullopt); };
  try {
    return std::async(std::launch::async, find);
  } catch (const std::system_error&) {
    // Without a thread the search is deferred: it runs inside `get()` at the launch, and not at
    // all if the turn fails earlier.
    return std::async(std::launch::deferred, find);
  }
}

Result<util::Command> codex_command(const Conversation& conversation, const std::optional<AgentInstall>& codex) {
  // The first place where a missing Codex is reported, after the worktree, prompt and gate have
  // passed.
  if (!codex) return fail("Codex is not installed");
  if (!conversation.worktree) return fail("Missing worktree");
  util::Command command = runner::child_command(codex->path.string(), *conversation.worktree);
  for (std::string_view arg : protocol::kCodexAppServerArgs) command.arg(std::string(arg));
  command.env_remove("CORVANDEL_AUTOMATION");
  return command;
}

Result<void> run_codex(Conversation& conversation, const std::string& prompt, const fs::path& store_directory,
                       TurnContext& context, const std::atomic<bool>& lease,
                       std::future<std::optional<AgentInstall>>& found) {
  // `get()` waits for the search to finish and may be called only once on this future.
  util::Command command = TRY(codex_command(conversation, found.get()));
  protocol::Protocol codex = TRY(protocol::Protocol::create(conversation, prompt));
  TRY(record_conversation(context.store, codex.conversation()));
  auto driven = drive(std::move(command), codex, lease, context);
  // Written even when the loop failed, so that what the protocol had gathered by then is kept. The
  // loop's error is still the one returned first, and the caller's conversation is brought up to
  // date before either return.
  auto written = record_conversation(context.store, codex.conversation());
  conversation = codex.conversation();
  if (!driven) return driven;
  if (!written) return written;
  // After a lease cancellation the worktree isn't inspected and `changes` stays as it was; the
  // record is written either way.
  if (!cancelled_now(lease)) inspect_changes(conversation, store_directory, lease);
  return record_conversation(context.store, conversation);
}

// What an ACP turn asks of the worker. A cancellation is the lease or,
// looked up at the store's poll interval, the store's flag, as the Codex
// loop sees it.
class StoreHooks : public transport::acp::TurnHooks {
 public:
  StoreHooks(TurnContext& context, const std::atomic<bool>& lease) : context_(context), lease_(lease) {}

  bool cancelled() override {
    // A cancellation found in the store sticks: from then on the answer is true without another
    // query.
    if (cancelled_now(lease_) || store_cancelled_) return true;
    const auto now = Clock::now();
    // Polls are counted from construction. With the 150 ms interval, calls at 50 and 100 ms answer
    // false without a query, and one at 160 ms asks the store.
    if (now - last_poll_ < LoopTimes{}.store_poll) return false;
    last_poll_ = now;
    // A failing store is left to the record and answer hooks to report.
    auto asked = conversation_cancelled(context_.store, context_.id, context_.turn);
    // A failed lookup counts as not cancelled for now, and the store is asked again after the next
    // interval.
    store_cancelled_ = asked && *asked;
    return store_cancelled_;
  }
  Result<std::optional<Answer>> answer(const std::string& request_id) override {
    return conversation_answer(context_.store, context_.id, context_.turn, request_id);
  }
  Result<void> record(Conversation& conversation) override {
    return record_conversation(context_.store, conversation);
  }

 private:
  TurnContext& context_;
  const std::atomic<bool>& lease_;
  Clock::time_point last_poll_ = Clock::now();
  bool store_cancelled_ = false;
};

Result<void> run_claude(Conversation& conversation, const std::string& prompt, const fs::path& store_directory,
                        TurnContext& context, const std::atomic<bool>& lease) {
  if (!conversation.worktree) return fail("Missing worktree");
  const fs::path worktree = *conversation.worktree;
  auto client = TRY(transport::acp::Client::spawn(transport::acp::claude_command(worktree), worktree));
  StoreHooks hooks(context, lease);
  // An error returns here with `conversation` unchanged and nothing written; worker_main then
  // records the failure on top of what the hooks have stored so far.
  conversation = TRY(transport::acp::Client::drive(std::move(client), conversation, prompt, hooks, kAcpTurnLimit));
  if (!cancelled_now(lease)) inspect_changes(conversation, store_directory, lease);
  return record_conversation(context.store, conversation);
}

}  // namespace

Result<void> run_turn(Conversation& conversation, const fs::path& store_directory, TurnContext& context,
                      const std::atomic<bool>& lease) {
  const AgentName agent = conversation.revision.config.agent;
  // Refused before the worktree is touched, so an unsupported agent leaves no folder or branch
  // behind.
  if (agent != AgentName::Codex && agent != AgentName::Claude) {
    return fail("Conversation transport for " + std::string(model::id(agent)) +
                " is not implemented yet; use the native terminal");
  }
  // Stays empty for Claude, and `get()` must not be called on it then. For Codex, a return on an
  // early failure waits in this future's destructor until a search running on its own thread is
  // done.
  std::future<std::optional<AgentInstall>> found_codex;
  if (agent == AgentName::Codex) found_codex = find_codex_ahead();
  // The canonical form is what the repository root comparison and the skill paths rely on.
  const fs::path workspace = TRY_CONTEXT(util::canonical(conversation.workspace), "Project is unavailable");
  TRY(ready_worktree(conversation, store_directory, workspace, context, lease));
  const std::string prompt = TRY(turn_prompt(conversation, workspace));
  TRY(launch_gate(context, lease));
  if (agent == AgentName::Codex) return run_codex(conversation, prompt, store_directory, context, lease, found_codex);
  return run_claude(conversation, prompt, store_directory, context, lease);
}

}  // namespace corvandel::conversations::worker
