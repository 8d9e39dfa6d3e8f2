/*
 * Checks intrusive reference counting with a heap object whose destructor bumps a counter outside
 * it, so the outcome can still be read once the object is gone.
 */
#include <gtest/gtest.h>

#include "base/gmhelper/gm_embed_smart_ptr.h"
#include "base/gmhelper/gm_ref_counter.h"

namespace {

struct Tracked : GMRefCounterBase<Tracked> {
  explicit Tracked(int* destroyed) : destroyed(destroyed) {}
  ~Tracked() { ++*destroyed; }
  int* destroyed;
};

}  // namespace

TEST(GMRefCounterBase, LastReleaseDestroysOnce) {
  int destroyed = 0;
  auto* object = new Tracked(&destroyed);
  EXPECT_EQ(object->refCount(), 0);
  object->AddRef();
  object->AddRef();
  object->Release();
  EXPECT_EQ(destroyed, 0);
  object->Release();
  EXPECT_EQ(destroyed, 1);
}

// Copying an object's contents must not copy how many hold it: a copy
// starts free, and an assigned-to object keeps its own holders.
TEST(GMRefCounterBase, CopiesKeepTheirOwnCounts) {
  int destroyed = 0;
  auto* held = new Tracked(&destroyed);
  held->AddRef();
  // A stack object may carry counts as long as Release never takes them to zero, which would
  // destroy it; this one stays at 2 and goes by leaving its scope.
  Tracked source(&destroyed);
  source.AddRef();
  source.AddRef();
  *held = source;
  EXPECT_EQ(held->refCount(), 1);
  Tracked copy(source);
  EXPECT_EQ(copy.refCount(), 0);
  held->Release();
  // source and copy are still alive here, so the one destruction counted is that of held.
  EXPECT_EQ(destroyed, 1);
}

TEST(GMEmbedSmartPtr, HoldsOneReferenceAndSurvivesSelfAssignment) {
  int destroyed = 0;
  auto* object = new Tracked(&destroyed);
  {
    GMEmbedSmartPtr<Tracked> first(object);
    EXPECT_EQ(object->refCount(), 1);
    {
      GMEmbedSmartPtr<Tracked> second = first;
      EXPECT_EQ(object->refCount(), 2);
      GMEmbedSmartPtr<Tracked> moved = std::move(second);
      EXPECT_EQ(object->refCount(), 2);
      EXPECT_FALSE(second);
    }
    EXPECT_EQ(object->refCount(), 1);
    // The count is 1 here, so an assignment that released the old pointee before adding the new
    // reference would destroy the object it is about to hold.
    first = first;
    first = object;  // the raw form too
    EXPECT_EQ(destroyed, 0);
    EXPECT_EQ(first->refCount(), 1);

    int other_destroyed = 0;
    first = new Tracked(&other_destroyed);  // old pointee released
    EXPECT_EQ(destroyed, 1);
    first = nullptr;
    EXPECT_EQ(other_destroyed, 1);
  }
  GMEmbedSmartPtr<Tracked> empty;
  EXPECT_EQ(empty.get(), nullptr);
}
