// The belief graph's records as Python classes: the graph records `Goal`,
// `Task`, `Evidence`, `Reflection`, `Hypothesis`, `SelfModel` and
// `CoInstantiationCheck` (made from Python or by the graph), and the results
// `ChainReport` and `VerifiedExport` (made only by the graph). Every record
// is immutable: attributes are read-only and each read converts afresh.
#pragma once

#include <string_view>

#include "ai/graph/graph_records.hpp"
#include "python/pending_error.hpp"

namespace dz::py {

PyTypeObject* goal_type();
PyTypeObject* task_type();
PyTypeObject* evidence_type();
PyTypeObject* reflection_type();
PyTypeObject* hypothesis_type();
PyTypeObject* self_model_type();
PyTypeObject* co_instantiation_check_type();
PyTypeObject* chain_report_type();
PyTypeObject* verified_export_type();

ObjResult goal_to_py(ai::Goal goal);
ObjResult task_to_py(ai::Task task);
ObjResult self_model_to_py(ai::SelfModel self_model);
ObjResult check_to_py(ai::CoInstantiationCheck check);
ObjResult chain_report_to_py(ai::ChainReport report);
ObjResult verified_export_to_py(ai::VerifiedArtifact artifact);

// A record argument: a copy of the instance's value, or TypeError naming
// the class, with the argument note for `param`.
PyResult<ai::Goal> goal_arg(PyObject* obj, const char* param);
PyResult<ai::Task> task_arg(PyObject* obj, const char* param);
PyResult<ai::Evidence> evidence_arg(PyObject* obj, const char* param);
PyResult<ai::Reflection> reflection_arg(PyObject* obj, const char* param);
PyResult<ai::Hypothesis> hypothesis_arg(PyObject* obj, const char* param);
PyResult<ai::SelfModel> self_model_arg(PyObject* obj, const char* param);
PyResult<ai::CoInstantiationCheck> check_arg(PyObject* obj, const char* param);

// Names matched after ASCII lower-casing; ValueError "unknown task status
// '{}' (pending|in_progress|done|failed)" (or "unknown verified kind '{}'
// (construction|lemma)") with the lower-cased text.
PyResult<ai::TaskStatus> parse_task_status(std::string_view text);
PyResult<ai::VerifiedKind> parse_verified_kind(std::string_view text);
// "construction" or "lemma".
std::string_view verified_kind_name(ai::VerifiedKind kind);

}  // namespace dz::py
