// What a table scan needs of the transaction it reads through: tree roots,
// pages, point reads, overflow values, the read budget, the cancel flag and
// the scanned-entries counters. Scans are written once against this; the
// read snapshot is adapted here and a write transaction can be adapted the
// same way.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/cancel_flag.hpp"
#include "base/result.hpp"
#include "storage/page/page.hpp"
#include "txn/page_reader.hpp"
#include "txn/read_txn.hpp"
#include "txn/types.hpp"

namespace dz::sql {

class ScanSource {
 public:
  virtual ~ScanSource() = default;

  // Null when the statement has no cancel flag.
  virtual const CancelFlag* cancel() const = 0;
  bool cancelled() const {
    const CancelFlag* c = cancel();
    return c != nullptr && c->is_cancelled();
  }
  // Root page and entry count of a named tree (TableNotFound when absent).
  virtual Result<txn::TableDescriptor, storage::StorageError> resolve(std::string_view tree) = 0;
  // A verified page as this transaction sees it. The pointer stays valid
  // until the next call of `page`.
  virtual Result<const storage::Page*, storage::StorageError> page(storage::PageId id,
                                                                    std::span<const storage::PageId> pending) = 0;
  // The stored value of one key (overflow values whole), none when absent.
  virtual Result<std::optional<txn::Bytes>, storage::StorageError> get(std::string_view tree, txn::ByteView key) = 0;
  // What `get` reads, as a view valid until `spill` next changes or the
  // source's transaction moves on: a snapshot hands its leaf's bytes,
  // other sources the value moved into `spill`.
  virtual Result<std::optional<txn::ByteView>, storage::StorageError> find(std::string_view tree, txn::ByteView key,
                                                                          txn::Bytes& spill);
  // Told that `get` of every one of `keys` in `tree` follows (in any
  // order), unless an error or a cancel stops the caller first: a source
  // may read their pages ahead. Changes no outcome of those reads.
  virtual void read_ahead(std::string_view /*tree*/, std::span<const txn::ByteView> /*keys*/) {}
  // Pages the source's point reads have read from the file so far, not
  // from a cache: how a road tells cold pages, worth reading ahead, from
  // pooled ones. Zero for a source that reads nothing ahead.
  virtual uint64_t pages_read_from_file() const { return 0; }
  // An overflow value read whole; charges the budget itself.
  virtual Result<txn::Bytes, storage::StorageError> overflow(storage::PageId first, uint32_t length) = 0;
  // Charges an inline value's length to the read budget.
  virtual Result<void, storage::StorageError> charge(uint64_t length) = 0;
  // False when no budget is set, so that walks may leave inline values
  // uncharged.
  virtual bool has_budget() const { return true; }
  // Adds a finished scan's visited cells to the read counters.
  virtual void add_scanned(uint64_t cells) = 0;
  // The committed snapshot the source reads (none when it reads writes of
  // its own), for roads that read it from pool threads.
  virtual txn::ReadTxn* committed_snapshot() { return nullptr; }
};

// The read snapshot as a scan source; cancel flag and budget are the ones
// the statement set on the snapshot.
class ReadScanSource final : public ScanSource {
 public:
  explicit ReadScanSource(txn::ReadTxn& txn);

  const CancelFlag* cancel() const override { return &txn_.cancel_token(); }
  Result<txn::TableDescriptor, storage::StorageError> resolve(std::string_view tree) override;
  Result<const storage::Page*, storage::StorageError> page(storage::PageId id,
                                                            std::span<const storage::PageId> pending) override;
  Result<std::optional<txn::Bytes>, storage::StorageError> get(std::string_view tree, txn::ByteView key) override;
  Result<std::optional<txn::ByteView>, storage::StorageError> find(std::string_view tree, txn::ByteView key,
                                                                  txn::Bytes& spill) override;
  void read_ahead(std::string_view tree, std::span<const txn::ByteView> keys) override;
  uint64_t pages_read_from_file() const override { return txn_.pages_read_from_file(); }
  Result<txn::Bytes, storage::StorageError> overflow(storage::PageId first, uint32_t length) override;
  Result<void, storage::StorageError> charge(uint64_t length) override;
  bool has_budget() const override { return txn_.budget() != nullptr; }
  void add_scanned(uint64_t cells) override;
  txn::ReadTxn* committed_snapshot() override { return txn_.has_overlay() ? nullptr : &txn_; }

  txn::ReadTxn& txn() { return txn_; }

 private:
  txn::ReadTxn& txn_;
  txn::PageCursorPath pages_;
  storage::PageRef current_;
};

// Counts the cells a scan visits and adds them to the read counters when
// the scan ends, whichever way it ends.
class ScannedCells {
 public:
  explicit ScannedCells(ScanSource& source) : source_(source) {}
  ScannedCells(const ScannedCells&) = delete;
  ScannedCells& operator=(const ScannedCells&) = delete;
  ~ScannedCells() {
    if (count != 0) source_.add_scanned(count);
  }
  uint64_t count = 0;

 private:
  ScanSource& source_;
};

}  // namespace dz::sql
