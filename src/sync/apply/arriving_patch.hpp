// A plain patch written into the session's write transaction while its
// bytes arrive, entry by entry as each is whole, through the same calls as
// a patch read whole. Nothing it writes is visible before the session
// commits, and the responder acknowledges the patch only once all of it is
// in: each entry is written only after the checks decoding makes of it, and
// unless every entry passed them and nothing follows the last, the whole
// patch is decoded then, so a patch that fails to decode (or a message cut
// short) ends the session and drops the transaction, as it would have
// without a write.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "storage/error.hpp"
#include "sync/apply/plain_patch_writer.hpp"
#include "sync/transport/sync_transport.hpp"
#include "txn/write_txn.hpp"

namespace dz::sync {

class ArrivingPatch {
 public:
  // `writer` gives the session's write transaction, or null when it cannot
  // be had (the caller keeps why); it is asked once a plain patch's header
  // is in.
  ArrivingPatch(std::string table, uint64_t payload_length, std::function<txn::WriteTxn*()> writer);

  // Writes the entries as they arrive, until the arrival ends.
  void read(PayloadArrival& arrival);

  // Whether the entries went this way: false when the patch is no plain
  // patch whose header the length can hold (the caller applies the whole
  // patch as before).
  bool engaged() const { return state_ != State::Waiting && state_ != State::Passive; }
  // All entries written: their count.
  std::optional<uint64_t> written() const { return state_ == State::Written ? std::optional(applied_) : std::nullopt; }
  // All entries written and nothing after the last: each passed, as it was
  // written, every check decoding the whole patch makes of a plain patch
  // (its header's at the start), so decoding it would find it whole and
  // find nothing to refuse.
  bool decodes() const { return state_ == State::Written && at_ == payload_length_; }
  // The write that failed, if one did.
  const std::optional<StorageError>& error() const { return error_; }

 private:
  enum class State : uint8_t { Waiting, Passive, Writing, Stopped, Written };

  void take(std::span<const uint8_t> in);
  void start(std::span<const uint8_t> in);
  void stop(StorageError error);

  std::string table_;
  uint64_t payload_length_;
  std::function<txn::WriteTxn*()> writer_;
  State state_ = State::Waiting;
  std::optional<PlainPatchWriter> entries_;
  uint32_t count_ = 0;
  uint32_t index_ = 0;
  size_t at_ = 0;
  uint64_t applied_ = 0;
  std::optional<StorageError> error_;
};

}  // namespace dz::sync
