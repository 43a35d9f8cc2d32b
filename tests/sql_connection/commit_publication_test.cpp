// Commits of explicit transactions publish what they recorded for cached
// ANN indexes; a commit that fails on the way to the disk marks the tables
// failed, reports the storage error and leaves the connection Idle with the
// zone it had at BEGIN.
#include <cerrno>

#include "connection_fixture.hpp"
#include "sql/access/ann/ann_segment_header.hpp"
#include "sql/connection/ann_state.hpp"
#include "sql/connection/commit.hpp"
#include "storage/io/mmap_io.hpp"

namespace dz::sql::testing {
namespace {

using storage::StorageError;

struct FakeAnnIndex {
  uint64_t generation = 0;
  int64_t bound = -1;
};

std::optional<AnnCacheBounds> read_fake(std::type_index type, const void* object) {
  if (type != std::type_index(typeid(FakeAnnIndex))) return std::nullopt;
  const auto* f = static_cast<const FakeAnnIndex*>(object);
  return AnnCacheBounds{f->generation, f->bound};
}

// The file back end with a switch that makes every write and sync fail.
class SwitchableIo final : public storage::PageIo {
 public:
  SwitchableIo(std::unique_ptr<storage::PageIo> inner, std::shared_ptr<std::atomic<bool>> broken)
      : inner_(std::move(inner)), broken_(std::move(broken)) {}
  using R = Result<void, StorageError>;
  R read_at(uint64_t o, std::span<uint8_t> d) override { return inner_->read_at(o, d); }
  R write_at(uint64_t o, std::span<const uint8_t> d) override { return gate() ? inner_->write_at(o, d) : eio(); }
  R sync() override { return gate() ? inner_->sync() : eio(); }
  Result<uint64_t, StorageError> len() override { return inner_->len(); }
  R set_len(uint64_t n) override { return gate() ? inner_->set_len(n) : eio(); }
  R write_pages(std::span<const storage::FrameItem> i) override { return gate() ? inner_->write_pages(i) : eio(); }
  R write_page_refs(std::span<const storage::FrameRefItem> i) override {
    return gate() ? inner_->write_page_refs(i) : eio();
  }
  R write_pages_and_sync(std::span<const storage::FrameItem> i) override {
    return gate() ? inner_->write_pages_and_sync(i) : eio();
  }
  R write_at_and_set_byte(uint64_t b, uint8_t v, uint64_t o, std::span<const uint8_t> d) override {
    return gate() ? inner_->write_at_and_set_byte(b, v, o, d) : eio();
  }

