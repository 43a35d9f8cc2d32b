#include <algorithm>
#include <array>
#include <string_view>

#include "ai/tools/child_process.hpp"

extern char** environ;

namespace dz::ai {

bool is_withheld_env_name(std::string_view name) {
  if (name == "CARGO_TARGET_DIR") return true;
  std::string upper(name);
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; });
  static constexpr std::array<std::string_view, 7> kExact = {
      "GH_TOKEN",          "GITHUB_TOKEN",          "OPENAI_API_KEY",
      "ANTHROPIC_API_KEY", "AWS_SESSION_TOKEN",     "AWS_SECRET_ACCESS_KEY",
      "GOOGLE_APPLICATION_CREDENTIALS"};
  // PASSPHRASE and the _KEY ending also catch the database's own passphrase
  // variables.
  static constexpr std::array<std::string_view, 9> kParts = {
      "API_KEY", "APIKEY", "_TOKEN", "SECRET", "PASSWORD", "PASSWD", "CREDENTIAL", "PRIVATE_KEY", "PASSPHRASE"};
  if (std::find(kExact.begin(), kExact.end(), upper) != kExact.end()) return true;
  for (std::string_view part : kParts) {
    if (upper.find(part) != std::string::npos) return true;
  }
  return upper.ends_with("_KEY");
}

std::vector<std::string> scrubbed_environment() {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry = *e;
    std::string_view name = entry.substr(0, entry.find('='));
    if (!is_withheld_env_name(name)) out.emplace_back(entry);
  }
  return out;
}

}  // namespace dz::ai
