// A growable array that overwrites its whole reserved capacity with zeros
// before the memory goes back to the allocator: vectors, codes, norms and
// segment bytes must not linger in freed memory.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/live_buffers.hpp"
#include "base/secure.hpp"

namespace dz::orvex {

// Writes one byte of every page of [p, p + bytes) from the global pool's
// threads, asking for large pages first: a fill that follows finds the
// memory resident instead of faulting it in page by page on its own thread.
// Ranges under a large page are left alone. Only for storage the caller
// owns and is about to overwrite.
void fault_in_on_pool(void* p, size_t bytes);

template <class T>
class Zeroizing {
 public:
  Zeroizing() { live_buffers::on_create(this, &read); }
  explicit Zeroizing(std::vector<T> v) : v_(std::move(v)) { live_buffers::on_create(this, &read); }
  Zeroizing(size_t n, T value) : v_(n, value) { live_buffers::on_create(this, &read); }
  Zeroizing(const Zeroizing&) = delete;
  Zeroizing& operator=(const Zeroizing&) = delete;
  Zeroizing(Zeroizing&& o) noexcept : v_(std::move(o.v_)) { live_buffers::on_create(this, &read); }
  Zeroizing& operator=(Zeroizing&& o) noexcept {
    if (this != &o) {
      wipe();
      v_ = std::move(o.v_);
    }
    return *this;
  }
  ~Zeroizing() {
    wipe();
    live_buffers::on_destroy(this);
  }

  // Zeroes the elements and the spare capacity, then frees the memory.
  void wipe() {
    if (v_.capacity() != 0) {
      secure_zero(v_.data(), v_.capacity() * sizeof(T));
      v_.clear();
      std::vector<T>().swap(v_);
    }
  }
  // Growth that never leaves an unwiped copy behind.
  void reserve(size_t n) {
    if (n <= v_.capacity()) return;
    std::vector<T> bigger;
    bigger.reserve(n);
    bigger.insert(bigger.end(), v_.begin(), v_.end());
    wipe();
    v_ = std::move(bigger);
  }
  void push_back(const T& x) {
    if (v_.size() == v_.capacity()) reserve(v_.empty() ? 16 : v_.size() * 2);
    v_.push_back(x);
  }
  void append(std::span<const T> xs) {
    if (v_.size() + xs.size() > v_.capacity()) reserve(std::max(v_.size() + xs.size(), v_.size() * 2));
    v_.insert(v_.end(), xs.begin(), xs.end());
  }
  void resize(size_t n) {
    reserve(n);
    v_.resize(n);
  }
  // `resize` for a large buffer: the new elements' pages are faulted in by
  // the pool, so the zero fill of the new elements writes resident memory.
  void resize_faulted_on_pool(size_t n) {
    reserve(n);
    if (n > v_.size()) fault_in_on_pool(v_.data() + v_.size(), (n - v_.size()) * sizeof(T));
    v_.resize(n);
  }

  size_t size() const { return v_.size(); }
  size_t capacity() const { return v_.capacity(); }
  bool empty() const { return v_.empty(); }
  T* data() { return v_.data(); }
  const T* data() const { return v_.data(); }
  T& operator[](size_t i) { return v_[i]; }
  const T& operator[](size_t i) const { return v_[i]; }
  auto begin() { return v_.begin(); }
  auto end() { return v_.end(); }
  auto begin() const { return v_.begin(); }
  auto end() const { return v_.end(); }
  std::span<T> span() { return v_; }
  std::span<const T> span() const { return v_; }
  // Read access to the underlying vector (never to grow it behind our back).
  const std::vector<T>& vec() const { return v_; }

 private:
  static void read(const void* owner, std::string& out) {
    const std::vector<T>& v = static_cast<const Zeroizing*>(owner)->v_;
    out.append(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(T));
  }
  std::vector<T> v_;
};

using ZeroizedBytes = Zeroizing<uint8_t>;
using ZeroizedFloats = Zeroizing<float>;

}  // namespace dz::orvex
