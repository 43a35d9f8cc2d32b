// Text that holds a credential (an API key, a header carrying one): wiped
// before its memory is released or reused, and never printed.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/secure.hpp"

namespace dz::llm {

class SecretText {
 public:
  SecretText() = default;
  explicit SecretText(std::string_view text) : text_(text) {}
  SecretText(const SecretText& other) : text_(other.text_) {}
  SecretText(SecretText&& other) noexcept : text_(std::move(other.text_)) { other.wipe(); }
  SecretText& operator=(const SecretText& other) {
    if (this != &other) {
      wipe();
      text_ = other.text_;
    }
    return *this;
  }
  SecretText& operator=(SecretText&& other) noexcept {
    if (this != &other) {
      wipe();
      text_ = std::move(other.text_);
      other.wipe();
    }
    return *this;
  }
  ~SecretText() { wipe(); }

  // Appends without letting the old buffer escape unwiped.
  void append(std::string_view more) {
    if (text_.size() + more.size() > text_.capacity()) {
      std::string grown;
      grown.reserve(text_.size() + more.size());
      grown += text_;
      wipe();
      text_ = std::move(grown);
    }
    text_ += more;
  }

  std::string_view view() const { return text_; }
  const char* c_str() const { return text_.c_str(); }
  size_t size() const { return text_.size(); }
  bool empty() const { return text_.empty(); }

 private:
  // The whole buffer, since a moved-from short string keeps its old bytes.
  void wipe() {
    secure_zero(text_.data(), text_.capacity());
    text_.clear();
  }
  std::string text_;
};

}  // namespace dz::llm
