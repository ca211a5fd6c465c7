/*
 * Delivers the user's answer to a question an agent asked during a run. The Codex seam gets the
 * first chance; if it does not claim the question, the pending entry is taken from the shared
 * table and the reply is written to the run's input pipe. The two tables are locked one after the
 * other, never together.
 */
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "src/chat/chat.h"
#include "src/chat/runs.h"

namespace corvandel::chat {

namespace {

Outcome<void> write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    // A write may take only part of the text: if 4 of 10 bytes go out, the loop continues with the
    // other 6. An interrupted write is simply repeated.
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return tl::unexpected("Could not send the answer: " + std::string(std::strerror(errno)));
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

Outcome<void> chat_answer(const std::string& run_id, const std::string& question_id, const std::string& answer) {
  const Seams installed = seams();
  if (installed.answer_codex) {
    // An empty result means the question is not Codex's; otherwise its outcome, success or
    // failure, is final.
    if (auto answered = installed.answer_codex(run_id, question_id, answer)) return *answered;
  }
  std::optional<PendingQuestion> pending;
  {
    std::lock_guard lock(pending_questions().mutex);
    auto found = pending_questions().by_id.find(question_id);
    if (found == pending_questions().by_id.end()) return tl::unexpected(std::string("That question is no longer waiting"));
    // Checked before the entry is taken, so a wrong run id leaves the question waiting for its own
    // run.
    if (found->second.run_id != run_id) {
      return tl::unexpected(std::string("That question belongs to a different run"));
    }
    pending = std::move(found->second);
    pending_questions().by_id.erase(found);
  }
  // No agent driven by its command line reads answers on its standard
  // input, so no run registers a pipe here; the table stays for one that
  // will.
  std::lock_guard lock(stdin_pipes().mutex);
  // The lock is held through the write, so no one who takes it can remove the pipe meanwhile.
  auto pipe = stdin_pipes().by_run.find(run_id);
  if (pipe == stdin_pipes().by_run.end()) {
    return tl::unexpected(std::string("This agent cannot take an answer while it runs"));
  }
  return write_all(pipe->second.get(), questions::reply_line(pending->question, answer) + "\n");
}

}  // namespace corvandel::chat
