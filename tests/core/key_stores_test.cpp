#include "core/key_stores.hpp"

#include <gtest/gtest.h>

#include "core/side_paths.hpp"
#include "core_test_util.hpp"
#include "storage/crypto/keys.hpp"

namespace dz::core {
namespace {

using namespace testing;
using storage::StorageErrorKind;

constexpr uint64_t kFileId = 4242;

storage::RegionStoreKeys root_material() {
  return storage::RegionStoreKeys{filled_key(10), filled_key(20)};
}

TEST(SidePaths, StoresFollowTheKeyFile) {
  struct Case {
    const char* key_file;
    const char* atom;
    const char* region;
  } cases[] = {
      {"/d/notes.db.vantrel-keys", "/d/notes.db.vantrel-atomkeys", "/d/notes.db.vantrel-regions"},
      {"/d/notes.dat.vantrel-keys", "/d/notes.dat.vantrel-atomkeys", "/d/notes.dat.vantrel-regions"},
      {"/k/custom.key", "/k/custom.key.vantrel-atomkeys", "/k/custom.key.vantrel-regions"},
      {"keys", "keys.vantrel-atomkeys", "keys.vantrel-regions"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(key_store_path(c.key_file, KeyStoreKind::Atom), c.atom);
    EXPECT_EQ(key_store_path(c.key_file, KeyStoreKind::Region), c.region);
  }
  EXPECT_EQ(key_file_path("/d/notes.db"), "/d/notes.db.vantrel-keys");
}

TEST(Pins, CountsAndObservers) {
  PinsAndObservers p;
  {
    auto a = p.pin_region(7);
    auto b = p.pin_region(7);
    b.release();
    EXPECT_TRUE(p.region_in_use(7));
  }
  EXPECT_FALSE(p.region_in_use(7));
  p.unpin_region(7);  // without an entry: ignored
  EXPECT_FALSE(p.region_in_use(7));

  const int64_t twice[] = {5, 5};
  {
    auto guard = p.pin_atoms(twice);
    p.unpin_atoms(std::span(twice, 1));
    const int64_t five[] = {5};
    EXPECT_EQ(p.first_atom_in_use(five), 5);
  }
  const int64_t five[] = {5};
  EXPECT_FALSE(p.first_atom_in_use(five));
  const int64_t two_three[] = {2, 3};
  auto guard = p.pin_atoms(two_three);
  const int64_t query[] = {1, 2, 3};
  EXPECT_EQ(p.first_atom_in_use(query), 2);

  std::vector<uint64_t> seen;
  auto first = std::make_shared<RegionObserver>([&](uint64_t id) -> std::optional<DeferredObject> {
    seen.push_back(id);
    return std::make_shared<int>(1);
  });
  auto second = std::make_shared<RegionObserver>([&](uint64_t id) -> std::optional<DeferredObject> {
    seen.push_back(id + 100);
    return std::nullopt;  // adds nothing
  });
  p.add_region_observer(first);
  p.add_region_observer(second);
  p.add_region_observer(std::weak_ptr<RegionObserver>());  // empty reference
  EXPECT_EQ(p.notify_region_observers(3).size(), 1u);
  EXPECT_EQ(seen, (std::vector<uint64_t>{3, 103}));
  EXPECT_EQ(p.region_observer_count(), 2u);
  first.reset();  // its engine is gone
  seen.clear();
  EXPECT_TRUE(p.notify_region_observers(4).empty());
  EXPECT_EQ(seen, (std::vector<uint64_t>{104}));
  EXPECT_EQ(p.region_observer_count(), 1u);
}

class KeyStoresTest : public ::testing::Test {
 protected:
  std::string key_file() const { return (dir_ / "db.vantrel-keys").string(); }
  KeyStores make(bool enabled = true) {
    return KeyStores(key_file(), kFileId, enabled ? std::optional(root_material()) : std::nullopt);
  }
  ScratchDir dir_;
};

TEST_F(KeyStoresTest, AtomKeysStoreReadEraseAndNotify) {
  auto ks = make();
  const uint32_t slot0[] = {0};
  auto missing = ks.read_atom_key_slots(slot0);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().io_error()->kind, storage::IoErrorKind::NotFound);
  EXPECT_FALSE(fs::exists(ks.atom_store_path()));
  DeferredReleaseList deferred;
  CallerContext ctx{deferred};
  auto erase_missing = ks.tombstone_atom_keys(ctx, std::vector<KeyBinding>{{1, 0, 1}});
  EXPECT_EQ(erase_missing.error().display(), "I/O error: atom key store '" + ks.atom_store_path() + "' is missing");

  std::vector<std::vector<int64_t>> notified;
  auto observer = std::make_shared<AtomObserver>([&](std::span<const int64_t> ids) {
    notified.emplace_back(ids.begin(), ids.end());
    return std::vector<DeferredObject>{std::make_shared<int>(0), std::make_shared<int>(1)};
  });
  ks.pins().add_atom_observer(observer);

  std::vector<KeyBinding> bindings;
  for (int64_t atom = 1; atom <= 12; ++atom) {
    auto stored = ks.store_atom_key(static_cast<uint64_t>(atom), wrapped_for(atom));
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->first, atom - 1);
    bindings.push_back({atom, stored->first, static_cast<int64_t>(stored->second)});
  }
  EXPECT_EQ(fs::file_size(ks.atom_store_path()), 263'168u);
  auto map = ks.read_atom_key_slot_map(std::vector<uint32_t>{0, 11});
  ASSERT_TRUE(map);
  EXPECT_EQ((*map)[1].owner, 12u);
  EXPECT_EQ(ks.read_atom_key_slot_map(std::vector<uint32_t>{0, 900}).error().display(),
            "region key store is corrupt: atom slot 900 out of bounds");

  EXPECT_TRUE(ks.tombstone_atom_keys(ctx, {})->empty());
  EXPECT_TRUE(notified.empty());

  // A pinned atom refuses the whole batch before anything is touched.
  const auto before = read_all(ks.atom_store_path());
  const int64_t nine[] = {9};
  {
    auto pin = ks.pins().pin_atoms(nine);
    auto refused = ks.tombstone_atom_keys(ctx, std::span(bindings).subspan(6, 4));
    EXPECT_EQ(refused.error().display(), "memory atom 9 is in use by an external callback");
  }
  EXPECT_EQ(read_all(ks.atom_store_path()), before);
  EXPECT_TRUE(notified.empty());

  const uint64_t e = ks.erasure_epoch();
  auto erased = ks.tombstone_atom_keys(ctx, std::span(bindings).subspan(0, 3));
  ASSERT_TRUE(erased);
  EXPECT_EQ(erased->size(), 3u);
  ASSERT_TRUE(ks.tombstone_atom_key(ctx, bindings[5]));
  EXPECT_EQ(ks.erasure_epoch(), e + 4);
  EXPECT_EQ(notified, (std::vector<std::vector<int64_t>>{{1, 2, 3}, {6}}));
  EXPECT_EQ(deferred.size(), 4u);
  // A failed erase still notifies; the epoch still moves twice.
  auto failed = ks.tombstone_atom_keys(ctx, std::vector<KeyBinding>{{7, 6, 99}});
  EXPECT_FALSE(failed);
  EXPECT_EQ(notified.size(), 3u);
  EXPECT_EQ(ks.erasure_epoch(), e + 6);
}

TEST_F(KeyStoresTest, RegionKeys) {
  auto ks = make();
  std::vector<uint64_t> notified;
  auto observer = std::make_shared<RegionObserver>([&](uint64_t id) -> std::optional<DeferredObject> {
    notified.push_back(id);
    return std::nullopt;
  });
  ks.pins().add_region_observer(observer);
  DeferredReleaseList deferred;
  CallerContext ctx{deferred};

  storage::Key32 region_key = filled_key(77);
  const auto wrapped = storage::wrap_key32(root_material().wrap_key, region_key);
  std::vector<std::pair<uint32_t, uint64_t>> stored;
  for (uint64_t region = 100; region < 104; ++region) stored.push_back(*ks.store_region_key(region, wrapped));
  auto unwrapped = ks.unwrap_region_key(wrapped);
  ASSERT_TRUE(unwrapped);
  EXPECT_TRUE(ct_equal(unwrapped->span(), region_key.span()));
  WrappedKey bad = wrapped;
  bad[3] ^= 1;
  EXPECT_EQ(ks.unwrap_region_key(bad).error().kind(), StorageErrorKind::KeyUnwrapFailed);

  {
    auto pin = ks.pins().pin_region(101);
    EXPECT_EQ(ks.forget_region_key(ctx, 1, 101, 1).error().kind(), StorageErrorKind::RegionInUse);
    EXPECT_TRUE(notified.empty());
  }
  ASSERT_TRUE(ks.forget_region_key(ctx, 1, 101, 1));
  EXPECT_EQ(notified, std::vector<uint64_t>{101});
  auto live = ks.list_region_slots();
  ASSERT_TRUE(live);
  EXPECT_EQ(*live, (std::vector<LiveRegionSlot>{{100, 0, 1}, {102, 2, 1}, {103, 3, 1}}));
  EXPECT_EQ(ks.read_region_slot(1)->state, SlotState::Tombstone);
  auto inventory = ks.region_slot_inventory(std::vector<uint32_t>{0, 500});
  ASSERT_TRUE(inventory);
  EXPECT_EQ((*inventory)[0]->owner, 100u);
  EXPECT_FALSE((*inventory)[1]);
}

TEST_F(KeyStoresTest, WithoutRegionKeysEverythingIsRefused) {
  auto ks = make(false);
  std::vector<uint64_t> notified;
  auto observer = std::make_shared<RegionObserver>([&](uint64_t id) -> std::optional<DeferredObject> {
    notified.push_back(id);
    return std::nullopt;
  });
  ks.pins().add_region_observer(observer);
  DeferredReleaseList deferred;
  CallerContext ctx{deferred};
  const std::string disabled = "per-region cryptographic erasure is not enabled for this database";
  EXPECT_EQ(ks.store_atom_key(1, wrapped_for(1)).error().display(), disabled);
  EXPECT_EQ(ks.store_region_key(1, wrapped_for(1)).error().display(), disabled);
  EXPECT_EQ(ks.read_atom_key_slots(std::vector<uint32_t>{0}).error().display(), disabled);
  EXPECT_TRUE(ks.read_atom_key_slots({})->empty());
  EXPECT_EQ(ks.tombstone_atom_keys(ctx, std::vector<KeyBinding>{{1, 0, 1}}).error().display(), disabled);
  EXPECT_EQ(ks.list_region_slots().error().display(), disabled);
  EXPECT_EQ(ks.unwrap_region_key(wrapped_for(1)).error().display(), disabled);
  EXPECT_EQ(ks.forget_region_key(ctx, 0, 5, 1).error().display(), disabled);
  EXPECT_EQ(notified, std::vector<uint64_t>{5});
  EXPECT_FALSE(fs::exists(ks.atom_store_path()));
  EXPECT_FALSE(fs::exists(ks.region_store_path()));
}

}  // namespace
}  // namespace dz::core
