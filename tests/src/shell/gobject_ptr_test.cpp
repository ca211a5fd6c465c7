/*
 * Checks what adopting, referencing, copying, moving and dropping a GObjectPtr does to the
 * reference count of a real GObject. The count is read straight from the object after each step,
 * so a reference too many or too few shows where it arises. Both tests start from a raw pointer
 * that the wrapper must take over, one holding an ordinary reference and one a floating reference.
 */
#include "src/shell/gobject_ptr.h"

#include <utility>

#include <gtest/gtest.h>

namespace corvandel::shell {
namespace {

guint references(gpointer object) { return G_OBJECT(object)->ref_count; }

TEST(GObjectPtr, AdoptTakesTheReferenceRefAddsOneAndEveryOwnerDropsItsOwn) {
  GObject* object = G_OBJECT(g_object_new(G_TYPE_OBJECT, nullptr));
  gpointer watched = object;
  // GObject sets watched to null on finalization, so the end can be checked without reading freed
  // memory.
  g_object_add_weak_pointer(object, &watched);
  {
    auto owner = GObjectPtr<GObject>::adopt(object);
    EXPECT_EQ(references(object), 1u);
    auto second = GObjectPtr<GObject>::ref(object);
    EXPECT_EQ(references(object), 2u);
    GObjectPtr<GObject> copy = second;
    EXPECT_EQ(references(object), 3u);
    GObjectPtr<GObject> moved = std::move(copy);
    EXPECT_FALSE(copy);
    EXPECT_EQ(references(object), 3u);
    moved = GObjectPtr<GObject>();
    EXPECT_EQ(references(object), 2u);
    second.reset();
    EXPECT_EQ(references(object), 1u);
  }
  EXPECT_EQ(watched, nullptr);  // finalized with its last owner
}

TEST(GObjectPtr, RefSinksAFloatingReferenceAndReleaseHandsItOver) {
  GObject* floating = G_OBJECT(g_object_new(G_TYPE_INITIALLY_UNOWNED, nullptr));
  ASSERT_TRUE(g_object_is_floating(floating));
  auto owner = GObjectPtr<GObject>::ref(floating);
  EXPECT_FALSE(g_object_is_floating(floating));
  EXPECT_EQ(references(floating), 1u);
  GObject* handed = owner.release();
  EXPECT_FALSE(owner);
  EXPECT_EQ(references(handed), 1u);
  auto receiver = GObjectPtr<GObject>::adopt(handed);  // as a "transfer full" callee takes it
}

}  // namespace
}  // namespace corvandel::shell
