// The limit detector over agent output cut into chunks: the first byte
// picks the agent and the chunk sizes; the rest is the output. It reports
// exactly what the plain definition (tests/support/plain_limit_detector.h)
// reports while lines stay within the pending cap, and whole output fed at
// once agrees with itself.
#include <string_view>

#include "core/agents/limits/limits.h"
#include "tests/fuzz/fuzz_targets.h"
#include "tests/support/plain_limit_detector.h"

namespace corvandel::fuzz {

namespace {

constexpr std::size_t kPendingCap = 8192;
constexpr std::uint64_t kStart = 1'705'323'600;
constexpr model::AgentName kAgents[] = {model::AgentName::Claude,   model::AgentName::Codex,
                                        model::AgentName::OpenCode, model::AgentName::Pi,
                                        model::AgentName::Muse,     model::AgentName::Hermes,
                                        model::AgentName::Copilot,  model::AgentName::Grok};

}  // namespace

int limits_fuzz_one(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t control = data[0];
  const model::AgentName agent = kAgents[control % std::size(kAgents)];
  const std::string_view output(reinterpret_cast<const char*>(data + 1), size - 1);
  // Lines longer than the cap are examined by a window that may differ
  // from the plain one by design; compare only below it.
  // An invalid byte reads as three (U+FFFD).
  const bool comparable = output.size() * 3 <= kPendingCap;

  limits::LimitDetector detector(agent);
  limits::PlainDetector plain(agent);
  std::size_t chunk = 1 + (control >> 3);
  std::uint64_t now = kStart;
  for (std::size_t at = 0; at < output.size(); at += chunk) {
    const std::string_view piece = output.substr(at, chunk);
    const auto got = detector.feed_at(piece, now);
    if (comparable) require(got == plain.feed_at(piece, now), "incremental and plain detectors agree");
    // Vary the cut and let time pass now and then.
    chunk = 1 + (chunk * 7 + static_cast<std::size_t>(piece.front())) % 31;
    if (piece.front() == '\n') now += 30;
  }

  limits::LimitDetector whole(agent);
  limits::PlainDetector whole_plain(agent);
  const auto got = whole.feed_at(output, kStart);
  if (comparable) require(got == whole_plain.feed_at(output, kStart), "whole output: detectors agree");
  return 0;
}

}  // namespace corvandel::fuzz
