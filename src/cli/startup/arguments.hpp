// The shell's command line: ten arguments plus `--passphrase-fd`, parsed
// with `--opt value`, `--opt=value` and `--` after which every word is
// positional. Every option appears at most once; `-h` and `-V` are the only
// one-letter options.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cli/startup/secret_text.hpp"

namespace dz::cli {

struct Cli {
  std::optional<std::string> database;
  std::optional<std::string> sql;
  bool create = false;
  std::optional<SecretText> passphrase;
  std::optional<std::string> passphrase_fd;
  std::string mode = "box";
  std::string header = "on";
  std::string null_value = "NULL";
  bool no_color = false;
  std::optional<std::string> init;
  std::optional<std::string> cmd;
};

// What parsing asks the start-up to do instead of running: print a text on
// standard output (help, version; status 0) or standard error (a usage
// error report; status 2).
struct ParseExit {
  std::string text;
  bool usage_error = false;
};

// Parses argv (argv[0] is the program name, whose file name the usage line
// shows). The argv texts of `--passphrase` are wiped as they are taken.
std::variant<Cli, ParseExit> parse_arguments(std::vector<std::string>& argv);

}  // namespace dz::cli
