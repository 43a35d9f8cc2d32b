// LLMClient: a ready-made LLM client (a built-in provider or the canned mock)
// that Python code calls directly or hands to an agent.
#pragma once

#include "llm/lib/client.hpp"
#include "python/pending_error.hpp"

namespace dz::py {

PyTypeObject* llm_client_type();  // borrowed, created on first use

}  // namespace dz::py
