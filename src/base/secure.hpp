// Handling of secrets shared by every layer: wiping key material and comparing
// authentication tags in constant time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/live_buffers.hpp"

namespace dz {

// Overwrites memory in a way the compiler may not elide.
void secure_zero(void* p, size_t n);

// True when the two byte ranges are equal; time depends only on the length.
// Ranges of different lengths are unequal.
bool ct_equal(std::span<const uint8_t> a, std::span<const uint8_t> b);

// A fixed-size secret wiped when it goes out of scope.
template <size_t N>
class SecretKey {
 public:
  SecretKey() {
    bytes_.fill(0);
    live_buffers::on_create(this, &read);
  }
  explicit SecretKey(std::span<const uint8_t, N> b) {
    std::copy(b.begin(), b.end(), bytes_.begin());
    live_buffers::on_create(this, &read);
  }
  SecretKey(const SecretKey& o) : bytes_(o.bytes_) { live_buffers::on_create(this, &read); }
  SecretKey& operator=(const SecretKey&) = default;
  ~SecretKey() {
    secure_zero(bytes_.data(), N);
    live_buffers::on_destroy(this);
  }
  uint8_t* data() { return bytes_.data(); }
  const uint8_t* data() const { return bytes_.data(); }
  static constexpr size_t size() { return N; }
  std::span<const uint8_t, N> span() const { return std::span<const uint8_t, N>(bytes_); }
  std::span<uint8_t, N> span() { return std::span<uint8_t, N>(bytes_); }

 private:
  static void read(const void* owner, std::string& out) {
    const auto& b = static_cast<const SecretKey*>(owner)->bytes_;
    out.append(reinterpret_cast<const char*>(b.data()), N);
  }
  std::array<uint8_t, N> bytes_;
};

// A variable-size secret buffer wiped on destruction and before reallocation.
class SecretBuffer {
 public:
  SecretBuffer() { live_buffers::on_create(this, &read); }
  explicit SecretBuffer(size_t n) : bytes_(n, 0) { live_buffers::on_create(this, &read); }
  SecretBuffer(const uint8_t* p, size_t n) : bytes_(p, p + n) { live_buffers::on_create(this, &read); }
  SecretBuffer(const SecretBuffer& o) : bytes_(o.bytes_) { live_buffers::on_create(this, &read); }
  SecretBuffer(SecretBuffer&& o) noexcept : bytes_(std::move(o.bytes_)) { live_buffers::on_create(this, &read); }
  SecretBuffer& operator=(const SecretBuffer& o) {
    if (this != &o) {
      wipe();
      bytes_ = o.bytes_;
    }
    return *this;
  }
  SecretBuffer& operator=(SecretBuffer&& o) noexcept {
    if (this != &o) {
      wipe();
      bytes_ = std::move(o.bytes_);
    }
    return *this;
  }
  ~SecretBuffer() {
    wipe();
    live_buffers::on_destroy(this);
  }
  uint8_t* data() { return bytes_.data(); }
  const uint8_t* data() const { return bytes_.data(); }
  size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  std::span<const uint8_t> span() const { return bytes_; }

 private:
  static void read(const void* owner, std::string& out) {
    const auto& b = static_cast<const SecretBuffer*>(owner)->bytes_;
    out.append(reinterpret_cast<const char*>(b.data()), b.size());
  }
  void wipe() {
    if (!bytes_.empty()) secure_zero(bytes_.data(), bytes_.size());
  }
  std::vector<uint8_t> bytes_;
};

}  // namespace dz
