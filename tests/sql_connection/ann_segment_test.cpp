// Persisted ANN segments through a connection: the manifest, loading after a
// reopen, refusals of damaged or stale segments (the query still answers from
// a rebuild), persist's own refusals, and the cache's currency across
// appends and other writes.
#include <fmt/format.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "base/hash.hpp"
#include "base/le.hpp"
#include "connection_fixture.hpp"
#include "sql/access/ann/ann_cache.hpp"
#include "sql/access/ann/ann_segment_header.hpp"
#include "hex_text.hpp"

namespace dz::sql::testing {
namespace {

using test_files::hex;

class AnnSegmentTest : public ConnectionTest {
 protected:
  void SetUp() override {
    ConnectionTest::SetUp();
    conn_ = open();
    ASSERT_NE(conn_, nullptr);
    ASSERT_EQ(run(*conn_, "CREATE TABLE docs(id INTEGER PRIMARY KEY, kind TEXT, grp INTEGER, emb VECTOR(4))"), "ok");
    ASSERT_EQ(run(*conn_, "CREATE INDEX docs_ann ON docs USING ann (emb) WITH (metric = 'l2', filters = 'kind,grp')"),
              "ok");
  }
  void TearDown() override {
    set_persist_ann_build_hook(nullptr);
    conn_.reset();
    ConnectionTest::TearDown();
  }

  void add(int64_t from, int64_t to) {
    ASSERT_EQ(run(*conn_, "BEGIN"), "ok");
    for (int64_t i = from; i <= to; ++i) {
      const std::vector<float> v{float(i % 17), float(i % 5), float(i % 3), 1};
      ASSERT_EQ(run_params(*conn_, "INSERT INTO docs VALUES ($1, $2, $3, $4)",
                           {Value::integer(i), Value::text(i % 2 ? "fact" : "note"), Value::integer(i % 4),
                            Value::vector(v)}),
                "ok");
    }
    ASSERT_EQ(run(*conn_, "COMMIT"), "ok");
  }
  std::vector<int64_t> nearest(std::string_view where = "") {
    auto r = conn_->query(
        fmt::format("SELECT id FROM docs {} ORDER BY emb <-> '[3,1,0,1]'::VECTOR(4) LIMIT 10", where), {});
    EXPECT_TRUE(r) << (r ? "" : r.error().display());
    std::vector<int64_t> out;
    if (r) {
      for (const Row& row : r->rows) out.push_back(row[0].as_integer());
    }
    return out;
  }
  std::string status() {
    auto s = conn_->ann_cache_status("docs", "emb");
    if (!s) return s.error().display();
    if (!*s) return "none";
    if ((*s)->loaded) return "loaded " + hex((*s)->segment_b3);
    return "built" + ((*s)->refusal ? " refused: " + *(*s)->refusal : std::string());
  }
  uint64_t generation() {
    auto s = conn_->ann_cache_status("docs", "emb");
    return s && *s ? (*s)->generation : 0;
  }
  std::string persist() {
    auto m = conn_->persist_ann_index("Docs", "EMB");
    return m ? "ok" : m.error().display();
  }
  void forget_cache() { db_->extensions()->lock().erase_prefix("ann:"); }

  // Rewrites one key of the segment tree (value none: deletes it).
  void poke(uint32_t chunk, std::optional<std::vector<uint8_t>> value) {
    auto w = db_->begin_write();
    ASSERT_TRUE(w);
    const auto key = ann_segment_chunk_key(chunk);
    if (value) {
      ASSERT_TRUE(w->table_insert("__annseg_docs", key, *value));
    } else {
      ASSERT_TRUE(w->table_delete("__annseg_docs", key));
    }
    ASSERT_TRUE(std::move(*w).commit());
  }
  std::vector<uint8_t> peek(uint32_t chunk) {
    txn::ReadTxn r = db_->begin_read();
    auto v = r.table_get("__annseg_docs", ann_segment_chunk_key(chunk));
    EXPECT_TRUE(v && *v);
    return v && *v ? **v : std::vector<uint8_t>{};
  }

