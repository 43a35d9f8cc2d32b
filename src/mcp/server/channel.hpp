// The two queues of the stdio server and the one-shot signal through which
// the reader learns the outcome of a legacy initialize.
//
// A channel closes for its receiver when every sender is gone, after the
// items already queued have been taken; it closes for its senders when the
// receiver is gone, and a send then hands the item back.
//
// An item's waiter is woken after the lock is released: woken under it, the
// waiter would block at once on the held mutex and need a second wake-up,
// two more trips through the kernel on every request and every answer.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace dz::mcp {

template <class T>
class BoundedChannel {
 public:
  BoundedChannel(size_t capacity, size_t senders) : capacity_(capacity), senders_(senders) {}

  enum class TrySend { Sent, Full, Closed };

  // Never waits. On Full or Closed the item stays with the caller.
  TrySend try_send(T& item) {
    std::unique_lock lock(mu_);
    if (!receiver_alive_) return TrySend::Closed;
    if (items_.size() >= capacity_) return TrySend::Full;
    items_.push_back(std::move(item));
    lock.unlock();
    not_empty_.notify_one();
    return TrySend::Sent;
  }

  // Waits while the channel is full; the item back when the receiver is gone.
  std::optional<T> send(T item) {
    std::unique_lock lock(mu_);
    not_full_.wait(lock, [&] { return !receiver_alive_ || items_.size() < capacity_; });
    if (!receiver_alive_) return std::optional<T>(std::move(item));
    items_.push_back(std::move(item));
    lock.unlock();
    not_empty_.notify_one();
    return std::nullopt;
  }

  // Waits for the next item; nothing once every sender is gone and the
  // channel is empty.
  std::optional<T> receive() {
    std::unique_lock lock(mu_);
    not_empty_.wait(lock, [&] { return !items_.empty() || senders_ == 0; });
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    lock.unlock();
    not_full_.notify_one();
    return item;
  }

  // The next item if one is queued now; never waits.
  std::optional<T> try_receive() {
    std::unique_lock lock(mu_);
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    lock.unlock();
    not_full_.notify_one();
    return item;
  }

  void drop_sender() {
    std::lock_guard lock(mu_);
    if (senders_ > 0 && --senders_ == 0) not_empty_.notify_all();
  }

  // The receiver goes away: waiting senders wake and get their items back;
  // what was queued is handed to the caller to dispose of.
  std::deque<T> drop_receiver() {
    std::lock_guard lock(mu_);
    receiver_alive_ = false;
    not_full_.notify_all();
    return std::exchange(items_, {});
  }

 private:
  std::mutex mu_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::deque<T> items_;
  const size_t capacity_;
  size_t senders_;
  bool receiver_alive_ = true;
};

// One boolean from one sender to one waiter. A sender dropped without
// sending closes the signal, which the waiter sees as no value.
class Completion {
 public:
  void send(bool value) { settle(value); }
  void close() { settle(std::nullopt); }
  std::optional<bool> wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return settled_; });
    return value_;
  }

 private:
  void settle(std::optional<bool> value) {
    std::lock_guard lock(mu_);
    if (settled_) return;
    settled_ = true;
    value_ = value;
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool settled_ = false;
  std::optional<bool> value_;
};

// The sending end, moved along with the request it belongs to.
class CompletionSender {
 public:
  CompletionSender() = default;
  explicit CompletionSender(std::shared_ptr<Completion> c) : c_(std::move(c)) {}
  CompletionSender(CompletionSender&&) noexcept = default;
  CompletionSender& operator=(CompletionSender&& other) noexcept {
    if (this != &other) {
      release();
      c_ = std::move(other.c_);
    }
    return *this;
  }
  ~CompletionSender() { release(); }

  void send(bool value) {
    if (c_) c_->send(value);
    c_.reset();
  }
  // Closes the signal without a value.
  void release() {
    if (c_) c_->close();
    c_.reset();
  }

 private:
  std::shared_ptr<Completion> c_;
};

}  // namespace dz::mcp
