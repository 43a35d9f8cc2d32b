// A forget of a sealed region cut by a power loss before each file operation
// of the atom key store, and before each write and sync of the database, in
// turn: from the cut on nothing reaches either file. The key store then holds
// what its completed syncs made durable, and every block written since may
// come back old, new or torn. From every such image the store opens, the
// atoms left alone keep their keys, and an erased key is never live once
// the database may hold the rows' deletion (any of its writes was issued) or
// the forget returned; once it returned, the wrapped keys are nowhere in the
// file. Run whole, the forget makes the store's two flushes and no more.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

#include "core/atom_store.hpp"
#include "core/file_ops.hpp"
#include "mem/atoms/atom_operations.hpp"
#include "mem/sealed/forget.hpp"
#include "mem_fixture.hpp"
#include "storage/io/mmap_io.hpp"

namespace dz::mem::testing {
namespace {

using M = EmbeddingMetric;
using storage::StorageError;
const std::string kTable = "memory_atoms_d4_l2_enc";
constexpr size_t kBlock = 512;

// The database file's writes and syncs: the n-th fails and so does every one
// after it, and once the key store's cut was reached, every one fails too.
// The first operation that fails cuts the key store as well.
std::atomic<uint64_t> g_db_ops{0};
std::atomic<uint64_t> g_db_cut{0};
std::atomic<uint64_t> g_db_writes{0};
std::atomic<bool> g_cut{false};
std::atomic<uint64_t> g_store_ops_at_cut{0};

class CutIo final : public storage::PageIo {
 public:
  explicit CutIo(std::unique_ptr<storage::PageIo> inner) : inner_(std::move(inner)) {}
  Result<void, StorageError> read_at(uint64_t offset, std::span<uint8_t> dst) override {
    return inner_->read_at(offset, dst);
  }
  Result<void, StorageError> write_at(uint64_t offset, std::span<const uint8_t> data) override {
    return write([&] { return inner_->write_at(offset, data); });
  }
  Result<void, StorageError> sync() override { return op([&] { return inner_->sync(); }); }
  Result<uint64_t, StorageError> len() override { return inner_->len(); }
  Result<void, StorageError> set_len(uint64_t length) override {
    return write([&] { return inner_->set_len(length); });
  }
  Result<void, StorageError> write_pages(std::span<const storage::FrameItem> items) override {
    return write([&] { return inner_->write_pages(items); });
  }
  Result<void, StorageError> write_page_refs(std::span<const storage::FrameRefItem> items) override {
    return write([&] { return inner_->write_page_refs(items); });
  }
  Result<void, StorageError> write_pages_and_sync(std::span<const storage::FrameItem> items) override {
    return write([&] { return inner_->write_pages_and_sync(items); });
  }
  Result<void, StorageError> write_at_and_set_byte(uint64_t byte_offset, uint8_t byte, uint64_t offset,
                                                   std::span<const uint8_t> data) override {
    return write([&] { return inner_->write_at_and_set_byte(byte_offset, byte, offset, data); });
  }

