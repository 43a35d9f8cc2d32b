// The byte source the JSON reader reads from and the byte sink the writers
// write to. Callers plug in their own (a cancellable reader that refills in
// chunks, a socket body, a growable buffer); the plain forms below serve text
// already in memory.
#pragma once

#include <string>
#include <string_view>

#include "base/result.hpp"

namespace dz::json {

class JsonByteSource {
 public:
  virtual ~JsonByteSource() = default;
  // The next bytes of the input; an empty view marks the end. The view stays
  // valid until the next call. A failure (its text) ends the read.
  virtual Result<std::string_view, std::string> next_chunk() = 0;
};

// The whole text as one chunk.
class JsonTextSource final : public JsonByteSource {
 public:
  explicit JsonTextSource(std::string_view text) : text_(text) {}
  Result<std::string_view, std::string> next_chunk() override {
    std::string_view out = text_;
    text_ = {};
    return out;
  }

 private:
  std::string_view text_;
};

class JsonByteSink {
 public:
  virtual ~JsonByteSink() = default;
  // Takes the next piece of output; a failure (its text) ends the write.
  virtual Result<void, std::string> write(std::string_view bytes) = 0;
};

// Appends to a string; never fails.
class JsonStringSink final : public JsonByteSink {
 public:
  explicit JsonStringSink(std::string& out) : out_(out) {}
  Result<void, std::string> write(std::string_view bytes) override {
    out_.append(bytes);
    return {};
  }

 private:
  std::string& out_;
};

}  // namespace dz::json
