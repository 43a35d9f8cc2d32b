#include "dz_engine.hpp"

#include <fcntl.h>

#include <optional>

#include "base/le.hpp"
#include "storage/crypto/keys.hpp"
#include "storage/io/mmap_io.hpp"
#include "storage/page/branch_node.hpp"
#include "storage/page/leaf_node.hpp"
#include "txn/manager.hpp"
#include "txn/page_reader.hpp"
#include "txn/read_txn.hpp"
#include "txn/write_txn.hpp"

namespace bench {

namespace {

using namespace dz;
using dz::storage::PageId;
namespace page = dz::storage::page;

constexpr std::string_view kTable = "t";
constexpr uint32_t kMacDomain = 1;

// One pair of random keys per run: every file of the run is opened with them.
struct RunKeys {
  storage::Key32 data = storage::random_key32();
  storage::Key32 mac = storage::random_key32();
};
const RunKeys& run_keys() {
  static RunKeys keys;
  return keys;
}

txn::SyncMode sync_mode(Sync s) {
  switch (s) {
    case Sync::Full: return txn::SyncMode::Full;
    case Sync::Normal: return txn::SyncMode::Normal;
    case Sync::Off: return txn::SyncMode::Off;
  }
  return txn::SyncMode::Full;
}

template <class T>
T ok(Result<T, storage::StorageError> r, const char* what) {
  if (!r) fatal(std::string("ours: ") + what + ": " + r.error().display());
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

class DzEngine final : public Engine {
 public:
  explicit DzEngine(const OpenSpec& spec) {
    int flags = O_RDWR | O_CLOEXEC | (spec.create ? O_CREAT | O_TRUNC : 0);
    int fd = ::open(spec.path.c_str(), flags, 0600);
    if (fd < 0) fatal("ours: cannot open " + spec.path);
    auto io = ok(storage::MmapIo::open(storage::UniqueFd(fd)), "map file");
    const RunKeys& keys = run_keys();
    if (spec.create) {
      storage::Tag32 check = storage::hmac_sha256_key_over_32(keys.mac, keys.data);
      mgr_ = ok(txn::TxnManager::create(std::move(io), keys.data, keys.mac, kMacDomain, 1, check,
                                        spec.cache_pages, sync_mode(spec.sync)),
                "create");
      begin();
      ok(writer_->create_table(kTable), "create table");
      commit();
    } else {
      mgr_ = ok(txn::TxnManager::open(std::move(io), keys.data, keys.mac, kMacDomain,
                                      spec.cache_pages, sync_mode(spec.sync), true),
                "open");
    }
  }

  void begin() override {
    auto w = ok(mgr_->begin_write(), "begin write");
    writer_.emplace(std::move(*w));
  }

  void insert(uint64_t key, std::span<const uint8_t> value) override {
    uint8_t k[8];
    store_be64(k, key);
    ok(writer_->table_insert(kTable, k, value), "insert");
  }

  void commit() override {
    txn::WriteTxn w = std::move(*writer_);
    writer_.reset();
    ok(std::move(w).commit(), "commit");
  }

  bool get(uint64_t key, std::vector<uint8_t>& value) override {
    uint8_t k[8];
    store_be64(k, key);
    txn::ReadTxn snap = mgr_->begin_read();
    auto v = ok(snap.table_get(kTable, k), "point lookup");
    if (!v) return false;
    value = std::move(*v);
    return true;
  }

  // A depth-first walk in key order through the pool with the leaf
  // prefetch a table scan uses; values are read where they lie.
  uint64_t scan_value_bytes() override {
    txn::ReadTxn snap = mgr_->begin_read();
    txn::TableDescriptor table = ok(snap.resolve_table(kTable), "resolve table");
    txn::ReaderBounds bounds{snap.txn_id(), snap.record().high_water_mark};
    txn::PageCursorPath path(*mgr_, snap.page_cache(), bounds);
    std::vector<PageId> stack{table.root_page};
    uint64_t bytes = 0;
    uint8_t mix = 0;
    while (!stack.empty()) {
      PageId id = stack.back();
      stack.pop_back();
      storage::PageRef pg = ok(path.fetch_page(id, stack), "scan");
      storage::BodyView b = pg->bytes();
      size_t cells = page::cell_count(b);
      if (page::page_type(b) == static_cast<uint16_t>(storage::PageType::Branch)) {
        stack.push_back(page::link(b));
        for (size_t i = cells; i-- > 0;) stack.push_back(storage::branch_node::child_at(b, i));
        continue;
      }
      for (size_t i = 0; i < cells; ++i) {
        storage::LeafCell cell = storage::leaf_node::read_cell(b, i);
        // The benchmark's values (100 and 1,000 bytes) are always stored inline.
        if (cell.kind != storage::ValueKind::Inline) fatal("ours: scan met a non-inline value");
        if (!cell.value.empty()) mix ^= cell.value[0];
        bytes += cell.value.size();
      }
    }
    sink_ = mix;
    return bytes;
  }

 private:
  std::unique_ptr<txn::TxnManager> mgr_;
  std::optional<txn::WriteTxn> writer_;
  volatile uint8_t sink_ = 0;
};

}  // namespace

std::unique_ptr<Engine> open_dz(const OpenSpec& spec) { return std::make_unique<DzEngine>(spec); }

}  // namespace bench
