// The preview and the prepared handoff: git facts, rendering, the files,
// the memory save and the ledger's "prepared" receipt.
#include <filesystem>

#include "core/agents/discovery/git.h"
#include "core/agents/handoff/files.h"
#include "core/agents/handoff/git_facts.h"
#include "core/agents/handoff/render.h"
#include "core/agents/memory_bridge/memory_bridge.h"
#include "core/agents/model/agent_name_parse.h"
#include "core/base/util/digest.h"
#include "core/base/util/paths.h"
#include "core/base/util/text.h"
#include "core/base/util/uuid.h"
#include "core/work/chat_handoff/chat_handoff.h"
#include "core/work/ledger/ledger.h"

namespace corvandel::chat_handoff {

namespace {

namespace fs = std::filesystem;

// The document with its git facts (for a chat in a project) and its
// derived goal, decisions and next steps.
Result<model::HandoffDoc> structured_doc(const TranscriptHandoff& request) {
  model::HandoffDoc doc = TRY(build_doc(request));
  // Without a project the document's folder is the home folder, so no git facts are looked up for
  // it. They go in before structure(), which therefore runs on a document that already has them.
  if (request.has_project()) handoff::enrich_with_git(doc);
  handoff::structure(doc);
  return doc;
}

// None for a detached head, outside git, or when git fails.
std::optional<std::string> current_branch(const fs::path& project) {
  // With --abbrev-ref git prints the branch name, or the literal HEAD when detached, which is why
  // that word counts as no branch below.
  auto out = util::git_output(project, {"rev-parse", "--abbrev-ref", "HEAD"});
  if (!out || out->code != 0) return std::nullopt;
  const std::string_view branch = util::trim_unicode(out->out);
  if (branch.empty() || branch == "HEAD") return std::nullopt;
  // The trimmed view points into the command's output, which ends with this function, so the name
  // is copied out.
  return std::string(branch);
}

// Gathers the ledger receipt of a handoff that has been written. The digest covers the whole
// prompt, preamble included, and not the rendered document alone. The branch comes from a git call
// made here, while the head commit is the one already in the document.
ledger::LedgerEntry prepared_entry(const model::HandoffDoc& doc, model::AgentName target,
                                   const handoff::WrittenHandoff& written, const std::string& prompt,
                                   const PrepareOptions& options) {
  ledger::LedgerEntry entry = ledger::LedgerEntry::prepared(
      std::string(model::id(doc.agent)), doc.session_id, std::string(model::id(target)), util::path_text(doc.cwd),
      current_branch(doc.cwd), doc.git_head, util::path_text(written.path), util::sha256_hex(prompt),
      std::string(model::display(doc.fidelity)), doc.limitations, written.redactions, doc.note.has_value());
  entry.id = util::new_uuid_v4();
  entry.auto_continue = options.auto_continue;
  entry.chain_id = options.chain_id;
  // The memory fields keep their defaults when the write brought back no memory result.
  if (written.memory) {
    entry.memory_fingerprint = written.memory->sha256;
    entry.memory_saved_chars = written.memory->chars;
    entry.memory_private_dropped = written.memory->private_spans;
  }
  return entry;
}

}  // namespace

Result<RenderedHandoff> preview(const TranscriptHandoff& request, handoff::Reader reader) {
  // A preview has no target, so neither the same-agent check nor ensure_redacted applies to it.
  const model::HandoffDoc doc = TRY(structured_doc(request));
  handoff::Rendered rendered = handoff::render_with_report(doc, false, reader);
  return RenderedHandoff{std::move(rendered.text), std::move(rendered.redactions),
                         std::string(model::display(doc.fidelity)), doc.limitations};
}

// The refusals, from the Freebuff check down to ensure_redacted, all come before the first save,
// so a refused handoff leaves no handoff file, memory save or ledger entry behind.
Result<PreparedChatHandoff> prepare_with(const TranscriptHandoff& request, std::string_view target,
                                         const PrepareOptions& options) {
  if (memory_bridge::is_freebuff(target)) return fail(std::string(kFreebuffRefusal));
  const model::AgentName target_agent = TRY(model::agent_name_from_str(target));
  const model::HandoffDoc doc = TRY(structured_doc(request));
  // Compares parsed agents, so how the caller spelled the two names does not matter.
  if (target_agent == doc.agent) return fail(std::string(kSameAgent));
  handoff::Rendered rendered = handoff::render_with_report(doc, false, options.reader);
  TRY(ensure_redacted(options.auto_continue, rendered.text));

  PreparedChatHandoff prepared;
  prepared.fidelity = std::string(model::display(doc.fidelity));
  if (!request.has_project()) {
    (void)memory_bridge::save_handoff(std::nullopt, rendered.text);  // nothing records its receipt
    prepared.prompt = prompt_for(rendered.text);
    prepared.redactions = std::move(rendered.redactions);
    return prepared;
  }
  // The files come before the ledger because the entry records their path and memory result. The
  // entry and the returned value both take their redactions from `written`, so the two agree.
  const handoff::WrittenHandoff written = TRY(handoff::write_rendered(doc, rendered.text, rendered.redactions));
  prepared.prompt = prompt_for(rendered.text);
  ledger::LedgerEntry entry = prepared_entry(doc, target_agent, written, prepared.prompt, options);
  TRY(ledger::append(doc.cwd, entry));
  prepared.redactions = written.redactions;
  prepared.handoff_path = util::path_text(written.path);
  prepared.ledger_id = entry.id;
  return prepared;
}

Result<PreparedChatHandoff> prepare(const TranscriptHandoff& request, std::string_view target) {
  return prepare_with(request, target, PrepareOptions{});
}

}  // namespace corvandel::chat_handoff