  // Runs `f` with standard error captured; returns what was written.
  template <class F>
  std::string capture_stderr(F&& f) {
    std::fflush(stderr);
    const std::string path = (dir_ / "stderr.txt").string();
    const int saved = ::dup(2);
    const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(file, 2);
    ::close(file);
    f();
    std::fflush(stderr);
    ::dup2(saved, 2);
    ::close(saved);
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  std::unique_ptr<Connection> conn_;
};

TEST_F(AnnSegmentTest, PersistThenReopenLoadsTheSegment) {
  add(1, 100);
  ASSERT_EQ(run(*conn_, "INSERT INTO docs VALUES (101, 'fact', 1, NULL)"), "ok");
  const std::vector<int64_t> expected = nearest();
  EXPECT_EQ(status(), "built");
  auto m = conn_->persist_ann_index("Docs", "EMB");
  ASSERT_TRUE(m) << m.error().display();
  EXPECT_EQ(m->n, 100u);
  EXPECT_EQ(m->dim, 4);
  EXPECT_EQ(m->metric_tag, 0);
  EXPECT_EQ(m->chunk_count, 1u);
  EXPECT_EQ(status(), "built");  // the fresh index replaced the cached one
  const std::vector<uint8_t> header = peek(0);
  auto h = decode_ann_segment_header(header);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->segment_b3, m->segment_b3);
  EXPECT_EQ(h->content_fingerprint, m->content_fingerprint);
  // The digest is that of b3sum over the stored chunks.
  const std::vector<uint8_t> body = peek(1);
  {
    const std::string path = (dir_ / "body.bin").string();
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(body.data()), long(body.size()));
    FILE* p = ::popen(("b3sum --no-names " + path).c_str(), "r");
    ASSERT_NE(p, nullptr);
    char line[80] = {};
    ASSERT_NE(std::fgets(line, sizeof line, p), nullptr);
    ::pclose(p);
    EXPECT_EQ(std::string(line, 64), hex(m->segment_b3));
  }
  // Persisting again without changes: same fingerprint and row count.
  auto again = conn_->persist_ann_index("docs", "emb");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->content_fingerprint, m->content_fingerprint);

  conn_.reset();
  db_.reset();
  auto reopened = builder().open();
  ASSERT_TRUE(reopened) << reopened.error().display();
  db_ = *reopened;
  conn_ = open();
  EXPECT_EQ(status(), "none");
  EXPECT_EQ(nearest(), expected);
  EXPECT_EQ(status(), "loaded " + hex(again->segment_b3));
  EXPECT_EQ(nearest("WHERE kind = 'fact' AND grp IN (1, 3)").size(), 10u);
  // A write drops the segment: the next load rebuilds without a refusal.
  ASSERT_EQ(run(*conn_, "INSERT INTO docs VALUES (50000, 'fact', 1, '[3,1,0,1]'::VECTOR(4))"), "ok");
  forget_cache();
  // Row 101 has no vector: it leads, as NULLs do.
  const std::vector<int64_t> after = nearest();
  ASSERT_GE(after.size(), 2u);
  EXPECT_EQ(std::vector<int64_t>(after.begin(), after.begin() + 2), (std::vector<int64_t>{101, 50000}));
  EXPECT_EQ(status(), "built");
}

