// LlmProposer: the settings of the built-in LLM proposal operator, fixed at
// construction and read when an AgentConfig installs it.
#pragma once

#include <memory>

#include "ai/propose/llm_proposer.hpp"
#include "python/pending_error.hpp"

namespace dz::py {

PyTypeObject* llm_proposer_type();  // borrowed, created on first use

// The engine operator built from an LlmProposer instance (or subclass), or
// nothing when `obj` is not one.
PyResult<std::shared_ptr<const ai::LlmProposer>> llm_proposer_from(PyObject* obj);

}  // namespace dz::py
