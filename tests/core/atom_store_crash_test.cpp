// Random sequences of key-store operations against a model of the free stack
// and the live keys, while the file layer fails or kills the process at each
// counted write, truncate and sync in turn. After every fault the store must
// reopen with every slot in the state before or after the interrupted
// operation, and every live key must still unwrap.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <random>

#include "core/atom_store.hpp"
#include "core/file_ops.hpp"
#include "core_test_util.hpp"

namespace dz::core {
namespace {

using namespace testing;

constexpr uint64_t kFileId = 77;
constexpr int kSteps = 40;
constexpr uint32_t kPrefill = 250;

Key32 atom_key(uint64_t owner) { return filled_key(static_cast<uint8_t>(owner * 13)); }

// Runs the operation sequence of one seed; with equal seeds and no faults,
// two runners make identical calls.
class Runner {
 public:
  Runner(fs::path path, uint64_t seed) : path_(std::move(path)), rng_(seed) {}

  bool start() {
    auto s = AtomStore::open(path_, kFileId, mac_, true);
    if (!s) return false;
    store_.emplace(std::move(*s));
    count_ = store_->slot_count();
    for (uint32_t i = count_; i-- > 0;) stack_.push_back(i);
    std::vector<AtomStore::LiveItem> items;
    for (uint32_t i = 0; i < kPrefill; ++i) items.push_back({reserve_model(), next_atom_, wrap(next_atom_)}), ++next_atom_;
    for (auto& item : items) {
      auto slot = store_->reserve_slot();
      if (!slot || *slot != item.slot) return false;
    }
    auto gens = store_->write_live_batch(items);
    if (!gens) return false;
    for (size_t i = 0; i < items.size(); ++i)
      live_.push_back({static_cast<int64_t>(items[i].owner), items[i].slot, static_cast<int64_t>((*gens)[i])});
    return true;
  }

  // One operation; the error of the store when it fails.
  std::optional<StorageError> step() {
    const uint32_t pick = rng_() % 12;
    if (pick < 4) return store_one();
    if (pick < 6) return store_batch(1 + rng_() % 6);
    if (pick < 9) return erase(1 + rng_() % 4);
    if (pick < 10) return reserve_and_release();
    if (pick < 11) return erase_stale();
    return reopen();
  }

  bool stack_matches_model() const { return store_->free_slots() == stack_; }
  AtomStore& store() { return *store_; }

 private:
  WrappedKey wrap(uint64_t owner) const { return storage::wrap_key32(kek_, atom_key(owner)); }

  uint32_t reserve_model() {
    if (stack_.empty()) {
      for (uint32_t s = count_ + AtomStore::kGrowthSlots; s-- > count_;) stack_.push_back(s);
      count_ += AtomStore::kGrowthSlots;
    }
    const uint32_t s = stack_.back();
    stack_.pop_back();
    return s;
  }
  void push_model(uint32_t slot) {
    if (std::find(stack_.begin(), stack_.end(), slot) == stack_.end()) stack_.push_back(slot);
  }

  std::optional<StorageError> store_one() {
    const uint64_t owner = next_atom_++;
    auto slot = store_->reserve_slot();
    if (!slot) return slot.error();
    reserve_model();
    auto gen = store_->write_live(*slot, owner, wrap(owner));
    if (!gen) {
      auto released = store_->release_reserved_slot(*slot, owner);
      return gen.error();
    }
    live_.push_back({static_cast<int64_t>(owner), *slot, static_cast<int64_t>(*gen)});
    return std::nullopt;
  }

  std::optional<StorageError> store_batch(uint32_t n) {
    std::vector<AtomStore::LiveItem> items;
    for (uint32_t i = 0; i < n; ++i) {
      auto slot = store_->reserve_slot();
      if (!slot) return slot.error();
      reserve_model();
      items.push_back({*slot, next_atom_, wrap(next_atom_)});
      ++next_atom_;
    }
    auto gens = store_->write_live_batch(items);
    if (!gens) {
      for (auto& item : items) (void)store_->release_reserved_slot(item.slot, item.owner);
      return gens.error();
    }
    for (size_t i = 0; i < items.size(); ++i)
      live_.push_back({static_cast<int64_t>(items[i].owner), items[i].slot, static_cast<int64_t>((*gens)[i])});
    return std::nullopt;
  }

  std::optional<StorageError> erase(uint32_t n) {
    std::vector<KeyBinding> batch;
    for (uint32_t i = 0; i < n && !live_.empty(); ++i) {
      const size_t at = rng_() % live_.size();
      batch.push_back(live_[at]);
      live_.erase(live_.begin() + static_cast<ptrdiff_t>(at));
    }
    auto erased = store_->tombstone_batch(batch);
    if (!erased) return erased.error();
    for (const auto& e : *erased) push_model(e.slot);
    erased_.insert(erased_.end(), batch.begin(), batch.end());
    return std::nullopt;
  }

