// The run summary posted to the automation's relay channels, and the
// standard-error lines that report how each post went.
#include <unistd.h>

#include "core/automation/automations/records.h"
#include "core/automation/connector_config/connector_config.h"
#include "core/automation/run_worker/run_worker_internal.h"
#include "core/base/util/fd.h"
#include "core/base/util/text.h"

namespace corvandel::automations::runner {

namespace {

// Both limits apply to a single line of the summary before cap_message bounds the whole, so a long
// error cannot use up the room of the change summary after it.
constexpr size_t kErrorLineLimit = 200;
constexpr size_t kChangesLineLimit = 600;

// The line feed joins the text before the write, so both go out in one call. A failed write is
// ignored, as there is nowhere left to report it.
void write_stderr(std::string_view line) {
  std::string text(line);
  text += '\n';
  (void)util::write_all(STDERR_FILENO, text.data(), text.size());
}

}  // namespace

std::string summary_message(const AutomationRun& run) {
  std::vector<std::string> lines;
  lines.push_back("automation: " + run.automation.config.name);
  lines.push_back("run: " + run.id + " (" + std::string(status_word(run.status)) + ")");
  if (run.exit_code) lines.push_back("exit: " + std::to_string(*run.exit_code));
  if (run.branch) lines.push_back("branch: " + *run.branch);
  if (run.error) lines.push_back("error: " + util::truncate(util::trim_unicode(*run.error), kErrorLineLimit));
  // Trimmed before the test: a run without changes can store a lone line feed, which must not
  // become a blank line in the post.
  const std::string_view changes = util::trim_unicode(run.changes);
  if (!changes.empty()) lines.push_back(util::truncate(changes, kChangesLineLimit));
  std::string message;
  for (const std::string& line : lines) {
    if (!message.empty()) message += '\n';
    message += line;
  }
  return connector::qiro::text::cap_message(message);
}

void post_run_summary(const AutomationRun& run, const std::atomic<bool>& cancel,
                      const std::function<void(std::string_view)>& write_line) {
  const std::vector<std::string>& channels = run.automation.config.post_to;
  if (channels.empty()) return;
  auto loaded = connector::config::load();
  // Two different cases share this line: loading failed, or it succeeded and found no
  // configuration.
  if (!loaded || !*loaded) {
    write_line("corvandel: postTo set but connectors.json is missing or unreadable");
    return;
  }
  const auto& qiro = (*loaded)->qiro;
  if (!qiro) {
    write_line("corvandel: postTo set but the Qiro connector is not configured");
    return;
  }
  const std::string message = summary_message(run);
  for (const std::string& name : channels) {
    // Checked before each channel: a cancel skips the remaining posts without a line, while those
    // already sent stay.
    if (cancel.load(std::memory_order_acquire)) return;
    const connector::config::ChannelSettings* channel = connector::config::find_channel(*qiro, name);
    if (channel == nullptr) {
      write_line("corvandel: postTo channel " + util::debug_quoted(name) + " is not in connectors.json");
      continue;
    }
    // A channel that has run posts switched off is passed over silently, unlike an unknown name,
    // which is reported above.
    if (!channel->post_runs) continue;
    // One failed post does not end the loop; the next channel still gets the same message.
    auto posted = connector::qiro::post::post_once(connector::home_dir(), *qiro, name, message);
    if (posted) {
      write_line("corvandel: posted run summary to #" + name + " (" + *posted + ")");
    } else {
      write_line("corvandel: could not post run summary to #" + name + ": " + posted.error().full_message());
    }
  }
}

void post_run_summary(const AutomationRun& run, const std::atomic<bool>& cancel) {
  post_run_summary(run, cancel, write_stderr);
}

}  // namespace corvandel::automations::runner
