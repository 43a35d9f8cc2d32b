#include "mcp/cli/passphrase_env.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "base/utf8.hpp"

namespace dz::mcp {

namespace {

constexpr const char* kVariable = "VANTREL_KEY";

// [env_start, env_end) of this process: the block the kernel copied the
// initial environment into, which /proc/<pid>/environ shows.
bool initial_environment_block(uintptr_t& start, uintptr_t& end) {
  std::ifstream in("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Fields after the command name, which is in parentheses and may hold
  // spaces; env_start and env_end are fields 50 and 51.
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  for (int index = 3; fields >> field; ++index) {
    if (index == 50) start = std::strtoull(field.c_str(), nullptr, 10);
    if (index == 51) {
      end = std::strtoull(field.c_str(), nullptr, 10);
      return start < end;
    }
  }
  return false;
}

}  // namespace

std::optional<SecretBuffer> take_passphrase_from_environment() {
  char* value = std::getenv(kVariable);
  if (value == nullptr) return std::nullopt;
  const size_t length = std::strlen(value);
  std::optional<SecretBuffer> passphrase;
  if (utf8_valid(std::string_view(value, length)))
    passphrase.emplace(reinterpret_cast<const uint8_t*>(value), length);
  char* entry = value - std::strlen(kVariable) - 1;  // "VANTREL_KEY=..."
  ::unsetenv(kVariable);
  uintptr_t start = 0;
  uintptr_t end = 0;
  const auto at = reinterpret_cast<uintptr_t>(entry);
  const size_t entry_length = static_cast<size_t>(value - entry) + length;
  // The whole entry, name included: its pointer is already out of the
  // environment, so nothing reads these bytes any more.
  if (initial_environment_block(start, end) && at >= start && at + entry_length <= end) secure_zero(entry, entry_length);
  return passphrase;
}

}  // namespace dz::mcp