  // An erased binding erased again: a no-op unless its slot was reused.
  std::optional<StorageError> erase_stale() {
    if (erased_.empty()) return std::nullopt;
    const KeyBinding b = erased_[rng_() % erased_.size()];
    auto slot_live = std::find_if(live_.begin(), live_.end(), [&](const KeyBinding& l) { return l.key_slot == b.key_slot; });
    if (slot_live != live_.end() && slot_live->key_generation <= b.key_generation) return std::nullopt;
    auto erased = store_->tombstone_batch(std::span(&b, 1));
    if (!erased) return erased.error();
    const bool on_stack_before = slot_live == live_.end();
    if (on_stack_before && std::find(stack_.begin(), stack_.end(), b.key_slot) == stack_.end()) {
      // Reserved by nobody: the store puts it back on the stack.
      push_model(b.key_slot);
    }
    return std::nullopt;
  }

  // A reservation whose write never happened.
  std::optional<StorageError> reserve_and_release() {
    auto slot = store_->reserve_slot();
    if (!slot) return slot.error();
    reserve_model();
    auto released = store_->release_reserved_slot(*slot, next_atom_++);
    if (!released) return released.error();
    push_model(*slot);
    return std::nullopt;
  }

  std::optional<StorageError> reopen() {
    store_.reset();
    auto s = AtomStore::open(path_, kFileId, mac_, false);
    if (!s) return s.error();
    store_.emplace(std::move(*s));
    stack_.clear();
    for (uint32_t i = count_; i-- > 0;)
      if (std::none_of(live_.begin(), live_.end(), [&](const KeyBinding& l) { return l.key_slot == i; }))
        stack_.push_back(i);
    return std::nullopt;
  }

