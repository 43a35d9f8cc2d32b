// Where the shell's text goes: standard output or error, an `.output` file,
// or a buffer that captures an init-script dot-command's messages. A write
// error carries the system's text ("No space left on device (os error 28)").
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace dz::cli {

class Writer {
 public:
  virtual ~Writer() = default;
  virtual Result<void, std::string> write(std::string_view text) = 0;
};

// Writes and flushes at once, so that a full disk or a closed pipe is
// reported by the write that met it.
class StreamWriter final : public Writer {
 public:
  explicit StreamWriter(std::FILE* f) : f_(f) {}
  Result<void, std::string> write(std::string_view text) override;

 private:
  std::FILE* f_;
};

class BufferWriter final : public Writer {
 public:
  Result<void, std::string> write(std::string_view text) override {
    buffer.append(text);
    return {};
  }
  std::string buffer;
};

// "{strerror} (os error {n})".
std::string os_error_text(int code);

// Messages of the start-up and the loops: the text and a line feed on
// standard error; a failure to write there is not reportable anywhere.
void print_error_line(std::string_view text);

}  // namespace dz::cli
