// The SQLite side of the maintenance benchmark, written against the SQLite
// C API so that the same code runs on SQLite and on SQLCipher (with a key):
// the atoms table, eviction by DELETE, the summary GROUP BY, and a re-embed
// in transactions of 256 rows (in place, or moving the rows to a table of
// the new width) followed by an hnswlib build over the new vectors.
#pragma once

#include <sqlite3.h>

#include <filesystem>
#include <string>
#include <vector>

#include "bench_common.hpp"
#include "maint_rows.hpp"
#include "mem/embed/mock_embedder.hpp"

#ifdef DZ_HAVE_HNSWLIB
#include <hnswlib/hnswlib.h>
#endif

namespace maint_bench {

inline void exec_or_die(sqlite3* db, const std::string& sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK)
    bench::die("sqlite: " + std::string(err ? err : "?") + " in " + sql.substr(0, 80));
}

inline sqlite3_stmt* prepare_or_die(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK)
    bench::die("sqlite prepare: " + std::string(sqlite3_errmsg(db)));
  return st;
}

inline std::string atoms_table_sql(const std::string& name) {
  return "CREATE TABLE " + name +
         " (id INTEGER PRIMARY KEY, kind TEXT, text TEXT, embedding BLOB, score REAL, confidence REAL, access_count "
         "INTEGER, created_at INTEGER, accessed_at INTEGER, expires_at INTEGER)";
}

