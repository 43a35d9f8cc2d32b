#include "python/agent_config.hpp"

#include <cmath>

#include "mem/atoms/edge_kind.hpp"
#include "python/binding.hpp"
#include "python/class_builder.hpp"
#include "python/extract.hpp"
#include "python/json_conversion.hpp"
#include "python/prompt_library.hpp"
#include "python/py_verifier.hpp"

namespace dz::py {
namespace {

using Config = ai::AgentConfig;

const char* const kNone[] = {nullptr};
const ArgumentDescription kNewArgs{"AgentConfig", "__new__", std::span<const char* const>(kNone, 0), 0, {}};

PyObject* config_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return run_entry([&]() -> ObjResult {
    PyObject* unused[1] = {};
    if (!bind_tuple_dict(kNewArgs, args, kwargs, unused)) return py_fail(PendingError::fetch());
    PyObject* obj = make_instance(type, Config{});
    if (obj == nullptr) return py_fail(PendingError::fetch());
    return obj;
  });
}

void config_dealloc(PyObject* self) { destroy_instance<Config>(self); }

template <class Read>
PyObject* read_config(PyObject* self, Read&& read) {
  return run_entry([&]() -> ObjResult {
    SharedBorrow b(borrow_counter<Config>(self));
    if (!b.ok()) return py_fail(SharedBorrow::conflict());
    PyObject* out = read(native<Config>(self));
    if (out == nullptr) return py_fail(PendingError::fetch());
    return out;
  });
}

// Converts first, then stores under exclusive access: a failed conversion
// changes nothing.
template <class Change>
PyResult<void> change_config(PyObject* self, Change&& change) {
  ExclusiveBorrow b(borrow_counter<Config>(self));
  if (!b.ok()) return py_fail(ExclusiveBorrow::conflict());
  change(native<Config>(self));
  return {};
}

template <class Set>
int write_config(PyObject* self, PyObject* value, const char* name, Set&& set) {
  return run_entry_as<int>(
      [&]() -> PyResult<int> {
        if (value == nullptr) return py_fail(PyExc_AttributeError, std::string("cannot delete ") + name);
        DZ_PY_CHECK(set(value));
        return 0;
      },
      -1);
}

#define DZ_U32_FIELD(field)                                                                                    \
  PyObject* get_##field(PyObject* self, void*) {                                                              \
    return read_config(self, [](const Config& c) { return PyLong_FromUnsignedLong(c.field); });               \
  }                                                                                                            \
  int set_##field(PyObject* self, PyObject* value, void*) {                                                   \
    return write_config(self, value, #field, [&](PyObject* v) -> PyResult<void> {                            \
      uint32_t n = DZ_PY_TRY(for_param(#field, py_take_u32(v)));                                              \
      return change_config(self, [&](Config& c) { c.field = n; });                                            \
    });                                                                                                        \
  }

DZ_U32_FIELD(drift_bound)
DZ_U32_FIELD(max_replans)
DZ_U32_FIELD(max_tool_attempts)
DZ_U32_FIELD(max_react_steps)
DZ_U32_FIELD(max_repairs)

PyObject* get_seed(PyObject* self, void*) {
  return read_config(self, [](const Config& c) -> PyObject* {
    if (!c.seed) Py_RETURN_NONE;
    return PyLong_FromUnsignedLongLong(*c.seed);
  });
}
int set_seed(PyObject* self, PyObject* value, void*) {
  return write_config(self, value, "seed", [&](PyObject* v) -> PyResult<void> {
    std::optional<uint64_t> seed;
    if (v != Py_None) seed = DZ_PY_TRY(for_param("seed", py_take_u64(v)));
    return change_config(self, [&](Config& c) { c.seed = seed; });
  });
}
PyObject* get_recall_context_k(PyObject* self, void*) {
  return read_config(self, [](const Config& c) { return PyLong_FromUnsignedLongLong(c.recall_context_k); });
}
int set_recall_context_k(PyObject* self, PyObject* value, void*) {
  return write_config(self, value, "recall_context_k", [&](PyObject* v) -> PyResult<void> {
    uint64_t k = DZ_PY_TRY(for_param("recall_context_k", py_take_u64(v)));
    return change_config(self, [&](Config& c) { c.recall_context_k = k; });
  });
}
PyObject* get_temperature(PyObject* self, void*) {
  return read_config(self, [](const Config& c) { return PyFloat_FromDouble(c.temperature); });
}
int set_temperature(PyObject* self, PyObject* value, void*) {
  return write_config(self, value, "temperature", [&](PyObject* v) -> PyResult<void> {
    float t = static_cast<float>(DZ_PY_TRY(for_param("temperature", py_take_f64(v))));
    return change_config(self, [&](Config& c) { c.temperature = t; });
  });
}

