// Shared helpers of the transaction tests: fixed keys, in-memory and
// fault-injecting page I/O, database create/reopen over a byte image.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "storage/crypto/keys.hpp"
#include "storage/io/frames_in_place.hpp"
#include "storage/io/page_io.hpp"
#include "txn/manager.hpp"
#include "txn/read_txn.hpp"
#include "txn/write_txn.hpp"

namespace dz::txn::test {

using storage::Key32;
using storage::PageIo;
using storage::StorageError;

Key32 key_of(uint8_t fill);
inline const Key32& data_key() { static Key32 k = key_of(0x11); return k; }
inline const Key32& mac_key() { static Key32 k = key_of(0x22); return k; }
inline constexpr uint32_t kMacDomain = 7;
storage::Tag32 key_check();

// A page I/O over a byte image that also keeps the "durable" image: the
// state a power loss would leave, updated only by `sync`. Every call is
// logged; a call can be made to fail, and the run can stop ("crash") at a
// given call number. Frames are also lent where they lie, as the file's
// mapping lends them.
class ImageIo : public PageIo, public storage::FramesInPlace {
 public:
  enum class Op { ReadAt, WriteAt, Sync, Len, SetLen, WritePages, WritePageRefs, WritePagesAndSync, WriteAtAndSetByte };
  struct Call {
    Op op;
    uint64_t offset = 0;
    size_t count = 0;  // bytes for writes, frames for batches
  };
  struct Write {
    uint64_t offset;
    std::vector<uint8_t> bytes;
    bool header;  // below byte 512
  };

  explicit ImageIo(std::vector<uint8_t> image = {}) : image_(image), durable_(std::move(image)) {}

  Result<void, StorageError> read_at(uint64_t offset, std::span<uint8_t> dst) override;
  Result<void, StorageError> read_frame_in_place(uint64_t offset, storage::MappedFrameReader& reader) override;
  Result<void, StorageError> write_at(uint64_t offset, std::span<const uint8_t> data) override;
  Result<void, StorageError> sync() override;
  Result<uint64_t, StorageError> len() override;
  Result<void, StorageError> set_len(uint64_t length) override;
  Result<void, StorageError> write_pages(std::span<const storage::FrameItem> items) override;
  Result<void, StorageError> write_page_refs(std::span<const storage::FrameRefItem> items) override;
  Result<void, StorageError> write_pages_and_sync(std::span<const storage::FrameItem> items) override;
  Result<void, StorageError> write_at_and_set_byte(uint64_t byte_offset, uint8_t byte, uint64_t offset,
                                                   std::span<const uint8_t> data) override;
  // Only noted (a hint changes no byte): the offsets of the ranges hinted.
  void start_write_back(uint64_t offset, uint64_t /*length*/) override {
    std::lock_guard l(mu_);
    write_back_hints_.push_back(offset);
  }

  std::vector<uint8_t> image() const { std::lock_guard l(mu_); return image_; }
  std::vector<uint8_t> durable() const { std::lock_guard l(mu_); return durable_; }
  // Writes since the last sync, in order.
  std::vector<Write> unsynced() const { std::lock_guard l(mu_); return pending_; }
  std::vector<Call> calls() const { std::lock_guard l(mu_); return calls_; }
  std::vector<uint64_t> write_back_hints() const { std::lock_guard l(mu_); return write_back_hints_; }
  void clear_calls() {
    std::lock_guard l(mu_);
    calls_.clear();
    write_back_hints_.clear();
  }
  // Calls after the first `n` (counted from now) fail with an I/O error
  // (and change nothing): a process stopped at that point.
  void crash_after(uint64_t n) { std::lock_guard l(mu_); crash_at_ = calls_.size() + n; }
  // The call after the first `n` (counted from now) fails once with an I/O
  // error (and changes nothing); the calls after it go through.
  void fail_once_after(uint64_t n) { std::lock_guard l(mu_); fail_once_at_ = calls_.size() + n; }
  // The sync after `skip` more successful ones fails (once).
  void fail_sync_after(int skip) { std::lock_guard l(mu_); fail_sync_in_ = skip; }
  // All-zero frames written so far (secure delete).
  size_t zero_frames() const { std::lock_guard l(mu_); return zero_frames_; }
  bool crashed() const { std::lock_guard l(mu_); return crash_at_ && calls_.size() >= *crash_at_; }

 private:
  Result<void, StorageError> enter(Call call);
  void put(uint64_t offset, std::span<const uint8_t> data);

  mutable std::mutex mu_;
  std::vector<uint8_t> image_;
  std::vector<uint8_t> durable_;
  std::vector<Write> pending_;
  std::vector<Call> calls_;
  std::vector<uint64_t> write_back_hints_;
  std::optional<size_t> crash_at_;
  std::optional<size_t> fail_once_at_;
  int fail_sync_in_ = -1;
  size_t zero_frames_ = 0;
};

// A database over an ImageIo that can be closed and reopened.
struct Db {
  ImageIo* io = nullptr;  // owned by the manager
  std::unique_ptr<TxnManager> mgr;

  static Db create(SyncMode mode = SyncMode::Full, size_t cache = 256);
  static Result<Db, StorageError> open(std::vector<uint8_t> image, SyncMode mode = SyncMode::Full,
                                       size_t cache = 256);
  // Closes and reopens over the current image.
  void reopen(SyncMode mode = SyncMode::Full);
  WriteTxn write();
};

std::vector<uint8_t> be64(uint64_t v);
std::vector<uint8_t> bytes_of(std::string_view s);
std::vector<uint8_t> pattern(size_t n, uint64_t seed);

// A whole-file check over a committed state: every table reachable from
// the record, keys ordered, counts, digests, and the partition of
// [0, high_water_mark) into tree, overflow and chain pages and entries.
struct KeyLess {
  bool operator()(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) const;
};
using Rows = std::map<std::vector<uint8_t>, std::vector<uint8_t>, KeyLess>;

struct FileCheck {
  std::map<std::string, Rows> tables;
  std::set<PageId> chain_entries;
  std::vector<std::string> problems;
};
FileCheck check_file(TxnManager& mgr);
// The ids the next write transaction may reuse must be distinct free pages
// (chain entries); the problems found.
std::vector<std::string> check_allocator(TxnManager& mgr, const FileCheck& check);

}  // namespace dz::txn::test