 private:
  bool gate() const { return !broken_->load(); }
  static R eio() { return fail(StorageError(storage::IoError::from_errno(EIO))); }
  std::unique_ptr<storage::PageIo> inner_;
  std::shared_ptr<std::atomic<bool>> broken_;
};

class CommitPublicationTest : public ConnectionTest {
 protected:
  void SetUp() override {
    install_ann_cache_bounds_reader(read_fake);
    const fs::path base = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    std::string tmpl = (base / "dz-conn-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    auto b = builder();
    auto broken = broken_;
    b.io_factory([broken](storage::UniqueFd fd) -> Result<std::unique_ptr<storage::PageIo>, StorageError> {
      auto io = DZ_TRY(storage::MmapIo::open(std::move(fd)));
      return std::unique_ptr<storage::PageIo>(std::make_unique<SwitchableIo>(std::move(io), broken));
    });
    auto h = std::move(b).create();
    ASSERT_TRUE(h) << h.error().display();
    db_ = *h;
  }
  void TearDown() override {
    install_ann_cache_bounds_reader(nullptr);
    ConnectionTest::TearDown();
  }
  void put_index(std::string key, FakeAnnIndex index) {
    db_->extensions()->lock().put(key, std::make_shared<FakeAnnIndex>(index));
  }
  bool has(std::string_view key) {
    auto m = db_->extensions()->lock();
    bool found = false;
    m.for_each_any_with_prefix(key, [&](std::string_view k, std::type_index, const void*) {
      found = found || k == key;
      return true;
    });
    return found;
  }
  std::optional<uint64_t> dml_gen(std::string_view table) {
    auto m = db_->extensions()->lock();
    return ann_meta_dml_gen(m, table);
  }
  // A commit elsewhere, so that the connection's next commit, which changes
  // no page itself, lands on a newer generation.
  void commit_elsewhere() {
    auto w = db_->begin_write();
    ASSERT_TRUE(w) << w.error().display();
    ASSERT_TRUE(w->create_table("other" + std::to_string(++others_)));
    ASSERT_TRUE(std::move(*w).commit());
  }
  int others_ = 0;
  std::shared_ptr<std::atomic<bool>> broken_ = std::make_shared<std::atomic<bool>>(false);
};

TEST_F(CommitPublicationTest, WrittenTablesLoseTheirIndexesAppendsAboveTheBoundKeepThem) {
  auto c = open();
  // Recorded changes as the row writers leave them in the schema.
  ASSERT_TRUE(c->execute("BEGIN"));
  put_index("ann:t:1:l2", {1, 100});
  c->schema().written_tables.insert("t");
  ASSERT_TRUE(c->execute("COMMIT"));
  EXPECT_FALSE(has("ann:t:1:l2"));
  ASSERT_TRUE(dml_gen("t"));
  const uint64_t g1 = *dml_gen("t");
  EXPECT_FALSE(has("ann_pending:t"));

  put_index("ann:t:1:l2", {g1, 100});
  commit_elsewhere();
  ASSERT_TRUE(c->execute("BEGIN"));
  c->schema().appended_tables.emplace("t", 101);
  ASSERT_TRUE(c->execute("COMMIT"));
  EXPECT_TRUE(has("ann:t:1:l2"));
  EXPECT_EQ(dml_gen("t"), g1);
  EXPECT_TRUE(has("ann_append_history:t"));

  commit_elsewhere();
  ASSERT_TRUE(c->execute("BEGIN"));
  c->schema().appended_tables.emplace("t", 100);
  ASSERT_TRUE(c->execute("COMMIT"));
  EXPECT_FALSE(has("ann:t:1:l2"));
  EXPECT_GT(dml_gen("t").value_or(0), g1);
  EXPECT_TRUE(c->schema().written_tables.empty());
  EXPECT_TRUE(c->schema().appended_tables.empty());
}

TEST_F(CommitPublicationTest, FailedCommitMarksEveryRecordedTableFailed) {
  Schema schema;
  schema.extensions = db_->extensions();
  schema.written_tables.insert("t");
  schema.appended_tables.emplace("u", 5);
  put_index("ann:t:1:l2", {0, 100});
  put_index("ann:u:1:l2", {0, 100});
  auto w = db_->begin_write();
  ASSERT_TRUE(w) << w.error().display();
  const uint64_t id = w->txn_id();
  ASSERT_TRUE(w->create_table("changed"));
  broken_->store(true);
  auto r = commit_write_txn(std::move(*w), schema);
  broken_->store(false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), SqlError::Kind::Storage);
  for (const char* table : {"t", "u"}) {
    auto m = db_->extensions()->lock();
    auto failed = m.get<AnnFailedCommit>(ann_meta_key_failed_commit(table));
    ASSERT_TRUE(failed) << table;
    EXPECT_EQ(failed->txn_id, id);
    EXPECT_FALSE(m.get<AnnPendingList>(ann_meta_key_pending(table))) << table;
  }
  EXPECT_FALSE(has("ann:t:1:l2"));
  EXPECT_FALSE(has("ann:u:1:l2"));
  EXPECT_TRUE(schema.written_tables.empty());
  EXPECT_TRUE(schema.appended_tables.empty());
}

TEST_F(CommitPublicationTest, FailedCommitOfAnExplicitTransactionEndsItAsAtBegin) {
  auto c = open();
  ASSERT_EQ(run(*c, "CREATE TABLE t (id INTEGER PRIMARY KEY, v INTEGER)"), "ok");
  ASSERT_EQ(run(*c, "SET TIME ZONE 'Europe/Paris'"), "ok");
  ASSERT_EQ(run(*c, "BEGIN"), "ok");
  ASSERT_EQ(run(*c, "SET TIME ZONE 'Asia/Tokyo'"), "ok");
  ASSERT_EQ(run(*c, "INSERT INTO t VALUES (1, 1)"), "ok");
  put_index("ann:t:1:l2", {0, 100});
  broken_->store(true);
  auto r = c->execute("COMMIT");
  broken_->store(false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), SqlError::Kind::Storage);
  EXPECT_FALSE(c->in_transaction());
  EXPECT_EQ(c->session_zone().name, "Europe/Paris");
  EXPECT_TRUE(has("ann_failed_commit:t"));
  EXPECT_FALSE(has("ann:t:1:l2"));
  EXPECT_FALSE(has("ann_pending:t"));
  EXPECT_EQ(run(*c, "SAVEPOINT s"), "no active transaction");
}

// Persisting writes a whole segment in one transaction: when the disk fails
// on its way to the commit, the segment already stored stays whole, the
// failed build is not published, and the next persist succeeds.
TEST_F(CommitPublicationTest, PersistWhoseCommitFailsKeepsTheStoredSegment) {
  auto c = open();
  ASSERT_EQ(run(*c, "CREATE TABLE docs(id INTEGER PRIMARY KEY, emb VECTOR(2))"), "ok");
  ASSERT_EQ(run(*c, "CREATE INDEX docs_ann ON docs USING ann (emb) WITH (metric = 'l2')"), "ok");
  ASSERT_EQ(run(*c, "INSERT INTO docs VALUES (1, '[1,0]'::VECTOR(2)), (2, '[0,1]'::VECTOR(2)), (3, '[1,1]'::VECTOR(2))"), "ok");
  ASSERT_TRUE(c->persist_ann_index("docs", "emb"));
  auto stored = [&] {
    txn::ReadTxn r = db_->begin_read();
    std::vector<std::vector<uint8_t>> chunks;
    for (uint32_t i = 0;; ++i) {
      auto v = r.table_get("__annseg_docs", ann_segment_chunk_key(i));
      if (!v || !*v) break;
      chunks.push_back(**v);
    }
    return chunks;
  };
  const auto before = stored();
  ASSERT_GE(before.size(), 2u);
  auto generation = [&] {
    auto s = c->ann_cache_status("docs", "emb");
    return s && *s ? (*s)->generation : 0;
  };
  const uint64_t published = generation();
  set_persist_ann_build_hook([this] { broken_->store(true); });
  auto failed = c->persist_ann_index("docs", "emb");
  set_persist_ann_build_hook(nullptr);
  broken_->store(false);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), SqlError::Kind::Storage);
  EXPECT_EQ(stored(), before);
  EXPECT_EQ(generation(), published);
  ASSERT_EQ(run(*c, "INSERT INTO docs VALUES (4, '[2,2]'::VECTOR(2))"), "ok");
  auto near = c->query("SELECT id FROM docs ORDER BY emb <-> '[2,2]'::VECTOR(2) LIMIT 1", {});
  ASSERT_TRUE(near) << near.error().display();
  EXPECT_EQ(near->rows[0][0].as_integer(), 4);
  ASSERT_TRUE(c->persist_ann_index("docs", "emb"));
  EXPECT_GE(stored().size(), 2u);
}

}  // namespace
}  // namespace dz::sql::testing
