// The one error type of the memory engine: seventeen variants under fixed
// tag numbers (the host's exception mapping keys on them, and the agent
// runtime's errors embed them under the same numbers), each with a fixed
// one-line text. SQL and storage failures are carried whole, except that an
// exhausted read budget always surfaces as `ReadLimitExceeded`, whichever
// layer noticed it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "sql/types/sql_error.hpp"
#include "storage/error.hpp"
#include "storage/io_error.hpp"

namespace dz::mem {

enum class MemoryErrorKind : uint16_t {
  Sql = 0,
  Embedding = 1,
  Storage = 2,
  Io = 3,
  RegionForgotten = 4,
  RegionNotFound = 5,
  RegionNotAttached = 6,
  LinkCycle = 7,
  AtomNotLive = 8,
  AtomNotMutable = 9,
  IdempotencyConflict = 10,
  DimMismatch = 11,
  MetricMismatch = 12,
  ModelMismatch = 13,
  ReadLimitExceeded = 14,
  WorkLimitExceeded = 15,
  InvalidData = 16,
};

inline constexpr size_t kMemoryErrorVariantCount = 17;

class MemoryError {
 public:
  using Kind = MemoryErrorKind;

  // SQL failures convert implicitly (so DZ_TRY works across the layers);
  // a carried `ReadBudgetExceeded` becomes `ReadLimitExceeded`.
  MemoryError(sql::SqlError error);          // NOLINT: implicit on purpose
  MemoryError(storage::StorageError error);  // NOLINT: implicit on purpose

  static MemoryError sql(sql::SqlError error) { return MemoryError(std::move(error)); }
  static MemoryError storage(storage::StorageError error) { return MemoryError(std::move(error)); }
  // The error of a tripped cancel flag: `Storage` carrying `Interrupted`.
  static MemoryError interrupted() { return MemoryError(storage::StorageError(storage::StorageErrorKind::Interrupted)); }
  // Without a message: the embedding call was interrupted.
  static MemoryError embedding(std::optional<std::string> backend_message);
  static MemoryError io(storage::IoError error);
  static MemoryError region_forgotten(std::string region);
  static MemoryError region_not_found(std::string region);
  static MemoryError region_not_attached(std::string region);
  static MemoryError link_cycle(int64_t src, int64_t dst);
  static MemoryError atom_not_live(int64_t atom_id, std::string region);
  static MemoryError atom_not_mutable(int64_t atom_id, std::string region);
  static MemoryError idempotency_conflict(int64_t atom_id);
  static MemoryError dim_mismatch(std::string region, uint16_t region_dim, uint64_t embedder_dim);
  static MemoryError metric_mismatch(std::string region, std::string region_metric, std::string embedder_metric);
  static MemoryError model_mismatch(std::string region, std::string stored_model, std::string requested_model);
  static MemoryError read_limit_exceeded(uint64_t item_size, uint64_t per_item_limit, uint64_t remaining);
  // `label` is a static text naming the bounded work ("graph expansion").
  static MemoryError work_limit_exceeded(uint64_t limit, const char* label);
  static MemoryError invalid_data(std::string message);
  // One sealed atom whose stored bytes fail authentication under its own
  // key (altered, cut or moved from another id): `InvalidData` naming it,
  // so that the rest of its region is seen to be unharmed.
  static MemoryError atom_tampered(int64_t atom_id);
  bool is_atom_tampered() const {
    return kind_ == Kind::InvalidData && std::string_view(label_) == kAtomTamperedLabel;
  }
  static MemoryError mmr_work_overflow_error() { return invalid_data("MMR similarity work overflow"); }
  static MemoryError mmr_vector_size_overflow_error() { return invalid_data("MMR candidate-vector size overflow"); }

  MemoryError(const MemoryError& other);
  MemoryError& operator=(const MemoryError& other);
  MemoryError(MemoryError&&) noexcept = default;
  MemoryError& operator=(MemoryError&&) noexcept = default;
  ~MemoryError();

  Kind kind() const { return kind_; }
  uint16_t tag() const { return static_cast<uint16_t>(kind_); }
  bool is(Kind kind) const { return kind_ == kind; }
  // True for `Storage` carrying `Interrupted`.
  bool is_interrupted() const {
    return storage_ != nullptr && storage_->is(storage::StorageErrorKind::Interrupted);
  }

  // Payloads; each is meaningful only for the variants that carry it.
  const sql::SqlError* sql_error() const { return sql_.get(); }
  const storage::StorageError* storage_error() const { return storage_.get(); }
  const storage::IoError* io_error() const { return io_.get(); }
  // The region name of 4, 5, 6, 8, 9, 11, 12, 13; the message of 1 and 16.
  const std::string& text() const { return s0_; }
  // The region's and the requested metric or model (12, 13).
  const std::string& text2() const { return s1_; }
  const std::string& text3() const { return s2_; }
  // Integers in field order: src, dst (7); atom id (8, 9, 10); region dim,
  // embedder dim (11); size, limit, remaining (14); limit (15); the atom id
  // of a tampered atom (16).
  uint64_t number(size_t i) const { return i == 0 ? n0_ : i == 1 ? n1_ : n2_; }
  bool has_message() const { return has_message_; }
  const char* label() const { return label_; }

  // The fixed one-line text users see.
  std::string display() const;

 private:
  explicit MemoryError(Kind kind) : kind_(kind) {}
  static constexpr const char* kAtomTamperedLabel = "atom authentication";

  Kind kind_;
  std::string s0_, s1_, s2_;
  uint64_t n0_ = 0, n1_ = 0, n2_ = 0;
  bool has_message_ = false;
  const char* label_ = "";
  std::unique_ptr<sql::SqlError> sql_;
  std::unique_ptr<storage::StorageError> storage_;
  std::unique_ptr<storage::IoError> io_;
};

}  // namespace dz::mem
