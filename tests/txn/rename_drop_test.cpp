// Renaming and dropping named tables: the catalog entry moves or goes, the
// tree keeps its pages, and a catalog emptied by drops shrinks back.
#include <gtest/gtest.h>

#include <string>
#include <unordered_map>
#include <utility>

#include "fixture.hpp"
#include "storage/io/commit_slot.hpp"
#include "storage/page/page.hpp"

namespace dz::txn::test {
namespace {

namespace page = storage::page;
using storage::StorageErrorKind;

// Two distinct names whose catalog hashes are equal (a birthday search).
std::pair<std::string, std::string> colliding_names(std::string_view prefix) {
  std::unordered_map<uint32_t, std::string> seen;
  for (uint64_t i = 0;; ++i) {
    std::string name = std::string(prefix) + std::to_string(i);
    auto [it, fresh] = seen.emplace(storage::named_table_hash(name), name);
    if (!fresh) return {it->second, name};
  }
}

Db with_table(std::string_view name, uint64_t rows) {
  Db db = Db::create();
  WriteTxn w = db.write();
  EXPECT_TRUE(w.create_table(name).has_value());
  for (uint64_t i = 0; i < rows; ++i) EXPECT_TRUE(w.table_insert(name, be64(i), pattern(300, i)).has_value());
  EXPECT_TRUE(std::move(w).commit().has_value());
  return db;
}

TEST(RenameTable, MovesTheTreeAcrossCommitAndReopen) {
  Db db = with_table("t", 500);
  WriteTxn w = db.write();
  ASSERT_TRUE(w.table_entry_count("t").has_value());
  const PageId root = w.table_meta("t")->root;
  ASSERT_TRUE(w.rename_table("t", "u").has_value());
  EXPECT_EQ(w.table_meta("u")->entry_count, 500u);
  EXPECT_EQ(w.table_meta("u")->root, root);
  auto gone = w.table_entry_count("t");
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(gone.error().is(StorageErrorKind::TableNotFound));
  ASSERT_TRUE(std::move(w).commit().has_value());

  db.reopen();
  ReadTxn snap = db.mgr->begin_read();
  EXPECT_EQ(snap.resolve_table("u")->entry_count, 500u);
  EXPECT_EQ(*snap.table_get("u", be64(7)).value(), pattern(300, 7));
  EXPECT_FALSE(snap.resolve_table("t").has_value());
  FileCheck check = check_file(*db.mgr);
  EXPECT_TRUE(check.problems.empty()) << check.problems.front();
  EXPECT_EQ(check.tables.count("t"), 0u);
  EXPECT_EQ(check.tables.at("u").size(), 500u);
}

TEST(RenameTable, Refusals) {
  Db db = with_table("t", 3);
  {
    WriteTxn w = db.write();
    ASSERT_TRUE(w.create_table("v").has_value());
    ASSERT_TRUE(std::move(w).commit().has_value());
  }
  struct Case {
    const char* from;
    const char* to;
    StorageErrorKind kind;
    const char* text;
  };
  const Case cases[] = {
      {"t", "t", StorageErrorKind::TableAlreadyExists, "t"},
      {"t", "v", StorageErrorKind::TableAlreadyExists, "v"},
      {"nope", "w", StorageErrorKind::TableNotFound, "nope"},
  };
  for (const Case& c : cases) {
    WriteTxn w = db.write();
    auto r = w.rename_table(c.from, c.to);
    ASSERT_FALSE(r.has_value()) << c.from << " -> " << c.to;
    EXPECT_TRUE(r.error().is(c.kind)) << r.error().display();
    EXPECT_NE(std::string(r.error().display()).find(c.text), std::string::npos) << r.error().display();
    // A refused rename leaves the transaction usable and the tables as they were.
    EXPECT_EQ(w.table_entry_count("t").value(), 3u);
    EXPECT_EQ(w.table_entry_count("v").value(), 0u);
  }
}

TEST(RenameTable, NameHashMayCollideOnlyWithTheOldName) {
  auto [a, b] = colliding_names("n");
  {
    Db db = with_table(a, 2);
    WriteTxn w = db.write();
    auto r = w.rename_table(a, b);
    ASSERT_TRUE(r.has_value()) << r.error().display();
    ASSERT_TRUE(std::move(w).commit().has_value());
    db.reopen();
    EXPECT_EQ(db.mgr->begin_read().resolve_table(b)->entry_count, 2u);
  }
  {
    Db db = with_table(a, 2);
    WriteTxn w = db.write();
    ASSERT_TRUE(w.create_table("other").has_value());
    auto r = w.rename_table("other", b);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is(StorageErrorKind::NamedTableHashCollision)) << r.error().display();
  }
}

TEST(RenameTable, WithinOneTransactionAfterCreateAndDrop) {
  Db db = with_table("t", 4);
  WriteTxn w = db.write();
  // The target name was freed in this transaction; a table created in it
  // can be renamed before its first commit.
  ASSERT_TRUE(w.create_table("u").has_value());
  ASSERT_TRUE(w.drop_table("u").has_value());
  ASSERT_TRUE(w.rename_table("t", "u").has_value());
  ASSERT_TRUE(w.create_table("fresh").has_value());
  ASSERT_TRUE(w.table_insert("fresh", be64(1), bytes_of("x")).has_value());
  ASSERT_TRUE(w.rename_table("fresh", "t").has_value());
  ASSERT_TRUE(std::move(w).commit().has_value());
  ReadTxn snap = db.mgr->begin_read();
  EXPECT_EQ(snap.resolve_table("u")->entry_count, 4u);
  EXPECT_EQ(snap.resolve_table("t")->entry_count, 1u);
  FileCheck check = check_file(*db.mgr);
  EXPECT_TRUE(check.problems.empty()) << check.problems.front();
}

TEST(DropTable, DropAndRecreateInOneTransactionIsEmpty) {
  Db db = with_table("t", 50);
  WriteTxn w = db.write();
  ASSERT_TRUE(w.drop_table("t").has_value());
  ASSERT_TRUE(w.create_table("t").has_value());
  EXPECT_EQ(w.table_entry_count("t").value(), 0u);
  ASSERT_TRUE(std::move(w).commit().has_value());
  EXPECT_EQ(db.mgr->begin_read().resolve_table("t")->entry_count, 0u);
  FileCheck check = check_file(*db.mgr);
  EXPECT_TRUE(check.problems.empty()) << check.problems.front();
}

// Dropping every table of a catalog that spans many leaves gives those
// leaves and branches back: the catalog ends as one root leaf, again after
// a second round.
TEST(DropTable, EmptiedCatalogCollapsesToOneLeaf) {
  Db db = Db::create();
  auto names = [](int i) { return "table_with_a_longish_name_" + std::to_string(i); };
  auto create_all = [&] {
    WriteTxn w = db.write();
    for (int i = 0; i < 1500; ++i) ASSERT_TRUE(w.create_table(names(i)).has_value());
    ASSERT_TRUE(std::move(w).commit().has_value());
  };
  auto drop_all = [&] {
    WriteTxn w = db.write();
    for (int i = 0; i < 1500; ++i) ASSERT_TRUE(w.drop_table(names(i)).has_value());
    ASSERT_TRUE(std::move(w).commit().has_value());
  };
  auto catalog_root_type = [&] {
    WriteTxn w = db.write();
    PageId root = db.mgr->commit_record().catalog_root;
    EXPECT_TRUE(w.ensure_page_loaded(root).has_value());
    return page::page_type(w.dirty_pages().at(root)->bytes());
  };
  create_all();
  ASSERT_EQ(catalog_root_type(), static_cast<uint16_t>(storage::PageType::Branch));
  drop_all();
  EXPECT_EQ(catalog_root_type(), static_cast<uint16_t>(storage::PageType::Leaf));
  create_all();
  drop_all();
  EXPECT_EQ(catalog_root_type(), static_cast<uint16_t>(storage::PageType::Leaf));
  FileCheck check = check_file(*db.mgr);
  EXPECT_TRUE(check.problems.empty()) << check.problems.front();
  EXPECT_TRUE(check.tables.empty());
}

}  // namespace
}  // namespace dz::txn::test