 private:
  template <class Op>
  Result<void, StorageError> write(Op o) {
    return op([&] {
      ++g_db_writes;
      return o();
    });
  }
  template <class Op>
  Result<void, StorageError> op(Op o) {
    const uint64_t n = g_db_ops.fetch_add(1) + 1;
    const uint64_t cut = g_db_cut.load();
    if (g_cut.load() || core::file_fault_reached() || (cut != 0 && n >= cut)) {
      if (!g_cut.exchange(true)) {
        g_store_ops_at_cut = core::counted_file_operations();
        core::arm_file_fault(core::FaultAction::FailWithEio, 1, 1u << 30);
      }
      return fail(StorageError::io(storage::IoError::from_errno(EIO)));
    }
    return o();
  }
  std::unique_ptr<storage::PageIo> inner_;
};

std::vector<uint8_t> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void write_file(const fs::path& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

enum class Target { KeyStore, Database };

struct Binding {
  int64_t atom = 0;
  uint32_t slot = 0;
  storage::WrappedKey wrapped{};
};

struct Stop {
  bool returned = false;       // the forget returned its receipt
  bool db_written = false;     // the database got a write of the forget
  bool reached = false;        // the cut came before the forget ended
  uint64_t store_ops = 0;      // the key store's operations begun before a database cut
  uint64_t syncs = 0;          // the key store's syncs begun
  std::vector<uint8_t> image;  // the key store as the cut left it
};

class ForgetPowerCutTest : public MemTest {
 protected:
  // Region "s" with five atoms and edges between them; a and b are forgotten.
  void build_template() {
    {
      auto e = engine();
      ASSERT_TRUE(e->create_encrypted_region("s", E(4, M::L2, "m")));
      for (int i = 0; i < 5; ++i) {
        AtomInput in;
        in.kind = "fact";
        in.text = "atom " + std::to_string(i);
        auto id = remember(*e, "s", in, {}, nullptr);
        ASSERT_TRUE(id) << id.error().display();
        ids_.push_back(*id);
      }
      for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(link(*e, "s", ids_[i], ids_[(i + 1) % 5], EdgeKind::Causes, 1.0f, nullptr));
      }
    }
    auto bound = conn()->query("SELECT id, key_slot FROM " + kTable + " ORDER BY id", {});
    ASSERT_TRUE(bound) << bound.error().display();
    std::vector<uint32_t> slots;
    for (const auto& row : bound->rows) {
      bindings_.push_back(Binding{row[0].as_integer(), static_cast<uint32_t>(row[1].as_integer()), {}});
      slots.push_back(bindings_.back().slot);
    }
    auto records = db_->read_atom_key_slots(slots);
    ASSERT_TRUE(records);
    for (size_t i = 0; i < slots.size(); ++i) bindings_[i].wrapped = (*records)[i]->wrapped_key;
    store_path_ = db_->key_stores().atom_store_path();
    file_id_ = db_->key_stores().file_id();
    mac_ = *db_->key_stores().mac_key();
    db_.reset();
    template_ = dir_ / "template";
    fs::create_directory(template_);
    for (const auto& entry : fs::directory_iterator(dir_))
      if (entry.is_regular_file()) fs::copy_file(entry.path(), template_ / entry.path().filename());
    before_ = read_file(store_path_);
  }

  // The forget of a and b, cut before the n-th operation of `target`.
  Stop run_cut(Target target, uint64_t n) {
    for (const auto& entry : fs::directory_iterator(template_))
      fs::copy_file(entry.path(), dir_ / entry.path().filename(), fs::copy_options::overwrite_existing);
    core::DatabaseBuilder b = builder(true);
    b.sync_mode(txn::SyncMode::Full);
    b.io_factory([](storage::UniqueFd fd) -> Result<std::unique_ptr<storage::PageIo>, StorageError> {
      auto io = DZ_TRY(storage::MmapIo::open(std::move(fd)));
      return std::unique_ptr<storage::PageIo>(std::make_unique<CutIo>(std::move(io)));
    });
    Stop stop;
    {
      auto h = std::move(b).open();
      EXPECT_TRUE(h) << h.error().display();
      if (!h) return stop;
      auto e = MemoryEngine::open(*h);
      EXPECT_TRUE(e);
      if (!e) return stop;
      EXPECT_TRUE((*e)->attach_existing_region("s", E(4, M::L2, "m"), CancelFlag(), false));
      g_db_ops = 0;
      g_db_writes = 0;
      g_store_ops_at_cut = 0;
      g_cut = false;
      g_db_cut = target == Target::Database ? n : 0;
      core::arm_file_fault(core::FaultAction::FailWithEio, target == Target::KeyStore ? n : 1u << 30, 1u << 30);
      const std::vector<int64_t> ids = {bindings_[0].atom, bindings_[1].atom};
      const uint64_t syncs = core::file_syncs();
      stop.returned = bool(forget(**e, "s", ids, false));
      stop.syncs = core::file_syncs() - syncs;
      stop.store_ops = g_cut.load() ? g_store_ops_at_cut.load() : core::counted_file_operations();
      stop.reached = g_cut.load() || core::file_fault_reached();
      stop.db_written = g_db_writes.load() > 0;
      core::disarm_file_fault();
      g_db_cut = 0;
      g_cut = true;  // nothing more reaches the database while it closes
    }
    g_cut = false;
    stop.image = read_file(store_path_);
    return stop;
  }

  // One image a power cut could leave: blocks written by a completed sync
  // as written, every other changed block old, new or torn.
  std::vector<uint8_t> cut_image(const Stop& stop, bool first_synced, bool second_synced, std::mt19937_64& rng,
                                 int mode) const {
    std::vector<uint8_t> out = before_;
    for (size_t at = 0; at + kBlock <= out.size(); at += kBlock) {
      if (std::equal(out.begin() + at, out.begin() + at + kBlock, stop.image.begin() + at)) continue;
      // A changed block is a forgotten atom's chosen copy (the one that
      // held its key) or its sibling.
      const bool held_key = std::search(before_.begin() + at, before_.begin() + at + kBlock,
                                        bindings_[0].wrapped.begin(), bindings_[0].wrapped.end()) !=
                                before_.begin() + at + kBlock ||
                            std::search(before_.begin() + at, before_.begin() + at + kBlock,
                                        bindings_[1].wrapped.begin(), bindings_[1].wrapped.end()) !=
                                before_.begin() + at + kBlock;
      const bool durable = held_key ? first_synced : second_synced;
      const int pick = durable ? 1 : mode == 0 ? 0 : mode == 1 ? 1 : static_cast<int>(rng() % 3);
      if (pick == 1) std::copy(stop.image.begin() + at, stop.image.begin() + at + kBlock, out.begin() + at);
      if (pick == 2) std::generate(out.begin() + at, out.begin() + at + kBlock, [&] { return uint8_t(rng()); });
    }
    return out;
  }

  void check_image(const std::vector<uint8_t>& image, bool erased, bool returned, const std::string& where) {
    SCOPED_TRACE(where);
    const fs::path path = dir_ / "cut.vantrel-atomkeys";
    write_file(path, image);
    auto store = core::AtomStore::open(path, file_id_, mac_, false);
    ASSERT_TRUE(store) << store.error().display();
    for (size_t i = 0; i < bindings_.size(); ++i) {
      const Binding& b = bindings_[i];
      auto records = store->read_slots(std::span(&b.slot, 1));
      ASSERT_TRUE(records && records->front()) << "slot " << b.slot;
      const core::SlotRecord& r = *records->front();
      const bool live = r.state == core::SlotState::Live && r.owner == static_cast<uint64_t>(b.atom);
      if (i >= 2) {
        EXPECT_TRUE(live) << "the key of atom " << b.atom << ", not forgotten, is gone";
      } else if (erased) {
        EXPECT_FALSE(live) << "the erased key of atom " << b.atom << " came back";
      }
      if (i < 2 && returned) {
        EXPECT_EQ(std::search(image.begin(), image.end(), b.wrapped.begin(), b.wrapped.end()), image.end())
            << "the wrapped key of atom " << b.atom << " is still in the file";
      }
    }
  }

  std::vector<int64_t> ids_;
  std::vector<Binding> bindings_;
  std::string store_path_;
  uint64_t file_id_ = 0;
  Key32 mac_{};
  fs::path template_;
  std::vector<uint8_t> before_;
};

TEST_F(ForgetPowerCutTest, EveryCutKeepsErasedKeysGoneAndOtherKeysLive) {
  build_template();
  if (HasFatalFailure()) return;
  // Run whole: two erased keys, their chosen copies then their siblings,
  // each pair flushed once.
  const Stop whole = run_cut(Target::KeyStore, 1u << 30);
  ASSERT_TRUE(whole.returned);
  EXPECT_EQ(whole.syncs, 2u);
  ASSERT_EQ(whole.store_ops, 6u);
  std::mt19937_64 rng(77);
  int cuts = 0;
  for (Target target : {Target::KeyStore, Target::Database}) {
    for (uint64_t n = 1;; ++n) {
      const Stop stop = run_cut(target, n);
      if (!stop.reached) {
        EXPECT_TRUE(stop.returned);
        break;
      }
      ++cuts;
      // The key store's operations run in one order: two chosen copies,
      // their flush, two siblings, their flush. Cut before its n-th, the
      // first n - 1 are done; the database may have been written meanwhile
      // only once the first flush was done. Cut in the database, the store
      // had begun `store_ops` of them: the first flush, begun before the
      // rows' commit wrote anything, was done; the second counts as done
      // only when the forget returned.
      const bool first_synced =
          stop.returned || (target == Target::KeyStore ? n - 1 >= 3 : stop.store_ops >= 3);
      const bool second_synced = target == Target::KeyStore ? n - 1 >= 6 : stop.returned;
      const bool erased = stop.db_written || stop.returned;
      if (target == Target::KeyStore && erased) {
        EXPECT_TRUE(first_synced) << "the database was written before the keys' first flush, cut before " << n;
      }
      for (int mode = 0; mode < 8; ++mode) {
        check_image(cut_image(stop, first_synced, second_synced, rng, mode), erased, stop.returned,
                    std::string(target == Target::KeyStore ? "key store" : "database") + " cut before " +
                        std::to_string(n) + ", variant " + std::to_string(mode));
        if (HasFatalFailure()) return;
      }
      ASSERT_LT(n, 200u);
    }
  }
  EXPECT_GT(cuts, 6);
}

}  // namespace
}  // namespace dz::mem::testing
