// A passphrase held by the shell: every byte of its buffer, spare capacity
// included, is zeroed before the memory is released or reused.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/secure.hpp"

namespace dz::cli {

// Zeroes the whole buffer of `s`, capacity included, and empties it.
inline void wipe_string(std::string& s) {
  if (s.capacity() > 0) secure_zero(s.data(), s.capacity());
  s.clear();
}

class SecretText {
 public:
  SecretText() { s_.reserve(32); }
  // Copies the text into a heap buffer of its own (never the short-string
  // buffer, which a move would copy and leave behind) and wipes the source.
  explicit SecretText(std::string& s) {
    s_.reserve(s.size() < 32 ? 32 : s.size());
    s_.append(s);
    wipe_string(s);
  }
  SecretText(SecretText&& o) noexcept : s_(std::move(o.s_)) {}
  SecretText& operator=(SecretText&& o) noexcept {
    if (this != &o) {
      wipe_string(s_);
      s_ = std::move(o.s_);
    }
    return *this;
  }
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;
  ~SecretText() { wipe_string(s_); }

  std::string_view view() const { return s_; }
  std::span<const uint8_t> bytes() const { return {reinterpret_cast<const uint8_t*>(s_.data()), s_.size()}; }
  // Appending may move the text; the old buffer is zeroed first.
  void push_back(char c) {
    if (s_.size() == s_.capacity()) {
      std::string bigger;
      bigger.reserve(s_.capacity() * 2 + 32);
      bigger.append(s_);
      wipe_string(s_);
      s_ = std::move(bigger);
    }
    s_.push_back(c);
  }
  void pop_back() {
    if (!s_.empty()) {
      s_.back() = '\0';
      s_.pop_back();
    }
  }

 private:
  std::string s_;
};

}  // namespace dz::cli
