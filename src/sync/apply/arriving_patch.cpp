#include "sync/apply/arriving_patch.hpp"

#include <algorithm>

#include "base/le.hpp"

namespace dz::sync {

ArrivingPatch::ArrivingPatch(std::string table, uint64_t payload_length, std::function<txn::WriteTxn*()> writer)
    : table_(std::move(table)), payload_length_(payload_length), writer_(std::move(writer)) {}

void ArrivingPatch::read(PayloadArrival& arrival) {
  size_t seen = 0;
  for (;;) {
    const std::span<const uint8_t> in = arrival.grown(seen);
    if (in.size() <= seen) return;
    seen = in.size();
    take(in);
  }
}

void ArrivingPatch::stop(StorageError error) {
  error_ = std::move(error);
  state_ = State::Stopped;
}

// Engages for a plain patch whose header passes the checks of decoding; any
// other patch is left to be read whole.
void ArrivingPatch::start(std::span<const uint8_t> in) {
  const uint8_t* p = in.data();
  if (payload_length_ < kPatchHeaderSize || payload_length_ > kSyncPayloadLimit || load_u32(p) != kPatchMagic || p[4] != kPatchVersion || p[5] != 0) {
    state_ = State::Passive;
    return;
  }
  count_ = load_u32(p + 14);
  if (count_ > std::min<uint64_t>(kMaxPatchEntries, (payload_length_ - kPatchHeaderSize) / kPlainEntryHeaderSize)) {
    state_ = State::Passive;
    return;
  }
  txn::WriteTxn* txn = writer_();
  if (txn == nullptr) {
    state_ = State::Stopped;
    return;
  }
  if (auto c = txn->create_table(table_); !c && !c.error().is(StorageError::Kind::TableAlreadyExists))
    return stop(c.error());
  entries_.emplace(*txn, table_);
  at_ = kPatchHeaderSize;
  state_ = State::Writing;
}

void ArrivingPatch::take(std::span<const uint8_t> in) {
  if (state_ == State::Waiting && in.size() >= kPatchHeaderSize) start(in);
  while (state_ == State::Writing && index_ < count_) {
    if (at_ + kPlainEntryHeaderSize > in.size()) return;
    const uint8_t* p = in.data() + at_;
    const uint16_t k = load_u16(p);
    const uint32_t v = load_u32(p + 2);
    const uint8_t kind = p[6];
    const uint64_t end = at_ + kPlainEntryHeaderSize + k + v;
    // Decoding the whole patch refuses it: nothing more is worth writing.
    const bool refused = kind == static_cast<uint8_t>(EntryKind::Tombstone) && v != 0;
    if (kind >= 2 || refused || k > kMaxSyncKeySize || v > kSyncValueLimit || end > payload_length_) {
      state_ = State::Stopped;
      return;
    }
    if (end > in.size()) return;
    const std::span<const uint8_t> key = in.subspan(at_ + kPlainEntryHeaderSize, k);
    const std::span<const uint8_t> value = in.subspan(at_ + kPlainEntryHeaderSize + k, v);
    auto r = kind == static_cast<uint8_t>(EntryKind::Put)
                 ? entries_->add_put(key, value)
                 : entries_->add(PatchEntryView{std::nullopt, key, value, EntryKind::Tombstone});
    if (!r) return stop(std::move(r).error());
    at_ = static_cast<size_t>(end);
    ++index_;
  }
  if (state_ != State::Writing) return;
  auto finished = entries_->finish();
  if (!finished) return stop(std::move(finished).error());
  applied_ = *finished;
  state_ = State::Written;
}

}  // namespace dz::sync