// A fresh database at `path` holding the rows with `dim`-wide vectors; WAL
// and synchronous FULL, like our commits. A non-empty key opens SQLCipher.
inline sqlite3* open_filled(const std::filesystem::path& path, const std::string& key, const std::vector<Row>& rows,
                            uint16_t dim) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.string().c_str(), &db) != SQLITE_OK) bench::die("sqlite open");
  if (!key.empty()) exec_or_die(db, "PRAGMA key = '" + key + "'");
  exec_or_die(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL");
  exec_or_die(db, atoms_table_sql("atoms") + "; CREATE INDEX atoms_expires ON atoms(expires_at)");
  exec_or_die(db, "BEGIN");
  sqlite3_stmt* st = prepare_or_die(db, "INSERT INTO atoms VALUES (?, ?, ?, ?, ?, ?, 0, ?, ?, ?)");
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& r = rows[i];
    const std::string kind = kind_name(r), text = text_of(i);
    const std::vector<float> v = vector_of(i, dim);
    sqlite3_bind_int64(st, 1, r.id);
    sqlite3_bind_text(st, 2, kind.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 3, text.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_blob(st, 4, v.data(), static_cast<int>(v.size() * 4), SQLITE_TRANSIENT);
    sqlite3_bind_double(st, 5, r.score);
    sqlite3_bind_double(st, 6, r.confidence);
    sqlite3_bind_int64(st, 7, r.created_at);
    sqlite3_bind_int64(st, 8, r.accessed_at);
    if (r.expires_at) {
      sqlite3_bind_int64(st, 9, *r.expires_at);
    } else {
      sqlite3_bind_null(st, 9);
    }
    if (sqlite3_step(st) != SQLITE_DONE) bench::die("sqlite insert");
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  exec_or_die(db, "COMMIT");
  return db;
}

inline std::string lru_delete_sql(size_t n) {
  return "DELETE FROM atoms WHERE id IN (SELECT id FROM atoms ORDER BY accessed_at, access_count, id LIMIT " +
         std::to_string(n / 10) + ")";
}
inline std::string expired_delete_sql(int64_t now) { return "DELETE FROM atoms WHERE expires_at <= " + std::to_string(now); }
inline std::string summary_sql(int64_t now) {
  return "SELECT kind, COUNT(*), MIN(created_at), MAX(created_at), AVG(COALESCE(score, 0)), AVG(COALESCE(confidence, "
         "0)) FROM atoms WHERE created_at > 0 AND (expires_at IS NULL OR expires_at > " +
         std::to_string(now) + ") GROUP BY kind ORDER BY kind";
}

// Re-embeds every row with the mock embedder to `to_dim` in transactions
// of 256 rows, in place when the width stays, else into a new table with
// the rows deleted from the old one; then indexes the new vectors with
// hnswlib (M 16, ef_construction 200) when it is there.
inline void reembed(sqlite3* db, uint16_t from_dim, uint16_t to_dim) {
  const dz::mem::MockEmbedder mock(to_dim, dz::mem::EmbeddingMetric::Cosine);
  const bool move = to_dim != from_dim;
  if (move) exec_or_die(db, atoms_table_sql("atoms_wide"));
  sqlite3_stmt* read = prepare_or_die(
      db, move ? "SELECT id, text, kind, score, confidence, access_count, created_at, accessed_at, expires_at FROM atoms "
                 "WHERE id > ? ORDER BY id LIMIT 256"
               : "SELECT id, text FROM atoms WHERE id > ? ORDER BY id LIMIT 256");
  sqlite3_stmt* write =
      prepare_or_die(db, move ? "INSERT INTO atoms_wide (id, text, embedding, kind, score, confidence, access_count, "
                                "created_at, accessed_at, expires_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"
                              : "UPDATE atoms SET embedding = ? WHERE id = ?");
  sqlite3_stmt* remove = move ? prepare_or_die(db, "DELETE FROM atoms WHERE id = ?") : nullptr;
  std::vector<float> all;
  std::vector<int64_t> all_ids;
  int64_t cursor = 0;
  for (;;) {
    std::vector<int64_t> ids;
    std::vector<std::string> texts;
    std::vector<std::vector<sqlite3_value*>> rest;
    sqlite3_bind_int64(read, 1, cursor);
    while (sqlite3_step(read) == SQLITE_ROW) {
      ids.push_back(sqlite3_column_int64(read, 0));
      texts.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(read, 1)));
      if (move) {
        std::vector<sqlite3_value*> cells;
        for (int c = 2; c < 9; ++c) cells.push_back(sqlite3_value_dup(sqlite3_column_value(read, c)));
        rest.push_back(std::move(cells));
      }
    }
    sqlite3_reset(read);
    if (ids.empty()) break;
    std::vector<std::string_view> views(texts.begin(), texts.end());
    auto vectors = mock.embed_with_cancel(views, dz::CancelFlag());
    if (!vectors) bench::die("mock embedder failed");
    exec_or_die(db, "BEGIN");
    for (size_t i = 0; i < ids.size(); ++i) {
      const std::vector<float>& v = (*vectors)[i];
      if (move) {
        sqlite3_bind_int64(write, 1, ids[i]);
        sqlite3_bind_text(write, 2, texts[i].c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_blob(write, 3, v.data(), static_cast<int>(v.size() * 4), SQLITE_STATIC);
        for (int c = 0; c < 7; ++c) sqlite3_bind_value(write, 4 + c, rest[i][static_cast<size_t>(c)]);
      } else {
        sqlite3_bind_blob(write, 1, v.data(), static_cast<int>(v.size() * 4), SQLITE_STATIC);
        sqlite3_bind_int64(write, 2, ids[i]);
      }
      if (sqlite3_step(write) != SQLITE_DONE) bench::die("sqlite write");
      sqlite3_reset(write);
      if (move) {
        sqlite3_bind_int64(remove, 1, ids[i]);
        if (sqlite3_step(remove) != SQLITE_DONE) bench::die("sqlite delete");
        sqlite3_reset(remove);
        for (sqlite3_value* cell : rest[i]) sqlite3_value_free(cell);
      }
      all.insert(all.end(), v.begin(), v.end());
      all_ids.push_back(ids[i]);
    }
    exec_or_die(db, "COMMIT");
    cursor = ids.back();
  }
  sqlite3_finalize(read);
  sqlite3_finalize(write);
  if (remove) sqlite3_finalize(remove);
#ifdef DZ_HAVE_HNSWLIB
  // Cosine by inner product over normalised copies.
  hnswlib::InnerProductSpace space(to_dim);
  hnswlib::HierarchicalNSW<float> index(&space, all_ids.size(), 16, 200);
  std::vector<float> unit(to_dim);
  for (size_t i = 0; i < all_ids.size(); ++i) {
    const float* v = all.data() + i * to_dim;
    double norm = 0;
    for (size_t d = 0; d < to_dim; ++d) norm += double(v[d]) * v[d];
    const float scale = norm > 0 ? static_cast<float>(1.0 / std::sqrt(norm)) : 0.0f;
    for (size_t d = 0; d < to_dim; ++d) unit[d] = v[d] * scale;
    index.addPoint(unit.data(), static_cast<hnswlib::labeltype>(all_ids[i]));
  }
#endif
}

}  // namespace maint_bench
