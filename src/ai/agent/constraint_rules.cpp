#include "ai/agent/constraint_rules.hpp"

#include <algorithm>
#include <array>

namespace dz::ai {
namespace {

constexpr std::array<std::string_view, 6> kReadOnlyPhrases = {"read-only", "read only", "readonly",
                                                              "no write",  "no_write",  "no mem_remember"};
constexpr std::array<std::string_view, 2> kAllowListPhrases = {"only use", "only the"};

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool contains_any(std::string_view text, std::span<const std::string_view> phrases) {
  return std::ranges::any_of(phrases, [&](std::string_view p) { return text.find(p) != std::string_view::npos; });
}

}  // namespace

ConstraintRules constraint_rules(const std::vector<std::string>& constraints, const ToolTable& tools) {
  ConstraintRules rules;
  std::vector<std::string> names = tools.names();
  for (const std::string& constraint : constraints) {
    std::string lower = ascii_lower(constraint);
    if (contains_any(lower, kReadOnlyPhrases)) rules.read_only = true;
    if (!contains_any(lower, kAllowListPhrases)) continue;
    if (!rules.allowed) rules.allowed.emplace();
    for (const std::string& name : names) {
      if (lower.find(ascii_lower(name)) == std::string::npos) continue;
      if (std::ranges::find(*rules.allowed, name) == rules.allowed->end()) rules.allowed->push_back(name);
    }
  }
  return rules;
}

bool changes_world(const ToolPermissions& permissions) {
  return (permissions.filesystem && !permissions.filesystem->write.empty()) || permissions.exec.has_value();
}

bool keeps_rules(const ConstraintRules& rules, std::string_view name, const ToolTable& tools) {
  if (rules.allowed && std::ranges::find(*rules.allowed, name) == rules.allowed->end()) return false;
  if (!rules.read_only) return true;
  if (name == "mem_remember") return false;
  std::optional<ToolPermissions> permissions = tools.permissions_of(name);
  return !(permissions && changes_world(*permissions));
}

}  // namespace dz::ai
