#include "cli/startup/arguments.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include <fmt/format.h>

namespace dz::cli {

namespace {

struct OptionDef {
  std::string_view name;        // without the leading "--"
  std::string_view value_name;  // empty for a flag
  std::string_view help;
  std::string_view default_text;
};

constexpr std::array<OptionDef, 9> kOptions = {{
    {"create", "", "Create a new database", ""},
    {"passphrase", "PASSPHRASE", "Passphrase (prompted if omitted)", ""},
    {"passphrase-fd", "FD", "Read the passphrase from file descriptor FD", ""},
    {"mode", "MODE", "Output mode: box, table, csv, json, line", "box"},
    {"header", "HEADER", "Show column headers", "on"},
    {"null-value", "NULL_VALUE", "NULL display string", "NULL"},
    {"no-color", "", "Disable colors", ""},
    {"init", "INIT", "Read/execute commands from FILE on startup", ""},
    {"cmd", "CMD", "Execute TEXT before interactive input", ""},
}};

std::string program_name(const std::vector<std::string>& argv) {
  if (argv.empty()) return "dadidazod";
  std::string_view p = argv[0];
  size_t slash = p.find_last_of('/');
  if (slash != std::string_view::npos) p = p.substr(slash + 1);
  return p.empty() ? std::string("dadidazod") : std::string(p);
}

std::string usage_line(const std::string& prog) { return fmt::format("Usage: {} [OPTIONS] [DATABASE] [SQL]", prog); }

std::string option_label(const OptionDef& d) {
  if (d.value_name.empty()) return fmt::format("--{}", d.name);
  return fmt::format("--{} <{}>", d.name, d.value_name);
}

std::string help_text(const std::string& prog) {
  std::string out = "Interactive SQL shell for Vantrel encrypted database\n\n";
  out += usage_line(prog) + "\n\nArguments:\n";
  out += "  [DATABASE]  Path to database file\n";
  out += "  [SQL]       SQL to execute (non-interactive mode)\n\nOptions:\n";
  size_t w = 0;
  for (const auto& d : kOptions) w = std::max(w, option_label(d).size());
  for (const auto& d : kOptions) {
    std::string line = fmt::format("      {:<{}}  {}", option_label(d), w, d.help);
    if (!d.default_text.empty()) line += fmt::format(" [default: {}]", d.default_text);
    out += line + "\n";
  }
  out += fmt::format("  -h, {:<{}}  Print help\n", "--help", w);
  out += fmt::format("  -V, {:<{}}  Print version\n", "--version", w);
  return out;
}

size_t edit_distance(std::string_view a, std::string_view b) {
  std::vector<size_t> prev(b.size() + 1), cur(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) prev[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    cur[0] = i;
    for (size_t j = 1; j <= b.size(); ++j)
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
    std::swap(prev, cur);
  }
  return prev[b.size()];
}

ParseExit usage_error(const std::string& prog, const std::string& problem, const std::string& tip = "") {
  std::string text = "error: " + problem + "\n";
  if (!tip.empty()) text += "\n  tip: " + tip + "\n";
  text += "\n" + usage_line(prog) + "\n\nFor more information, try '--help'.\n";
  return ParseExit{std::move(text), true};
}

// Stores an option's value in the Cli; the passphrase is moved into a
// secret and its argv copy wiped.
void store(Cli& cli, std::string_view name, std::string& value) {
  if (name == "passphrase") cli.passphrase.emplace(value);
  else if (name == "passphrase-fd") cli.passphrase_fd = value;
  else if (name == "mode") cli.mode = value;
  else if (name == "header") cli.header = value;
  else if (name == "null-value") cli.null_value = value;
  else if (name == "init") cli.init = value;
  else if (name == "cmd") cli.cmd = value;
}

void wipe_all_passphrases(std::vector<std::string>& argv) {
  // An error may end parsing before a later --passphrase is reached; its
  // text must not outlive the call either.
  for (size_t i = 1; i < argv.size(); ++i) {
    std::string_view a = argv[i];
    if (a == "--") break;
    if (a.starts_with("--passphrase=")) wipe_string(argv[i]);
    else if (a == "--passphrase" && i + 1 < argv.size()) wipe_string(argv[i + 1]);
  }
}

}  // namespace

std::variant<Cli, ParseExit> parse_arguments(std::vector<std::string>& argv) {
  const std::string prog = program_name(argv);
  Cli cli;
  std::array<bool, kOptions.size()> seen{};
  std::vector<std::string> positionals;
  bool only_positionals = false;
  std::variant<Cli, ParseExit> outcome;
  bool decided = false;

  for (size_t i = 1; i < argv.size() && !decided; ++i) {
    std::string& arg = argv[i];
    std::string_view a = arg;
    if (only_positionals || a == "-" || !a.starts_with("-")) {
      if (positionals.size() == 2) {
        outcome = usage_error(prog, fmt::format("unexpected argument '{}' found", a));
        decided = true;
        break;
      }
      positionals.push_back(arg);
      continue;
    }
    if (a == "--") {
      only_positionals = true;
      continue;
    }
    if (a == "-h" || a == "--help") {
      outcome = ParseExit{help_text(prog), false};
      decided = true;
      break;
    }
    if (a == "-V" || a == "--version") {
      outcome = ParseExit{"vantrel 2.7.0\n", false};
      decided = true;
      break;
    }
    if (!a.starts_with("--")) {
      outcome = usage_error(prog, fmt::format("unexpected argument '-{}' found", a.substr(1, 1)));
      decided = true;
      break;
    }
    std::string_view body = a.substr(2);
    std::optional<std::string> inline_value;
    size_t eq = body.find('=');
    if (eq != std::string_view::npos) {
      inline_value = std::string(body.substr(eq + 1));
      body = body.substr(0, eq);
    }
    auto it = std::find_if(kOptions.begin(), kOptions.end(), [&](const OptionDef& d) { return d.name == body; });
    if (it == kOptions.end()) {
      std::string shown = eq == std::string_view::npos ? std::string(a) : std::string(a.substr(0, 2 + eq));
      std::string tip;
      size_t best = 3;
      for (const auto& d : kOptions) {
        size_t dist = edit_distance(body, d.name);
        if (dist < best) {
          best = dist;
          tip = fmt::format("a similar argument exists: '--{}'", d.name);
        }
      }
      outcome = usage_error(prog, fmt::format("unexpected argument '{}' found", shown), tip);
      decided = true;
      break;
    }
    size_t idx = static_cast<size_t>(it - kOptions.begin());
    if (seen[idx]) {
      outcome = usage_error(prog, fmt::format("the argument '{}' cannot be used multiple times", option_label(*it)));
      decided = true;
      break;
    }
    seen[idx] = true;
    if (it->value_name.empty()) {
      if (inline_value) {
        outcome = usage_error(
            prog, fmt::format("unexpected value '{}' for '{}' found; no more were expected", *inline_value,
                              option_label(*it)));
        decided = true;
        break;
      }
      if (it->name == "create") cli.create = true;
      else cli.no_color = true;
      continue;
    }
    if (inline_value) {
      store(cli, it->name, *inline_value);
      wipe_string(*inline_value);
      if (it->name == "passphrase") wipe_string(arg);
      continue;
    }
    // The next word is the value unless it looks like an option.
    if (i + 1 >= argv.size() || (argv[i + 1].size() > 1 && argv[i + 1][0] == '-')) {
      outcome = usage_error(prog, fmt::format("a value is required for '{}' but none was supplied", option_label(*it)));
      decided = true;
      break;
    }
    ++i;
    store(cli, it->name, argv[i]);
  }
  wipe_all_passphrases(argv);
  if (decided) return outcome;
  if (!positionals.empty()) cli.database = positionals[0];
  if (positionals.size() > 1) cli.sql = positionals[1];
  return cli;
}

}  // namespace dz::cli
