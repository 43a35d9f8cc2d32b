// LLMClient: a ready-made LLM client (a built-in provider or the canned mock)
// that Python code calls directly or hands to an agent.
#pragma once

#include <optional>

#include "llm/lib/client.hpp"
#include "python/pending_error.hpp"

namespace dz::py {

PyTypeObject* llm_client_type();  // borrowed, created on first use

// The client behind an LLMClient instance; nothing for any other object.
// Requires: interpreter lock held.
std::optional<llm::SharedLlmClient> shared_llm_client(PyObject* obj);

}  // namespace dz::py
