/*
 * Checks how a TerminalManager hands out LaunchReservations, which hold a terminal id for as long
 * as the object lives. Destroying the reservation is the way these tests give an id back, so they
 * work with scopes, moves and temporaries. A reservation also shares ownership of its manager, and
 * can therefore outlast the window it was made for.
 */
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "src/state/window_registry.h"

namespace corvandel::state {
namespace {

using model::AgentName;
using terminal::TerminalTarget;
using Refusal = tl::unexpected<std::string>;

const TerminalTarget kCodex = TerminalTarget::agent(AgentName::Codex);

// An empty string stands for success, so a table row can compare accepted and refused cases alike.
std::string refusal(const tl::expected<LaunchReservation, std::string>& reserved) {
  return reserved ? std::string() : reserved.error();
}

TEST(LaunchReservation, HoldsItsIdUntilItIsLetGo) {
  auto manager = std::make_shared<TerminalManager>("/work/app");
  {
    auto first = manager->reserve_in(kCodex, "tab-1", std::nullopt);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->id(), "tab-1");
    EXPECT_EQ(first->cwd(), "/work/app");
    EXPECT_EQ(first->target(), kCodex);
    EXPECT_EQ(first->terminals(), manager);
    // Another target and another folder do not help: the id alone decides.
    EXPECT_EQ(refusal(manager->reserve_in(TerminalTarget::shell(), "tab-1", "/tmp")),
              "Terminal session ID is already in use");

    auto second = manager->reserve_in(TerminalTarget::shell(), "tab-2", "/srv/other");
    ASSERT_TRUE(second);
    EXPECT_EQ(second->cwd(), "/srv/other");
    {
      // The moved-from reservation stays in scope after this block, and its own end must not
      // release the id a second time.
      LaunchReservation moved = std::move(*second);
      EXPECT_TRUE(manager->reserved("tab-2"));
    }
    EXPECT_FALSE(manager->reserved("tab-2")) << "released once, by its last owner";
    EXPECT_TRUE(manager->reserved("tab-1")) << "the other reservation stays";
  }
  EXPECT_FALSE(manager->reserved("tab-1"));
  EXPECT_TRUE(manager->reserve_in(kCodex, "tab-1", std::nullopt)) << "free again";
}

TEST(LaunchReservation, ReserveRefusalsReserveNothing) {
  struct Case {
    const char* name;
    std::string project;
    std::optional<std::filesystem::path> folder;
    std::string error;
  };
  // The root is refused both as project and as override, while an override is enough when there is
  // no project.
  const Case cases[] = {
      {"no project", "", std::nullopt, "Choose a project before opening terminals"},
      {"the filesystem root", "/", std::nullopt, "Choose a project before opening terminals"},
      {"a root override", "/work/app", "/", "Choose a project before opening terminals"},
      {"an override without a project", "", "/srv/scratch", ""},
  };
  for (const auto& c : cases) {
    auto manager = std::make_shared<TerminalManager>(c.project);
    EXPECT_EQ(refusal(manager->reserve_in(TerminalTarget::shell(), "tab", c.folder)), c.error) << c.name;
    // This holds for the accepted row too, as its reservation was a temporary that ended with the
    // statement before.
    EXPECT_FALSE(manager->reserved("tab")) << c.name;
  }

  auto manager = std::make_shared<TerminalManager>("/work/app");
  manager->shutdown();
  EXPECT_EQ(refusal(manager->reserve_in(kCodex, "tab", std::nullopt)), "This project window has closed");
  EXPECT_FALSE(manager->reserved("tab"));
}

TEST(LaunchReservation, AFailedPreparationGivesTheIdBack) {
  auto manager = std::make_shared<TerminalManager>("/work/app");
  // Takes the reservation by value, so returning the error also destroys it and frees the id
  // without any clean-up code.
  auto prepare = [](LaunchReservation reservation) -> tl::expected<void, std::string> {
    (void)reservation;
    return Refusal("codex is not installed");
  };
  auto reservation = manager->reserve_in(kCodex, "tab", std::nullopt);
  ASSERT_TRUE(reservation);
  EXPECT_FALSE(prepare(std::move(*reservation)));
  EXPECT_TRUE(manager->reserve_in(kCodex, "tab", std::nullopt));
}

TEST(LaunchReservation, ReleasedAfterItsWindowClosedOnAnyThread) {
  WindowRegistry registry;
  ASSERT_TRUE(registry.register_window("main", "/work/app"));
  // A weak pointer, so that the test itself does not keep the manager alive once the registry
  // drops it.
  std::weak_ptr<TerminalManager> window = registry.find("main");
  auto reservation = window.lock()->reserve_in(kCodex, "tab", std::nullopt);
  ASSERT_TRUE(reservation);
  registry.remove("main");

  auto manager = window.lock();
  ASSERT_TRUE(manager) << "the reservation keeps the window's terminals alive";
  EXPECT_TRUE(manager->closed());
  // The reservation moves into the thread's closure and then into a local that ends on that
  // thread. The join comes before the check, so the release has happened by then.
  std::thread([held = std::move(*reservation)]() mutable { LaunchReservation dropped = std::move(held); }).join();
  EXPECT_FALSE(manager->reserved("tab"));
}

}  // namespace
}  // namespace corvandel::state
