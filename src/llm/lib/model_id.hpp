// What a model id must be for a client to be built over it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace dz::llm {

// Why a client cannot be built over a model id, when it cannot: every call's
// trace records the id in the belief graph, whose records are JSONB, which
// refuses U+0000. Refused where the client is built, an id holding one
// cannot end a run halfway. "model id refused: {reason}".
std::optional<std::string> model_id_refusal(std::string_view model_id);

}  // namespace dz::llm