template <size_t N, class Body>
PyObject* config_method(const ArgumentDescription& desc, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames, Body&& body) {
  return run_entry([&]() -> ObjResult {
    PyObject* slots[N > 0 ? N : 1] = {};
    if (!bind_fastcall(desc, args, nargs, kwnames, slots)) return py_fail(PendingError::fetch());
    DZ_PY_CHECK(body(slots));
    Py_RETURN_NONE;
  });
}

const char* const kLibraryPos[] = {"library"};
const ArgumentDescription kSetLibrary{"AgentConfig", "set_prompt_library", kLibraryPos, 1, {}};
PyObject* config_set_prompt_library(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return config_method<1>(kSetLibrary, self, args, n, kw, [&](PyObject** s) -> PyResult<void> {
    ai::PromptLibrary library = DZ_PY_TRY(prompt_library_arg(s[0], "library"));
    auto shared = std::make_shared<const ai::PromptLibrary>(std::move(library));
    return change_config(self, [&](Config& c) { c.prompt_library = std::move(shared); });
  });
}

const char* const kVerifierPos[] = {"verifier"};
const ArgumentDescription kSetVerifier{"AgentConfig", "set_verifier", kVerifierPos, 1, {}};
PyObject* config_set_verifier(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return config_method<1>(kSetVerifier, self, args, n, kw, [&](PyObject** s) -> PyResult<void> {
    std::shared_ptr<PyVerifier> verifier = DZ_PY_TRY(PyVerifier::create(s[0]));
    return change_config(self, [&](Config& c) { c.verifier = std::move(verifier); });
  });
}

const char* const kWeightsPos[] = {"semantic", "keyword", "recency", "importance"};
const ArgumentDescription kSetWeights{"AgentConfig", "set_recall_context_weights", kWeightsPos, 4, {}};
PyObject* config_set_weights(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return config_method<4>(kSetWeights, self, args, n, kw, [&](PyObject** s) -> PyResult<void> {
    mem::RecallWeights w;
    w.semantic = static_cast<float>(DZ_PY_TRY(for_param("semantic", py_take_f64(s[0]))));
    w.keyword = static_cast<float>(DZ_PY_TRY(for_param("keyword", py_take_f64(s[1]))));
    w.recency = static_cast<float>(DZ_PY_TRY(for_param("recency", py_take_f64(s[2]))));
    w.importance = static_cast<float>(DZ_PY_TRY(for_param("importance", py_take_f64(s[3]))));
    return change_config(self, [&](Config& c) { c.recall_context.weights = w; });
  });
}

const char* const kKindsPos[] = {"kinds"};
const ArgumentDescription kSetKinds{"AgentConfig", "set_recall_context_kinds", kKindsPos, 1, {}};
PyObject* config_set_kinds(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return config_method<1>(kSetKinds, self, args, n, kw, [&](PyObject** s) -> PyResult<void> {
    if (PyUnicode_Check(s[0])) return py_fail(PyExc_TypeError, "kinds must be a sequence of str, not a str");
    std::vector<std::string> kinds = DZ_PY_TRY(for_param("kinds", py_take_string_vec(s[0])));
    return change_config(self, [&](Config& c) { c.recall_context.kinds = std::move(kinds); });
  });
}

const char* const kAsOfPos[] = {"micros"};
const ArgumentDescription kSetAsOf{"AgentConfig", "set_recall_context_as_of", kAsOfPos, 0, {}};
PyObject* config_set_as_of(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return config_method<1>(kSetAsOf, self, args, n, kw, [&](PyObject** s) -> PyResult<void> {
    std::optional<int64_t> micros;
    if (s[0] != nullptr && s[0] != Py_None) micros = DZ_PY_TRY(for_param("micros", py_take_i64(s[0])));
    return change_config(self, [&](Config& c) { c.recall_context.as_of_micros = micros; });
  });
}

const char* const kFilterPos[] = {"payload_filter"};
const ArgumentDescription kSetFilter{"AgentConfig", "set_recall_context_payload_filter", kFilterPos, 0, {}};
PyObject* config_set_filter(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return config_method<1>(kSetFilter, self, args, n, kw, [&](PyObject** s) -> PyResult<void> {
    std::optional<json::JsonValue> filter;
    if (s[0] != nullptr && s[0] != Py_None) filter = DZ_PY_TRY(py_to_json_value(s[0]));
    return change_config(self, [&](Config& c) { c.recall_context.payload_filter = std::move(filter); });
  });
}

// ASCII letter case ignored; one of the eight names.
PyResult<mem::EdgeKind> edge_kind_arg(std::string_view text) {
  std::string lower(text);
  for (char& ch : lower) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  for (mem::EdgeKind kind : mem::kAllEdgeKinds) {
    if (mem::edge_kind_name(kind) == lower) return kind;
  }
  return py_fail(PyExc_ValueError, "unknown edge kind '" + lower +
                                       "' (causes|contradicts|refines|precedes|supersedes|derived_from|depends_on|"
                                       "similar_to)");
}

