// The two built-in tools that connect the model to the memory engine:
// mem_recall (a hybrid recall in one region, hits as JSON) and mem_remember
// (stores one atom there). Each holds the region name as the builder
// received it and the engine; neither has other state.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ai/tools/agent_tool.hpp"
#include "mem/atoms/atom_records.hpp"
#include "mem/engine/memory_engine.hpp"

namespace dz::ai {

// The atom kinds of the agent's own records: the belief graph's twelve and
// the prompt overrides. The model may not write them through mem_remember,
// or it could forge tasks, audit records, traces or prompts.
bool is_reserved_atom_kind(std::string_view kind);

class MemRecallAgentTool final : public AgentTool {
 public:
  MemRecallAgentTool(std::string region, std::shared_ptr<mem::MemoryEngine> memory)
      : region_(std::move(region)), memory_(std::move(memory)) {}

  llm::ToolSpec spec() const override;
  ToolPermissions permissions() const override { return {}; }
  // A JSON array of hit objects in ranking order, with each hit's
  // derived_from sources and integrity verdict when asked for.
  ToolOutput call(const json::JsonValue& arguments) const override;

 private:
  std::string region_;
  std::shared_ptr<mem::MemoryEngine> memory_;
};

class MemRememberAgentTool final : public AgentTool {
 public:
  MemRememberAgentTool(std::string region, std::shared_ptr<mem::MemoryEngine> memory)
      : region_(std::move(region)), memory_(std::move(memory)) {}

  llm::ToolSpec spec() const override;
  ToolPermissions permissions() const override { return {}; }
  // {"id": the new atom's id, "status": "stored"}.
  ToolOutput call(const json::JsonValue& arguments) const override;

 private:
  std::string region_;
  std::shared_ptr<mem::MemoryEngine> memory_;
};

}  // namespace dz::ai
