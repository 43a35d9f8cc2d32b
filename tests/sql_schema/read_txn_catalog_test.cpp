#include <gtest/gtest.h>

#include "sql/schema/catalog_load.hpp"
#include "sql/schema/read_txn_catalog.hpp"
#include "sql/schema/write_txn_catalog.hpp"
#include "sql/schema/table_record.hpp"
#include "storage/crypto/keys.hpp"
#include "storage/io/memory_io.hpp"
#include "test_support.hpp"
#include "txn/manager.hpp"
#include "txn/write_txn.hpp"

namespace dz::sql {
namespace {

storage::Key32 key_of(uint8_t fill) {
  std::array<uint8_t, 32> b;
  for (size_t i = 0; i < 32; ++i) b[i] = static_cast<uint8_t>(fill + i);
  return storage::Key32(std::span<const uint8_t, 32>(b));
}

std::unique_ptr<txn::TxnManager> create_manager() {
  const storage::Key32 data = key_of(0x11), mac = key_of(0x22);
  auto m = txn::TxnManager::create(std::make_unique<storage::MemoryIo>(), data, mac, 7, 0x1234,
                                   storage::hmac_sha256_key_over_32(mac, data), 64, txn::SyncMode::Off);
  EXPECT_TRUE(m) << m.error().display();
  return std::move(*m);
}

std::span<const uint8_t> bytes_of(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// Commits catalog records through a real write transaction.
void commit_records(txn::TxnManager& m, const std::vector<std::pair<std::string_view, std::pair<std::string, std::vector<uint8_t>>>>& records) {
  auto w = m.begin_write();
  ASSERT_TRUE(w && *w) << (w ? "busy" : w.error().display());
  txn::WriteTxn& txn = **w;
  for (std::string_view tree : kCatalogTrees) {
    auto state = txn.ensure_table(tree);
    ASSERT_TRUE(state);
    if (!*state) {
      ASSERT_TRUE(txn.create_table(tree));
    }
  }
  for (const auto& [tree, entry] : records) {
    auto inserted = txn.table_insert(tree, bytes_of(entry.first), entry.second);
    ASSERT_TRUE(inserted) << inserted.error().display();
  }
  auto committed = std::move(txn).commit();
  ASSERT_TRUE(committed) << committed.error().display();
}

TEST(ReadTxnCatalog, LoadsCommittedRecordsAndRevalidates) {
  auto m = create_manager();
  const CatalogDatabase db{m->id(), m->generation(), nullptr};
  {
    txn::ReadTxn r = m->begin_read();
    ReadTxnCatalog snap(r);
    Schema s;
    ASSERT_TRUE(s.load_cached(db, snap));
    for (const CatalogTreeState& st : s.catalog_state) EXPECT_FALSE(st.present);
  }
  const TableSchema t = testing::make_table("t", {testing::column("id", ValueKind::Integer)}, {0});
  ViewDef long_view{"v", "SELECT " + std::string(5000, '1'), {"x"}};  // beyond an inline value
  commit_records(*m, {{kSchemaTree, {"t", *encode_table_schema(t)}}, {kViewsTree, {"v", *encode_view_def(long_view)}}});

  Schema s;
  txn::ReadTxn r = m->begin_read();
  ReadTxnCatalog snap(r);
  ASSERT_TRUE(s.load_cached(CatalogDatabase{m->id(), m->generation(), nullptr}, snap));
  ASSERT_NE(s.table("t"), nullptr);
  ASSERT_EQ(s.views.count("v"), 1u);
  EXPECT_EQ(s.views["v"].sql, long_view.sql);
  for (const CatalogTreeState& st : s.catalog_state) EXPECT_TRUE(st.present);

  // A commit that changes no catalog tree keeps the catalog states.
  {
    auto w = m->begin_write();
    ASSERT_TRUE(w && *w);
    ASSERT_TRUE((*w)->create_table("rows"));
    ASSERT_TRUE((*w)->table_insert("rows", bytes_of("k"), bytes_of("v")));
    ASSERT_TRUE(std::move(**w).commit());
  }
  txn::ReadTxn later = m->begin_read();
  ReadTxnCatalog later_snap(later);
  const CatalogStates before = s.catalog_state;
  const uint64_t g = s.generation;
  ASSERT_TRUE(s.load_cached(CatalogDatabase{m->id(), m->generation(), nullptr}, later_snap));
  EXPECT_EQ(s.catalog_state, before);
  EXPECT_EQ(s.generation, g);

  CancelFlag cancel = CancelFlag::make();
  cancel.cancel();
  txn::ReadTxn third = m->begin_read();
  ReadTxnCatalog cancelled(third, cancel);
  EXPECT_TRUE(Schema::load_from_snapshot(nullptr, cancelled, 0).error().is_interrupted());
}

// Constraint indexes built, and undone, inside a real write transaction.
TEST(WriteTxnCatalog, ConstraintIndexesOnRealTransactions) {
  for (bool duplicate : {false, true}) {
    auto m = create_manager();
    const TableSchema t = testing::make_table(
        "t", {testing::collated(testing::column("k", ValueKind::Text, false), Collation::NoCase)}, {0});
    {
      auto w = m->begin_write();
      ASSERT_TRUE(w && *w);
      WriteTxnCatalog txn(**w, m->id());
      ASSERT_TRUE(ensure_catalog_trees(txn));
      ASSERT_TRUE(Schema::store_table(txn, t));
      ASSERT_TRUE(txn.create_table("t"));
      for (const char* k : {"A", duplicate ? "a" : "b"}) {
        const testing::StoredEntry e = testing::stored_entry(t, {Value::text(k)});
        ASSERT_TRUE(txn.table_insert("t", e.key, e.row, false));
      }
      ASSERT_TRUE(std::move(**w).commit());
    }
    auto w = m->begin_write();
    ASSERT_TRUE(w && *w);
    WriteTxnCatalog txn(**w, m->id());
    Schema s;
    auto outcome = s.load(CatalogDatabase{m->id(), m->generation(), nullptr}, txn);
    auto tree = (*w)->ensure_table("__idx_t___pk_t");
    ASSERT_TRUE(tree);
    if (duplicate) {
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error().display(),
                "unique constraint violated on index 'primary key of 't' under its declared collation'");
      EXPECT_FALSE(*tree);
      EXPECT_EQ(s.table("t")->find_index("__pk_t"), nullptr);
    } else {
      ASSERT_TRUE(outcome) << outcome.error().display();
      EXPECT_TRUE(*tree);
      EXPECT_NE(s.table("t")->find_index("__pk_t"), nullptr);
      size_t entries = 0;
      ASSERT_TRUE(txn.table_get_with("__idx_t___pk_t", [&](ByteSpan, ByteSpan) -> Result<void, SqlError> {
        ++entries;
        return {};
      }));
      EXPECT_EQ(entries, 2u);
    }
  }
}

}  // namespace
}  // namespace dz::sql
