// The summary text's cap and the seam through which the relay connector
// posts it.
#include <mutex>
#include <utility>

#include "core/automation/connector_config/connector_config.h"
#include "core/base/util/text.h"

namespace corvandel::connector {

namespace qiro::text {

namespace {
constexpr size_t kMessageCharacters = 3800;
}  // namespace

std::string cap_message(std::string_view text) {
  // A byte offset, moved on one whole character at a time, so the cut cannot split a multi-byte
  // character. A text of exactly 3800 characters ends the loop before the limit test and comes
  // back whole; with 3801 the last one is replaced by the notice.
  size_t at = 0;
  for (size_t characters = 0; at < text.size(); ++characters) {
    if (characters == kMessageCharacters) return std::string(text.substr(0, at)) + "\n…(truncated)";
    util::next_code_point(text, at);
  }
  return std::string(text);
}

}  // namespace qiro::text

namespace qiro::post {

namespace {

std::mutex post_lock;
// Access it with post_lock held, as both callers below do.
PostOnce& installed() {
  static PostOnce post;
  return post;
}

}  // namespace

void set_post_once(PostOnce post) {
  std::lock_guard lock(post_lock);
  installed() = std::move(post);
}

Result<std::string> post_once(const std::filesystem::path& home, const config::QiroSettings& settings,
                              const std::string& channel, const std::string& text) {
  PostOnce post;
  {
    std::lock_guard lock(post_lock);
    // Copied under the lock but called after it is released. A slow post then blocks nobody, the
    // callable may itself call set_post_once without deadlock, and replacing it does not destroy
    // the copy in use.
    post = installed();
  }
  if (!post) return fail("posting to the Qiro relay is not available in this build");
  return post(home, settings, channel, text);
}

}  // namespace qiro::post

}  // namespace corvandel::connector
