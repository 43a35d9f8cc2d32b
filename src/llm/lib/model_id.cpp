#include "llm/lib/model_id.hpp"

#include "json/nul_refusal.hpp"

namespace dz::llm {

std::optional<std::string> model_id_refusal(std::string_view model_id) {
  if (model_id.find('\0') == std::string_view::npos) return std::nullopt;
  return "model id refused: " + std::string(json::kNulRefusal);
}

}  // namespace dz::llm
