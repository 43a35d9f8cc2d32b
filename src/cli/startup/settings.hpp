// The running shell's display and input settings: built once at start-up
// from the command line, owned by the loop that runs, read by the result
// formatter and changed by dot-commands. A command that fails leaves every
// field as it was.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/startup/secret_text.hpp"

namespace dz::cli {

enum class OutputMode : uint8_t { Box = 0, Table = 1, Csv = 2, Json = 3, Line = 4 };

// The text `--mode` and `.mode` accept (byte for byte) and `.mode` prints.
std::string_view output_mode_text(OutputMode mode);
std::optional<OutputMode> output_mode_from_text(std::string_view text);

// An output file opened by `.output`; closed when replaced or released.
class OutputFile {
 public:
  OutputFile() = default;
  explicit OutputFile(std::FILE* f) : f_(f) {}
  OutputFile(OutputFile&& o) noexcept : f_(o.f_) { o.f_ = nullptr; }
  OutputFile& operator=(OutputFile&& o) noexcept {
    if (this != &o) {
      close();
      f_ = o.f_;
      o.f_ = nullptr;
    }
    return *this;
  }
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile() { close(); }
  std::FILE* get() const { return f_; }
  void close() {
    if (f_ != nullptr) std::fclose(f_);
    f_ = nullptr;
  }

 private:
  std::FILE* f_ = nullptr;
};

struct ShellSettings {
  std::string null_value = "NULL";
  std::vector<uint64_t> widths;
  // Canonical paths of the scripts `.read` is running, outermost first.
  std::vector<std::string> read_stack;
  // Absent: standard output.
  std::optional<OutputFile> output;
  // The passphrase of the current database, which the interactive loop
  // needs to open it again after a failed `.open`; a successful `.rekey`
  // replaces it. Absent in the other ways of running.
  std::optional<SecretText> passphrase;
  bool headers = true;
  bool timer = false;
  bool changes = false;
  bool color = false;
  OutputMode mode = OutputMode::Box;
};

}  // namespace dz::cli
