#include "mem/error/memory_error.hpp"

#include <fmt/format.h>

namespace dz::mem {

namespace {

// Reads the three numbers of a read-budget refusal, if `error` is one.
std::optional<MemoryError> read_budget_of(const storage::StorageError& error) {
  if (!error.is(storage::StorageErrorKind::ReadBudgetExceeded)) return std::nullopt;
  return MemoryError::read_limit_exceeded(error.number(0), error.number(1), error.number(2));
}

template <class T>
std::unique_ptr<T> clone(const std::unique_ptr<T>& p) {
  return p ? std::make_unique<T>(*p) : nullptr;
}

}  // namespace

MemoryError::MemoryError(sql::SqlError error) : kind_(Kind::Sql) {
  if (const auto* inner = error.storage_error()) {
    if (auto limit = read_budget_of(*inner)) {
      *this = std::move(*limit);
      return;
    }
  }
  sql_ = std::make_unique<sql::SqlError>(std::move(error));
}

MemoryError::MemoryError(storage::StorageError error) : kind_(Kind::Storage) {
  if (auto limit = read_budget_of(error)) {
    *this = std::move(*limit);
    return;
  }
  storage_ = std::make_unique<storage::StorageError>(std::move(error));
}

MemoryError::MemoryError(const MemoryError& o)
    : kind_(o.kind_),
      s0_(o.s0_),
      s1_(o.s1_),
      s2_(o.s2_),
      n0_(o.n0_),
      n1_(o.n1_),
      n2_(o.n2_),
      has_message_(o.has_message_),
      label_(o.label_),
      sql_(clone(o.sql_)),
      storage_(clone(o.storage_)),
      io_(clone(o.io_)) {}

MemoryError& MemoryError::operator=(const MemoryError& o) {
  if (this != &o) *this = MemoryError(o);
  return *this;
}

MemoryError::~MemoryError() = default;

MemoryError MemoryError::embedding(std::optional<std::string> backend_message) {
  MemoryError e(Kind::Embedding);
  if (backend_message) {
    e.has_message_ = true;
    e.s0_ = std::move(*backend_message);
  }
  return e;
}

MemoryError MemoryError::io(storage::IoError error) {
  MemoryError e(Kind::Io);
  e.io_ = std::make_unique<storage::IoError>(std::move(error));
  return e;
}

MemoryError MemoryError::region_forgotten(std::string region) {
  MemoryError e(Kind::RegionForgotten);
  e.s0_ = std::move(region);
  return e;
}

MemoryError MemoryError::region_not_found(std::string region) {
  MemoryError e(Kind::RegionNotFound);
  e.s0_ = std::move(region);
  return e;
}

MemoryError MemoryError::region_not_attached(std::string region) {
  MemoryError e(Kind::RegionNotAttached);
  e.s0_ = std::move(region);
  return e;
}

MemoryError MemoryError::link_cycle(int64_t src, int64_t dst) {
  MemoryError e(Kind::LinkCycle);
  e.n0_ = static_cast<uint64_t>(src);
  e.n1_ = static_cast<uint64_t>(dst);
  return e;
}

MemoryError MemoryError::atom_not_live(int64_t atom_id, std::string region) {
  MemoryError e(Kind::AtomNotLive);
  e.n0_ = static_cast<uint64_t>(atom_id);
  e.s0_ = std::move(region);
  return e;
}

MemoryError MemoryError::atom_not_mutable(int64_t atom_id, std::string region) {
  MemoryError e(Kind::AtomNotMutable);
  e.n0_ = static_cast<uint64_t>(atom_id);
  e.s0_ = std::move(region);
  return e;
}

MemoryError MemoryError::idempotency_conflict(int64_t atom_id) {
  MemoryError e(Kind::IdempotencyConflict);
  e.n0_ = static_cast<uint64_t>(atom_id);
  return e;
}

MemoryError MemoryError::dim_mismatch(std::string region, uint16_t region_dim, uint64_t embedder_dim) {
  MemoryError e(Kind::DimMismatch);
  e.s0_ = std::move(region);
  e.n0_ = region_dim;
  e.n1_ = embedder_dim;
  return e;
}

MemoryError MemoryError::metric_mismatch(std::string region, std::string region_metric, std::string embedder_metric) {
  MemoryError e(Kind::MetricMismatch);
  e.s0_ = std::move(region);
  e.s1_ = std::move(region_metric);
  e.s2_ = std::move(embedder_metric);
  return e;
}

MemoryError MemoryError::model_mismatch(std::string region, std::string stored_model, std::string requested_model) {
  MemoryError e(Kind::ModelMismatch);
  e.s0_ = std::move(region);
  e.s1_ = std::move(stored_model);
  e.s2_ = std::move(requested_model);
  return e;
}

MemoryError MemoryError::read_limit_exceeded(uint64_t item_size, uint64_t per_item_limit, uint64_t remaining) {
  MemoryError e(Kind::ReadLimitExceeded);
  e.n0_ = item_size;
  e.n1_ = per_item_limit;
  e.n2_ = remaining;
  return e;
}

MemoryError MemoryError::work_limit_exceeded(uint64_t limit, const char* label) {
  MemoryError e(Kind::WorkLimitExceeded);
  e.n0_ = limit;
  e.label_ = label;
  return e;
}

MemoryError MemoryError::invalid_data(std::string message) {
  MemoryError e(Kind::InvalidData);
  e.s0_ = std::move(message);
  return e;
}

MemoryError MemoryError::atom_tampered(int64_t atom_id) {
  MemoryError e = invalid_data(fmt::format(
      "atom {} failed authentication: its sealed content was altered or moved; the region's other atoms are unaffected",
      atom_id));
  e.n0_ = static_cast<uint64_t>(atom_id);
  e.label_ = kAtomTamperedLabel;
  return e;
}

std::string MemoryError::display() const {
  switch (kind_) {
    case Kind::Sql:
      return sql_->display();
    case Kind::Embedding:
      return has_message_ ? "embedding backend error: " + s0_ : "embedding operation interrupted";
    case Kind::Storage:
      return storage_->display();
    case Kind::Io:
      return io_->display();
    case Kind::RegionForgotten:
      return fmt::format("region '{}' has been forgotten: its content key was cryptographically erased", s0_);
    case Kind::RegionNotFound:
      return fmt::format("region '{}' not found (call create_region first)", s0_);
    case Kind::RegionNotAttached:
      return fmt::format(
          "region '{}' exists but is not attached to an embedder in this engine (call attach_existing_region first)",
          s0_);
    case Kind::LinkCycle:
      return fmt::format("link {}->{} would create a cycle", static_cast<int64_t>(n0_), static_cast<int64_t>(n1_));
    case Kind::AtomNotLive:
      return fmt::format("atom {} is not live in region '{}'", static_cast<int64_t>(n0_), s0_);
    case Kind::AtomNotMutable:
      return fmt::format("atom {} is not live and mutable in region '{}'", static_cast<int64_t>(n0_), s0_);
    case Kind::IdempotencyConflict:
      return fmt::format("idempotency key is already bound to atom {} with a different request",
                         static_cast<int64_t>(n0_));
    case Kind::DimMismatch:
      return fmt::format("region '{}' exists with dim {}, embedder has dim {}", s0_, n0_, n1_);
    case Kind::MetricMismatch:
      return fmt::format("region '{}' exists with metric {}, embedder has {}", s0_, s1_, s2_);
    case Kind::ModelMismatch:
      return fmt::format(
          "region '{}' exists for model '{}', requested '{}'; if its vectors really came from '{}' and only the "
          "label is wrong, call reclassify_region, and if they came from '{}' and you want '{}', call "
          "reembed_region",
          s0_, s1_, s2_, s2_, s1_, s2_);
    case Kind::ReadLimitExceeded:
      return fmt::format("memory read limit exceeded: item is {} bytes, per-item limit is {} bytes, {} bytes remain",
                         n0_, n1_, n2_);
    case Kind::WorkLimitExceeded:
      return fmt::format("{} exceeds the work limit of {}", label_, n0_);
    case Kind::InvalidData:
      return s0_;
  }
  return s0_;
}

}  // namespace dz::mem
