/*
 * Checks how errors gather context, keep a typed or system cause, and leave a function early
 * through the TRY macros. Contexts wrap the cause from the outside, so the newest one is the
 * message while the cause stays reachable beneath.
 */
#include "core/base/util/error.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace corvandel {
namespace {

// A plain struct with no base class, to show that with_cause and find work by type alone.
struct DaemonLikeCause {
  int code;
};

Result<int> parse_positive(int value) {
  if (value <= 0) return fail("not positive");
  return value;
}

Result<int> doubled(int value) {
  // On failure this returns from doubled with the context added, so the line below runs on success
  // alone: 4 gives 8, while -1 gives "reading value: not positive".
  int v = TRY_CONTEXT(parse_positive(value), "reading value");
  return v * 2;
}

TEST(Error, ContextChainsOutermostFirst) {
  auto result = doubled(-1);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "reading value");
  EXPECT_EQ(result.error().root_message(), "not positive");
  EXPECT_EQ(result.error().full_message(), "reading value: not positive");
  EXPECT_EQ(*doubled(4), 8);
}

TEST(Error, TypedCauseIsFoundUnderContexts) {
  Error e = Error::with_cause(DaemonLikeCause{7}, "daemon refused").context("a").context("b");
  ASSERT_NE(e.find<DaemonLikeCause>(), nullptr);
  EXPECT_EQ(e.find<DaemonLikeCause>()->code, 7);
  // A cause of another type does not count as a system error.
  EXPECT_EQ(e.io_error(), nullptr);
  EXPECT_EQ(e.chain(), (std::vector<std::string>{"b", "a", "daemon refused"}));
}

TEST(Error, OsErrorCarriesErrnoAndKind) {
  Error e = Error::os(ENOENT).context("reading daemon.token");
  ASSERT_NE(e.io_error(), nullptr);
  EXPECT_EQ(*e.io_error()->os_code, ENOENT);
  EXPECT_EQ(io_kind_name(e.io_error()->kind), "NotFound");
  EXPECT_EQ(io_kind_name(Error::os(EACCES).io_error()->kind), "PermissionDenied");
  EXPECT_EQ(io_kind_name(Error::os(ETIMEDOUT).io_error()->kind), "TimedOut");
  // EXDEV stands for codes without a kind name of their own here; they come out as "Other".
  EXPECT_EQ(io_kind_name(Error::os(EXDEV).io_error()->kind), "Other");
}

TEST(Error, TryOnVoidResult) {
  auto step = [](bool ok) -> Result<void> {
    if (!ok) return fail("boom");
    return {};
  };
  // The result type differs from that of step, so TRY has to carry the error from a Result<void>
  // into a Result<int>.
  auto run = [&](bool ok) -> Result<int> {
    TRY(step(ok));
    return 1;
  };
  EXPECT_TRUE(run(true));
  EXPECT_EQ(run(false).error().message(), "boom");
}

}  // namespace
}  // namespace corvandel
