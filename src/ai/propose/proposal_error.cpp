#include "ai/propose/proposal_error.hpp"

#include <fmt/format.h>

namespace dz::ai {

std::string ProposalError::display() const {
  if (kind == Kind::Llm) return llm.display();
  return fmt::format("proposal operator failed: {}", message);
}

}  // namespace dz::ai
