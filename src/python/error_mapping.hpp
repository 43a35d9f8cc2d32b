// Engine errors at the Python boundary: each layer's error becomes a pending
// error of the class its variant's category picks, the message being the
// error's display text unchanged.
#pragma once

#include "python/exceptions.hpp"

namespace dz::storage {
class StorageError;
}
namespace dz::sql {
class SqlError;
}
namespace dz::mem {
class MemoryError;
}
namespace dz::llm {
struct LlmClientError;
}

namespace dz::ai {
class AiError;
struct ToolError;
class GraphError;
}

namespace dz::py {

ExceptionCategory storage_error_category(const storage::StorageError& error);
PendingError raise_storage_error(const storage::StorageError& error);

// Constraint violations are integrity errors, bad data data errors, the
// recursion limit operational, unsupported features not-supported, a wrapped
// storage error by the storage table, and every other variant API misuse.
ExceptionCategory sql_error_category(const sql::SqlError& error);
PendingError raise_sql_error(const sql::SqlError& error);

// A wrapped SQL or storage error by its own rule; a forgotten region is an
// encryption error, an unknown or unattached region API misuse, a link cycle
// an integrity error, embedding and I/O failures operational, and every
// other memory failure (stored values, limits, mismatches) a data error.
ExceptionCategory memory_error_category(const mem::MemoryError& error);
PendingError raise_memory_error(const mem::MemoryError& error);

// A carried memory error by the memory rule; the atom-count limit is
// operational, a corrupt self-model chain an integrity error, and every other
// graph error API misuse.
ExceptionCategory graph_error_category(const ai::GraphError& error);
PendingError raise_graph_error(const ai::GraphError& error);

// Graph errors by the graph rule, LLM client errors as LlmError, budget and
// agent errors as AgentError; a failed trace write as an AgentError carrying
// `recovery` (usage, confirmed count, every retained call) and
// `storage_error`. Takes the interpreter lock itself when it needs it.
PendingError raise_ai_error(const ai::AiError& error);
// A new dict describing one failed LLM call; NULL with an error set.
// Requires: interpreter lock held.
PyObject* llm_failure_to_py(const llm::LlmClientError& error);

// A failed tool is operational; an unknown tool or bad arguments API misuse.
PendingError raise_tool_error(const ai::ToolError& error);

}  // namespace dz::py