TEST_F(AnnSegmentTest, DamagedSegmentsAreRefusedAndRebuilt) {
  add(1, 100);
  const std::vector<int64_t> expected = nearest();
  ASSERT_EQ(persist(), "ok");
  const std::vector<uint8_t> header = peek(0), body = peek(1);
  const AnnSegmentHeader h = *decode_ann_segment_header(header);
  auto with_chunks = [&](uint32_t claimed) {
    AnnSegmentHeader x = h;
    x.chunk_count = claimed;
    return encode_ann_segment_header(x);
  };
  std::vector<uint8_t> flipped = body;
  flipped[flipped.size() / 2] ^= 0x40;
  std::vector<uint8_t> bad_header = header;
  bad_header[20] ^= 1;
  AnnSegmentHeader stale = h;
  stale.root.root_page_word ^= 1;
  const std::string warn = "vantrel-sql: ANN segment for `docs` REFUSED as corrupt ({}); rebuilding from scan - "
                           "investigate before re-persisting\n";
  struct Case {
    const char* what;
    std::optional<std::vector<uint8_t>> header, chunk1;
    std::optional<std::pair<uint32_t, std::vector<uint8_t>>> extra;
    std::string reason;
    bool corrupt;
  } cases[] = {
      {"flipped body byte", header, flipped, {}, "segment body BLAKE3 mismatch (corrupt)", true},
      {"flipped header byte", bad_header, body, {}, "header: invalid value: ANN segment header: self-hash mismatch (corrupt)", true},
      {"3 chunks claimed, 2 stored", with_chunks(3), body, std::pair{2u, body}, "missing chunk 3", true},
      {"2^32-1 chunks claimed, 1 stored", with_chunks(4294967295u), body, {}, "missing chunk 2", true},
      {"short first chunk", with_chunks(2), std::vector<uint8_t>(body.begin(), body.end() - 1), std::pair{2u, body},
       "invalid chunk 1 length", true},
      {"stale stamp", encode_ann_segment_header(stale), body, {}, "stale: table root stamp changed since the segment was persisted", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    poke(0, c.header);
    poke(1, c.chunk1);
    if (c.extra) poke(c.extra->first, c.extra->second);
    forget_cache();
    std::vector<int64_t> got;
    const std::string err = capture_stderr([&] { got = nearest(); });
    EXPECT_EQ(got, expected);
    EXPECT_EQ(err, c.corrupt ? fmt::format(fmt::runtime(warn), c.reason) : "");
    EXPECT_EQ(status(), "built refused: " + c.reason);
    if (c.extra) poke(c.extra->first, std::nullopt);
  }
  // Restored bytes load again.
  poke(0, header);
  poke(1, body);
  forget_cache();
  EXPECT_EQ(nearest(), expected);
  EXPECT_EQ(status(), "loaded " + hex(h.segment_b3));
}

TEST_F(AnnSegmentTest, PersistRefusals) {
  EXPECT_EQ(persist(), "invalid value: nothing to persist: the table has no indexable (non-NULL) vectors");
  ASSERT_EQ(run(*conn_, "INSERT INTO docs VALUES (1, 'a', 1, NULL)"), "ok");
  EXPECT_EQ(persist(), "invalid value: nothing to persist: the table has no indexable (non-NULL) vectors");
  add(2, 40);
  ASSERT_EQ(run(*conn_, "CREATE TABLE plain(id INTEGER PRIMARY KEY, emb VECTOR(4), t TEXT)"), "ok");
  ASSERT_EQ(run(*conn_, "CREATE TABLE pair(a INTEGER, b INTEGER, emb VECTOR(4), PRIMARY KEY (a, b))"), "ok");
  ASSERT_EQ(run(*conn_, "CREATE TEMP TABLE scratch(id INTEGER PRIMARY KEY, emb VECTOR(4))"), "ok");
  ASSERT_EQ(run(*conn_, "BEGIN"), "ok");
  EXPECT_EQ(persist(), "invalid value: persist_ann_index: not allowed inside an explicit transaction");
  ASSERT_EQ(run(*conn_, "ROLLBACK"), "ok");
  struct Case {
    const char* table;
    const char* column;
    const char* error;
  } cases[] = {
      {"plain", "Emb", "invalid value: no ANN index declared on `Emb`"},
      {"Scratch", "emb", "invalid value: persist_ann_index: TEMP tables are not persistable"},
      {"plain", "t", "invalid value: column `t` is not VECTOR(N)"},
      {"plain", "nope", "column 'nope' not found"},
      {"absent", "emb", "table 'absent' not found"},
      {"pair", "emb", "invalid value: ANN persistence requires a single INTEGER primary key (same rule as the ANN "
                      "query plan)"},
  };
  for (const Case& c : cases) {
    auto m = conn_->persist_ann_index(c.table, c.column);
    EXPECT_EQ(m ? "ok" : m.error().display(), c.error) << c.table << "." << c.column;
  }

  // Another connection commits to the table while the index is built.
  auto other = open();
  bool fired = false;
  set_persist_ann_build_hook([&] {
    if (fired) return;
    fired = true;
    EXPECT_EQ(run(*other, "INSERT INTO docs VALUES (1000, 'x', 0, '[1,1,1,1]'::VECTOR(4))"), "ok");
  });
  EXPECT_EQ(persist(), "invalid value: table changed while the ANN index was being built; retry persistence");
  EXPECT_EQ(persist(), "ok");
  fired = false;
  set_persist_ann_build_hook([&] {
    if (fired) return;
    fired = true;
    EXPECT_EQ(run(*other, "ALTER TABLE docs ADD COLUMN note TEXT"), "ok");
  });
  EXPECT_EQ(persist(),
            "invalid value: table definition changed while the ANN index was being built; retry persistence");
}

TEST_F(AnnSegmentTest, CachedIndexFollowsTheTable) {
  add(1, 100);
  nearest();
  const uint64_t g = generation();
  ASSERT_NE(g, 0u);
  add(101, 110);  // 10 rows above the indexed maximum: the tail covers them
  const std::string tail = "WHERE kind IN ('fact', 'note') AND id > 100";
  EXPECT_EQ(nearest(tail).size(), 10u);
  EXPECT_EQ(generation(), g);
  add(111, 140);  // 40 tail rows outgrow a quarter of the index: rebuilt
  EXPECT_EQ(nearest(tail).size(), 10u);
  EXPECT_GT(generation(), g);
  const uint64_t g2 = generation();
  add(141, 141);
  nearest();
  EXPECT_EQ(generation(), g2);
  // A row inside the indexed range is not an append the index can absorb.
  ASSERT_EQ(run(*conn_, "INSERT INTO docs VALUES (0, 'fact', 1, '[3,1,0,1]'::VECTOR(4))"), "ok");
  EXPECT_EQ(status(), "none");
  EXPECT_EQ(nearest()[0], 0);
}

// A persist call cancelled after its build leaves the old segment, the
// cached index and the catalog as they were.
TEST_F(AnnSegmentTest, CancelledPersistChangesNothing) {
  add(1, 70);
  nearest();
  ASSERT_EQ(persist(), "ok");
  const std::vector<uint8_t> header = peek(0);
  const std::string before = status();
  const uint64_t generation_before = generation();
  CancelFlag flag = CancelFlag::make();
  set_persist_ann_build_hook([&] {
    flag.cancel();
    db_->set_cancel(flag);
  });
  EXPECT_EQ(persist(), "storage error: the operation was cancelled");
  db_->set_cancel(CancelFlag());
  set_persist_ann_build_hook(nullptr);
  EXPECT_EQ(peek(0), header);
  EXPECT_EQ(status(), before);
  EXPECT_EQ(generation(), generation_before);
  EXPECT_EQ(run(*conn_, "INSERT INTO docs VALUES (71, 'x', 1, NULL)"), "ok");
  EXPECT_EQ(persist(), "ok");
}

// Every statement that changes the table's rows or definition drops its
// segment inside its own transaction.
TEST_F(AnnSegmentTest, WritersDropTheSegment) {
  add(1, 5);
  const char* const writers[] = {
      "INSERT INTO docs VALUES (1000, 'x', 1, NULL)",
      "UPDATE docs SET grp = grp + 1 WHERE id = 2",
      "DELETE FROM docs WHERE id = 3",
      "CREATE INDEX docs_grp ON docs (grp)",
      "ALTER TABLE docs ADD COLUMN note TEXT",
      "DROP INDEX docs_grp",
      "TRUNCATE docs",
      "DROP TABLE docs",
  };
  for (const char* sql : writers) {
    SCOPED_TRACE(sql);
    if (std::string_view(sql).starts_with("DROP TABLE")) add(1, 5);  // TRUNCATE emptied it
    ASSERT_EQ(persist(), "ok");
    {
      txn::ReadTxn r = db_->begin_read();
      ASSERT_TRUE(r.table_get("__annseg_docs", ann_segment_chunk_key(0)));
    }
    ASSERT_EQ(run(*conn_, sql), "ok");
    txn::ReadTxn r = db_->begin_read();
    auto gone = r.table_get("__annseg_docs", ann_segment_chunk_key(0));
    ASSERT_FALSE(gone);
    EXPECT_TRUE(gone.error().is(storage::StorageErrorKind::TableNotFound));
  }
}

TEST_F(AnnSegmentTest, CacheEntriesAndMarkers) {
  add(1, 20);
  nearest();
  auto& map = *db_->extensions();
  ASSERT_TRUE(map.lock().get<AnnCacheEntry>("ann:docs:3:l2"));
  // A newer entry is neither used nor dropped by an older snapshot.
  {
    auto entry = map.lock().get<AnnCacheEntry>("ann:docs:3:l2");
    auto expected = AnnIndexSignature::make(3, std::vector<uint16_t>{1, 2}, 4, 0,
                                            conn_->table_schema("docs")->columns);
    auto hit = ann_cache_lookup(map, "ann:docs:3:l2", "docs", expected, entry->generation - 1);
    ASSERT_TRUE(hit);
    EXPECT_EQ(*hit, nullptr);
    EXPECT_TRUE(map.lock().get<AnnCacheEntry>("ann:docs:3:l2"));
    hit = ann_cache_lookup(map, "ann:docs:3:l2", "docs", expected, entry->generation);
    ASSERT_TRUE(hit);
    EXPECT_EQ(*hit, entry);
  }
  // Another type under the key.
  map.lock().put("ann:docs:3:l2", std::make_shared<int>(5));
  auto r = conn_->query("SELECT id FROM docs ORDER BY emb <-> '[1,1,1,1]'::VECTOR(4) LIMIT 3", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "invalid value: ANN cache type mismatch for ann:docs:3:l2");
  forget_cache();
}

}  // namespace
}  // namespace dz::sql::testing
