// What the reader, the worker and the writer share about admitted requests:
// the registry of ids in flight, each request's entry, and the budget of
// bytes admitted but not yet handled.
//
// An entry leaves `Pending` exactly once, by compare-and-swap: to `Answered`
// by whoever is about to send its response, or to `Cancelled` by a client's
// cancellation, the end of input or an output failure. The loser does
// nothing, so no request is both answered and cancelled, with one
// exception the worker makes: a write that was done before the client's
// cancellation is answered all the same, its outcome being owed.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include <absl/container/flat_hash_map.h>

#include "base/cancel_flag.hpp"
#include "mcp/protocol/request_id.hpp"

namespace dz::mcp {

enum class EntryState : uint8_t { Pending = 0, Answered = 1, Cancelled = 2 };

class InFlightEntry {
 public:
  explicit InFlightEntry(bool cancellable) : cancellable_(cancellable) {}

  // The request's cancellation flag, raised when a cancellation wins.
  const CancelFlag& cancel_flag() const { return cancel_flag_; }
  bool cancellable() const { return cancellable_; }
  EntryState state() const {
    const uint8_t s = state_.load();
    return s == kCancelledByClient ? EntryState::Cancelled : static_cast<EntryState>(s);
  }

  // Pending -> Answered; false when the request was cancelled first.
  bool claim() { return transition(static_cast<uint8_t>(EntryState::Answered)); }
  // Pending -> Cancelled for a cancellable entry, then raises the flag.
  // `by_client` records that the client asked for it (no answer is owed).
  void cancel(bool by_client) {
    if (cancellable_ && transition(by_client ? kCancelledByClient : static_cast<uint8_t>(EntryState::Cancelled)))
      cancel_flag_.cancel();
  }
  bool cancelled_by_client() const { return state_.load() == kCancelledByClient; }

 private:
  // Cancelled, with the cause kept in the same atomic byte so that whoever
  // sees the cancellation also sees who asked for it.
  static constexpr uint8_t kCancelledByClient = 3;

  bool transition(uint8_t to) {
    uint8_t expected = static_cast<uint8_t>(EntryState::Pending);
    return state_.compare_exchange_strong(expected, to);
  }

  CancelFlag cancel_flag_ = CancelFlag::make();
  std::atomic<uint8_t> state_{static_cast<uint8_t>(EntryState::Pending)};
  const bool cancellable_;
};

using EntryRef = std::shared_ptr<InFlightEntry>;

// The ids of admitted requests not yet retired.
// Requires for every method: the registry lock is not held (each method
// takes it for one map operation; cancel flags are raised after it is
// released).
class InFlightRegistry {
 public:
  // A new pending entry under the key; null when the key is already in
  // flight.
  EntryRef register_id(const RequestIdKey& key, bool cancellable);
  // Removes the key only while it still maps to this very entry, so retiring
  // an old request never removes a newer one that reuses its id.
  void remove_if_owner(const RequestIdKey& key, const EntryRef& entry);
  // The client's cancellation of the key's entry; an unknown key is ignored.
  void cancel(const RequestIdKey& key);
  // The server's own: at a reader error or an output failure.
  void cancel_all_in_flight();
  size_t size() const;

 private:
  mutable std::mutex mu_;
  absl::flat_hash_map<RequestIdKey, EntryRef> entries_;
};

inline constexpr uint64_t kMaxPendingBytes = 33554432;
inline constexpr uint64_t kMaxPendingRequests = 16;

// The bytes of requests admitted and not yet handled.
class PendingByteBudget {
 public:
  explicit PendingByteBudget(uint64_t limit = kMaxPendingBytes) : limit_(limit) {}
  // Adds `count` unless that would pass the limit (or overflow).
  bool reserve(uint64_t count);
  // Gives `count` back; the count in use never falls below zero.
  void release(uint64_t count);
  uint64_t used() const;

 private:
  mutable std::mutex mu_;
  uint64_t used_ = 0;
  const uint64_t limit_;
};

// Bytes held in a budget; given back when the reservation is dropped.
class PendingReservation {
 public:
  PendingReservation() = default;
  PendingReservation(std::shared_ptr<PendingByteBudget> budget, uint64_t count)
      : budget_(std::move(budget)), count_(count) {}
  PendingReservation(PendingReservation&& other) noexcept
      : budget_(std::move(other.budget_)), count_(std::exchange(other.count_, 0)) {}
  PendingReservation& operator=(PendingReservation&& other) noexcept {
    if (this != &other) {
      release();
      budget_ = std::move(other.budget_);
      count_ = std::exchange(other.count_, 0);
    }
    return *this;
  }
  ~PendingReservation() { release(); }

  void release() {
    if (budget_) budget_->release(count_);
    budget_.reset();
    count_ = 0;
  }

 private:
  std::shared_ptr<PendingByteBudget> budget_;
  uint64_t count_ = 0;
};

}  // namespace dz::mcp
