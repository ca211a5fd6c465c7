/*
 * Turns the tagged JSON of a machine note into one of three note structs, and carries the Session
 * interface over to the free functions of the live machine. A note passes through two choices that
 * must agree: read_note picks the variant by "kind", then Global::note picks the machine call by
 * the variant held. A turn goes through start_turn, which settles the folder before the machine
 * begins it.
 */
#include "core/workspace/machine/endpoint_session.h"

#include <nlohmann/json.hpp>

#include "core/base/util/json_read.h"

namespace corvandel::machine::endpoint {
namespace {

// Serves both notes that carry a thread and two ends. Any type used here needs thread_id, from and
// to as string members.
template <class Note>
Result<Note> read_handoff_like(util::ObjectReader& reader) {
  Note note;
  note.thread_id = TRY(reader.required<std::string>("threadId"));
  note.from = TRY(reader.required<std::string>("from"));
  note.to = TRY(reader.required<std::string>("to"));
  return note;
}

Result<PtyNote> read_pty_note(util::ObjectReader& reader) {
  PtyNote note;
  note.source = TRY(reader.required("source", read_pty_source));
  note.session_id = TRY(reader.required<std::string>("sessionId"));
  return note;
}

}  // namespace

// The tag is read before any other field, since it decides which fields are required. Case
// matters: "limitswitch" ends in the unknown variant error.
Result<Note> read_note(const nlohmann::json& value) {
  auto reader = TRY(util::ObjectReader::open(value, "internally tagged enum Note"));
  std::string kind = TRY(reader.required<std::string>("kind"));
  if (kind == "handoff") return Note(TRY(read_handoff_like<HandoffNote>(reader)));
  if (kind == "limitSwitch") return Note(TRY(read_handoff_like<LimitSwitchNote>(reader)));
  if (kind == "pty") return Note(TRY(read_pty_note(reader)));
  return fail("unknown variant `" + kind + "`, expected one of `handoff`, `limitSwitch`, `pty`");
}

Result<void> start_turn(LocalMachine& machine, const std::string& run_id, const std::string& agent,
                        const std::string& working_folder) {
  // A turn sent without a "cwd" string arrives here as "", which is how it comes to run in the
  // project folder.
  std::string folder = working_folder.empty() ? machine.project_root() : working_folder;
  return machine.begin_turn_in(run_id, agent, folder);
}

// Replaces whatever out held. The keys keep the order written here.
void session_json(nlohmann::ordered_json& out, const SessionSummary& summary) {
  out = nlohmann::ordered_json{{"runnerId", summary.runner_id},
                               {"kind", std::string(name(summary.machine_kind))},
                               {"state", std::string(name(summary.state))}};
}

Result<SessionSummary> Global::start() { return machine::start(); }
Result<SessionSummary> Global::stop() { return machine::stop(); }
Result<SessionSummary> Global::sleep() { return machine::sleep(); }
Result<SessionSummary> Global::wake() { return machine::wake(); }

Result<void> Global::begin_turn(const std::string& run_id, const std::string& agent,
                                const std::string& working_folder) {
  return machine::with_live([&](LocalMachine& machine) { return start_turn(machine, run_id, agent, working_folder); });
}

// The interface gives end_turn no way to report failure, so the machine's result is dropped on
// purpose.
void Global::end_turn(const std::string& run_id, const std::string& agent, bool ok) {
  (void)machine::end_turn(run_id, agent, ok);
}

void Global::observe_line(const std::string& run_id, const std::string& line) { machine::observe_stdout(run_id, line); }

Result<void> Global::note(const Note& note) {
  if (const auto* handoff = std::get_if<HandoffNote>(&note)) {
    return machine::note_handoff(handoff->thread_id, handoff->from, handoff->to);
  }
  if (const auto* limit = std::get_if<LimitSwitchNote>(&note)) {
    return machine::note_limit_switch(limit->thread_id, limit->from, limit->to);
  }
  // Only PtyNote is left at this point. A fourth alternative in Note needs its own branch above,
  // or std::get throws for it.
  const auto& pty = std::get<PtyNote>(note);
  return machine::note_pty(pty.session_id, pty.source);
}

Result<std::string> Global::checkpoint() { return machine::checkpoint(); }
Result<SessionSummary> Global::restore(const std::string& checkpoint_id) { return machine::restore(checkpoint_id); }

Result<void> Global::listen(Listener listener) {
  // A failure here returns before the listener is handed over.
  TRY(machine::ensure());
  return machine::listen(std::move(listener));
}

}  // namespace corvandel::machine::endpoint
