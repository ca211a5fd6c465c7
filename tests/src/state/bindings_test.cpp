/*
 * Checks that closing a recorded binding is final: neither a second close nor a new record under
 * the same token changes the time of the first.
 */
#include <gtest/gtest.h>

#include "src/state/desktop_state.h"

namespace corvandel::state {
namespace {

desktop_handoff::ProviderSessionBinding binding(std::string token) {
  desktop_handoff::ProviderSessionBinding made;
  made.token = std::move(token);
  return made;
}

TEST(RecordedBindings, AClosedBindingKeepsItsFirstCloseTime) {
  RecordedBindings bindings;
  bindings.record(binding("t1"));
  bindings.mark_closed("t1");
  auto first = bindings.find("t1")->closed_at;
  ASSERT_TRUE(first);
  bindings.mark_closed("t1");
  EXPECT_EQ(bindings.find("t1")->closed_at, first);
  // Recorded again, say with a confirmed session: still closed, same time.
  bindings.record(binding("t1"));
  EXPECT_EQ(bindings.find("t1")->closed_at, first);
  // An unknown token is ignored and adds no entry, so the count stays at one.
  bindings.mark_closed("unknown");
  EXPECT_EQ(bindings.all().size(), 1u);
  bindings.remove("t1");
  EXPECT_FALSE(bindings.find("t1"));
}

}  // namespace
}  // namespace corvandel::state