const char* const kExpandPos[] = {"depth", "edge_kinds"};
const ArgumentDescription kSetExpand{"AgentConfig", "set_recall_context_graph_expand", kExpandPos, 2, {}};
PyObject* config_set_expand(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return config_method<2>(kSetExpand, self, args, n, kw, [&](PyObject** s) -> PyResult<void> {
    mem::GraphExpansion expansion;
    expansion.depth = DZ_PY_TRY(for_param("depth", py_take_u64(s[0])));
    if (PyUnicode_Check(s[1])) return py_fail(PyExc_TypeError, "edge_kinds must be a sequence of str, not a str");
    std::vector<std::string> names = DZ_PY_TRY(for_param("edge_kinds", py_take_string_vec(s[1])));
    for (const std::string& name : names) expansion.edge_kinds.push_back(DZ_PY_TRY(edge_kind_arg(name)));
    return change_config(self, [&](Config& c) { c.recall_context.graph_expand = std::move(expansion); });
  });
}

const ArgumentDescription kClearExpand{"AgentConfig", "clear_recall_context_graph_expand",
                                       std::span<const char* const>(kNone, 0), 0, {}};
PyObject* config_clear_expand(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return config_method<0>(kClearExpand, self, args, n, kw, [&](PyObject**) -> PyResult<void> {
    return change_config(self, [&](Config& c) { c.recall_context.graph_expand.reset(); });
  });
}

constexpr int kFast = METH_FASTCALL | METH_KEYWORDS;

PyMethodDef kMethods[] = {
    {"set_verifier", fastcall(config_set_verifier), kFast,
     "set_verifier($self, verifier)\n--\n\nSet the deterministic verifier (a Python object implementing the verifier\n"
     "protocol). A verifier with `checker_id`/`checker_version` may mint."},
    {"set_prompt_library", fastcall(config_set_prompt_library), kFast,
     "set_prompt_library($self, library)\n--\n\nOverride the loop's prompts."},
    {"set_recall_context_weights", fastcall(config_set_weights), kFast,
     "set_recall_context_weights($self, semantic, keyword, recency, importance)\n--\n\n"
     "Configure the always-on recall fusion weights used to inject context per subtask."},
    {"set_recall_context_graph_expand", fastcall(config_set_expand), kFast,
     "set_recall_context_graph_expand($self, depth, edge_kinds)\n--\n\n"
     "Configure graph expansion for always-on context recall."},
    {"clear_recall_context_graph_expand", fastcall(config_clear_expand), kFast,
     "clear_recall_context_graph_expand($self)\n--\n\nDisable graph expansion for always-on context recall."},
    {"set_recall_context_kinds", fastcall(config_set_kinds), kFast,
     "set_recall_context_kinds($self, kinds)\n--\n\n"
     "Restrict always-on context recall to these atom kinds (empty = no filter)."},
    {"set_recall_context_as_of", fastcall(config_set_as_of), kFast,
     "set_recall_context_as_of($self, micros=None)\n--\n\n"
     "Grade always-on context recall as of this microsecond timestamp (None = now)."},
    {"set_recall_context_payload_filter", fastcall(config_set_filter), kFast,
     "set_recall_context_payload_filter($self, payload_filter=None)\n--\n\n"
     "Restrict always-on context recall to atoms matching a JSONB filter (None = no filter)."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kGetSet[] = {
    {"seed", get_seed, set_seed, nullptr, nullptr},
    {"recall_context_k", get_recall_context_k, set_recall_context_k, nullptr, nullptr},
    {"drift_bound", get_drift_bound, set_drift_bound, nullptr, nullptr},
    {"max_replans", get_max_replans, set_max_replans, nullptr, nullptr},
    {"max_tool_attempts", get_max_tool_attempts, set_max_tool_attempts, nullptr, nullptr},
    {"max_react_steps", get_max_react_steps, set_max_react_steps, nullptr, nullptr},
    {"max_repairs", get_max_repairs, set_max_repairs, nullptr, nullptr},
    {"temperature", get_temperature, set_temperature, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

const ClassSpec kSpec{"AgentConfig",
                      "AgentConfig()",
                      "Agent tuning plus the optional verifier, discovery proposal operator, and\n"
                      "prompt overrides. Defaults mirror the engine's `AgentConfig::default`.",
                      sizeof(Instance<Config>),
                      config_new,
                      nullptr,
                      nullptr,
                      config_dealloc,
                      kMethods,
                      kGetSet};

TypeCell g_config(kSpec);

}  // namespace

PyTypeObject* agent_config_type() { return g_config.get(); }

}  // namespace dz::py
