// Posting a run summary to a relay channel: one short exchange over a
// WebSocket without TLS to a relay on this computer (or the local tunnel
// to one), signed with the posting agent's identity.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/automation/connector_config/connector_config.h"
#include "core/base/util/error.h"

namespace corvandel::connector::qiro {

namespace text {

// Headings, quotes, list marks, backticks, emphasis marks and link syntax
// removed; fenced code kept as written; at most two blank lines in a row.
std::string markdown_to_plain(std::string_view text);

}  // namespace text

namespace post {

// Chooses the channel's agent, loads or creates its identity under
// `home`/connector/identity, connects, answers the relay's challenge when
// one comes within 3 s, sends the channel message and waits up to 10 s for
// the relay to accept it. The accepted event's id. The content is the
// text as plain text, redacted, then capped.
[[nodiscard]] Result<std::string> send_once(const std::filesystem::path& home, const config::QiroSettings& settings,
                                            const std::string& channel, const std::string& text);

}  // namespace post

// Puts send_once behind the automation runner's post seam
// (connector::qiro::post::set_post_once). Called once at start-up by the
// processes that run automations.
void install();

}  // namespace corvandel::connector::qiro
