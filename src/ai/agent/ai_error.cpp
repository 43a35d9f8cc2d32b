#include "ai/agent/ai_error.hpp"

#include <fmt/format.h>

namespace dz::ai {

uint16_t AiError::tag() const {
  switch (kind()) {
    case Kind::Graph: return graph_error()->tag();
    case Kind::TracePersist: return 31;
    case Kind::Llm: return 32;
    case Kind::Budget: return 33;
    case Kind::Agent: return 34;
  }
  return 34;
}

std::string AiError::display() const {
  switch (kind()) {
    case Kind::Graph: return graph_error()->display();
    case Kind::TracePersist: {
      const TracePersistFailure& failure = *trace_failure();
      return fmt::format("failed to persist LLM traces ({} confirmed; {} retained)", failure.confirmed,
                         failure.retained.size());
    }
    case Kind::Llm: return llm_error()->display();
    case Kind::Budget: return budget_error()->display();
    case Kind::Agent: return fmt::format("agent: {}", *agent_message());
  }
  return {};
}

}  // namespace dz::ai
