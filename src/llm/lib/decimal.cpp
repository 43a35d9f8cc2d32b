#include "llm/lib/decimal.hpp"

#include "json/json_number.hpp"

namespace dz::llm {

std::optional<uint64_t> parse_plus_u64(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  return json::read_u64_text(text);
}

}  // namespace dz::llm