  fs::path path_;
  std::mt19937_64 rng_;
  Key32 mac_ = filled_key(1);
  Key32 kek_ = filled_key(2);
  std::optional<AtomStore> store_;
  std::vector<uint32_t> stack_;
  uint32_t count_ = 0;
  uint64_t next_atom_ = 1;
  std::vector<KeyBinding> live_, erased_;
};

std::vector<SlotRecord> snapshot(AtomStore& s) {
  std::vector<uint32_t> all(s.slot_count());
  for (uint32_t i = 0; i < all.size(); ++i) all[i] = i;
  auto read = s.read_slots(all);
  std::vector<SlotRecord> out;
  for (auto& r : *read) out.push_back(r ? *r : SlotRecord{~0ull, ~0ull, {}, SlotState::Free});
  return out;
}

struct Expected {
  std::vector<SlotRecord> pre, post;
};

// The shadow run: the same sequence without faults, up to and through step k.
Expected shadow(const fs::path& dir, uint64_t seed, int k) {
  Runner r(dir / "shadow.vantrel-atomkeys", seed);
  EXPECT_TRUE(r.start());
  for (int i = 0; i < k; ++i) EXPECT_FALSE(r.step().has_value());
  Expected e;
  e.pre = snapshot(r.store());
  if (k < kSteps) {
    EXPECT_FALSE(r.step().has_value());
  }
  e.post = snapshot(r.store());
  return e;
}

// `strict`: every slot exactly as before or after the step (a killed
// process runs no clean-up). Otherwise a slot may also end erased at a later
// generation, since the clean-up of a failed write burns generations.
void check_reopened(const fs::path& path, const Expected& e, bool strict, const std::string& where) {
  SCOPED_TRACE(where);
  Key32 mac = filled_key(1), kek = filled_key(2);
  auto s = AtomStore::open(path, kFileId, mac, false);
  ASSERT_TRUE(s) << s.error().display();
  auto got = snapshot(*s);
  ASSERT_TRUE(got.size() == e.pre.size() || got.size() == e.post.size()) << got.size();
  std::vector<uint32_t> expected_stack;
  for (uint32_t i = 0; i < got.size(); ++i) {
    const SlotRecord& g = got[i];
    const bool is_pre = i < e.pre.size() && g == e.pre[i];
    const bool is_post = i < e.post.size() && g == e.post[i];
    const uint64_t floor = i < e.pre.size() ? e.pre[i].generation : 0;
    const bool burnt = !strict && g.state != SlotState::Live && g.generation >= floor;
    // A growth is published before the write that needed it.
    const bool grown = i >= e.pre.size() && g == SlotRecord{};
    ASSERT_TRUE(is_pre || is_post || burnt || grown) << "slot " << i << " state " << int(g.state) << " gen " << g.generation;
    if (g.state == SlotState::Live) {
      auto key = storage::unwrap_key32(kek, g.wrapped_key);
      ASSERT_TRUE(key) << "slot " << i;
      ASSERT_TRUE(ct_equal(key->span(), atom_key(g.owner).span())) << "slot " << i;
    }
  }
  for (uint32_t i = static_cast<uint32_t>(got.size()); i-- > 0;)
    if (got[i].state != SlotState::Live) expected_stack.push_back(i);
  EXPECT_EQ(s->free_slots(), expected_stack);
}

TEST(AtomStoreModel, SequencesKeepTheFreeStackOfTheModel) {
  for (uint64_t seed = 1; seed <= 20; ++seed) {
    ScratchDir dir;
    Runner r(dir / "s.vantrel-atomkeys", seed);
    ASSERT_TRUE(r.start());
    for (int i = 0; i < kSteps * 3; ++i) {
      auto err = r.step();
      ASSERT_FALSE(err.has_value()) << err->display();
      ASSERT_TRUE(r.stack_matches_model()) << "seed " << seed << " step " << i;
    }
  }
}

TEST(AtomStoreModel, InjectedFailuresLeaveAConsistentStore) {
  for (uint64_t seed : {11u, 12u}) {
    for (uint64_t n = 1;; ++n) {
      ScratchDir dir;
      const fs::path path = dir / "s.vantrel-atomkeys";
      Runner r(path, seed);
      ASSERT_TRUE(r.start());
      arm_file_fault(FaultAction::FailWithEio, n);
      int k = 0;
      for (; k < kSteps; ++k)
        if (r.step().has_value()) break;
      const bool reached = file_fault_reached();
      disarm_file_fault();
      if (!reached) break;
      check_reopened(path, shadow(dir.path(), seed, k), false,
                     "seed " + std::to_string(seed) + " fault at " + std::to_string(n) + " step " + std::to_string(k));
      if (HasFatalFailure()) return;
    }
  }
}

TEST(AtomStoreModel, KilledProcessesLeaveAConsistentStore) {
  for (FaultAction action : {FaultAction::KillBefore, FaultAction::KillAfter}) {
    const uint64_t seed = 21;
    for (uint64_t n = 1;; ++n) {
      ScratchDir dir;
      const fs::path path = dir / "s.vantrel-atomkeys";
      int fds[2];
      ASSERT_EQ(::pipe(fds), 0);
      const pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        ::close(fds[0]);
        Runner r(path, seed);
        if (!r.start()) ::_exit(2);
        arm_file_fault(action, n);
        for (int k = 0; k < kSteps; ++k) {
          if (::write(fds[1], &k, sizeof k) != sizeof k) ::_exit(3);
          if (r.step().has_value()) ::_exit(4);
        }
        ::_exit(0);
      }
      ::close(fds[1]);
      int k = -1, v;
      while (::read(fds[0], &v, sizeof v) == sizeof v) k = v;
      ::close(fds[0]);
      int status = 0;
      ::waitpid(pid, &status, 0);
      if (WIFEXITED(status)) {
        ASSERT_EQ(WEXITSTATUS(status), 0);
        break;  // the sequence made fewer than n counted operations
      }
      ASSERT_TRUE(WIFSIGNALED(status));
      ASSERT_GE(k, 0);
      check_reopened(path, shadow(dir.path(), seed, k), true,
                     "kill at " + std::to_string(n) + " step " + std::to_string(k));
      if (HasFatalFailure()) return;
    }
  }
}

// A growth whose append was torn leaves bytes after the published slots; the
// next growth in the same process must still put its slots right after them.
TEST(AtomStoreModel, GrowthAfterATornAppendPublishesSlotsWhereTheHeaderSaysTheyAre) {
  ScratchDir dir;
  const fs::path path = dir / "s.vantrel-atomkeys";
  Key32 mac = filled_key(1);
  auto opened = AtomStore::open(path, kFileId, mac, true);
  ASSERT_TRUE(opened);
  std::optional<AtomStore> s(std::move(*opened));
  for (int i = 0; i < 256; ++i) ASSERT_TRUE(s->reserve_slot());
  auto torn = read_all(path);
  torn.resize(torn.size() + 1000, 0xAB);
  write_all_bytes(path, torn);
  auto slot = s->reserve_slot();
  ASSERT_TRUE(slot);
  EXPECT_EQ(*slot, 256u);
  ASSERT_TRUE(s->write_live(*slot, 5, wrapped_for(5)));
  s.reset();
  auto again = AtomStore::open(path, kFileId, mac, false);
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(again->slot_count(), 512u);
  EXPECT_EQ(fs::file_size(path), store_file_length(512));
}

}  // namespace
}  // namespace dz::core
