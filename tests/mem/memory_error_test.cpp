#include <gtest/gtest.h>

#include "mem/embed/embedder.hpp"
#include "mem/error/memory_error.hpp"

namespace dz::mem {
namespace {

using storage::StorageError;
using storage::StorageErrorKind;

TEST(MemoryError, DisplayTextsAndTagsPerVariant) {
  struct Case {
    MemoryError error;
    uint16_t tag;
    std::string text;
  };
  const Case cases[] = {
      {MemoryError::sql(sql::SqlError::table_not_found("t")), 0, sql::SqlError::table_not_found("t").display()},
      {MemoryError::embedding(std::nullopt), 1, "embedding operation interrupted"},
      {MemoryError::embedding("model offline"), 1, "embedding backend error: model offline"},
      {MemoryError::storage(StorageErrorKind::Interrupted), 2, "the operation was cancelled"},
      {MemoryError::io(storage::IoError::from_errno(5)), 3, "Input/output error (os error 5)"},
      {MemoryError::region_forgotten("r"), 4,
       "region 'r' has been forgotten: its content key was cryptographically erased"},
      {MemoryError::region_not_found("x"), 5, "region 'x' not found (call create_region first)"},
      {MemoryError::region_not_attached("notes"), 6,
       "region 'notes' exists but is not attached to an embedder in this engine (call attach_existing_region "
       "first)"},
      {MemoryError::link_cycle(5, 9), 7, "link 5->9 would create a cycle"},
      {MemoryError::link_cycle(-5, -9), 7, "link -5->-9 would create a cycle"},
      {MemoryError::atom_not_live(3, "n"), 8, "atom 3 is not live in region 'n'"},
      {MemoryError::atom_not_mutable(-3, "n"), 9, "atom -3 is not live and mutable in region 'n'"},
      {MemoryError::idempotency_conflict(12), 10,
       "idempotency key is already bound to atom 12 with a different request"},
      {MemoryError::dim_mismatch("notes", 8, 16), 11, "region 'notes' exists with dim 8, embedder has dim 16"},
      {MemoryError::metric_mismatch("notes", "cosine", "l2"), 12, "region 'notes' exists with metric cosine, embedder has l2"},
      {MemoryError::model_mismatch("n", "m1", "m2"), 13,
       "region 'n' exists for model 'm1', requested 'm2'; if its vectors really came from 'm2' and only the label "
       "is wrong, call reclassify_region, and if they came from 'm1' and you want 'm2', call reembed_region"},
      {MemoryError::read_limit_exceeded(10, 5, 3), 14,
       "memory read limit exceeded: item is 10 bytes, per-item limit is 5 bytes, 3 bytes remain"},
      {MemoryError::work_limit_exceeded(100000, "graph expansion"), 15,
       "graph expansion exceeds the work limit of 100000"},
      {MemoryError::invalid_data("free text {}"), 16, "free text {}"},
      {MemoryError::mmr_work_overflow_error(), 16, "MMR similarity work overflow"},
      {MemoryError::mmr_vector_size_overflow_error(), 16, "MMR candidate-vector size overflow"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.tag(), c.tag) << c.text;
    EXPECT_EQ(c.error.display(), c.text);
    MemoryError copy = c.error;  // copies keep the carried errors
    EXPECT_EQ(copy.display(), c.text);
  }
}

TEST(MemoryError, ReadBudgetSurfacesAsReadLimitWhicheverLayerNoticed) {
  const StorageError budget = StorageError::read_budget_exceeded(40, 32, 7);
  const std::string text = "memory read limit exceeded: item is 40 bytes, per-item limit is 32 bytes, 7 bytes remain";

  MemoryError from_sql = sql::SqlError::storage(budget);
  EXPECT_TRUE(from_sql.is(MemoryErrorKind::ReadLimitExceeded));
  EXPECT_EQ(from_sql.display(), text);
  EXPECT_EQ(from_sql.sql_error(), nullptr);

  MemoryError from_storage = budget;
  EXPECT_TRUE(from_storage.is(MemoryErrorKind::ReadLimitExceeded));
  EXPECT_EQ(from_storage.number(0), 40u);
  EXPECT_EQ(from_storage.number(1), 32u);
  EXPECT_EQ(from_storage.number(2), 7u);

  // Any other storage error inside SQL stays SQL, text unchanged.
  sql::SqlError other = sql::SqlError::storage(StorageError(StorageErrorKind::DatabaseLocked));
  MemoryError kept = other;
  EXPECT_TRUE(kept.is(MemoryErrorKind::Sql));
  EXPECT_EQ(kept.display(), other.display());
  ASSERT_NE(kept.sql_error(), nullptr);
  ASSERT_NE(kept.sql_error()->storage_error(), nullptr);
}

TEST(MemoryError, EmbedFailuresMapToTheEmbeddingError) {
  MemoryError interrupted = memory_error_from_embed(EmbedError::interrupted());
  EXPECT_TRUE(interrupted.is(MemoryErrorKind::Embedding));
  EXPECT_EQ(interrupted.display(), "embedding operation interrupted");
  MemoryError backend = memory_error_from_embed(EmbedError::backend("boom"));
  EXPECT_TRUE(backend.is(MemoryErrorKind::Embedding));
  EXPECT_EQ(backend.display(), "embedding backend error: boom");
  EXPECT_TRUE(memory_error_from_rerank(EmbedError::interrupted()).is_interrupted());
  EXPECT_EQ(memory_error_from_rerank(EmbedError::backend("boom")).display(), "embedding backend error: boom");
}

}  // namespace
}  // namespace dz::mem
