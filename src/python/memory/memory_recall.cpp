// `RecallOptions` and the recall methods of `Memory`: recall, the MMR form
// and its dry run, and profile.
#include <cmath>

#include "mem/api/recall_api.hpp"
#include "mem/recall/recall.hpp"
#include "python/class_builder.hpp"
#include "python/extract.hpp"
#include "python/json_conversion.hpp"
#include "python/memory/memory_handle.hpp"
#include "python/memory/memory_records.hpp"

namespace dz::py {

namespace {

bool given(PyObject* obj) { return obj != nullptr && obj != Py_None; }

PendingError noted(PendingError e, const char* param) {
  return std::move(e).with_note(std::string("while processing '") + param + "'");
}

// A tuple (or subclass) of exactly `n` items, borrowed.
PyResult<PyObject*> exact_tuple(PyObject* obj, Py_ssize_t n, const char* param) {
  if (!PyTuple_Check(obj))
    return py_fail(noted(PendingError::builtin(PyExc_TypeError, std::string("'") + Py_TYPE(obj)->tp_name +
                                                                    "' object cannot be converted to 'PyTuple'"),
                         param));
  if (PyTuple_GET_SIZE(obj) != n)
    return py_fail(noted(PendingError::builtin(PyExc_ValueError, "expected tuple of length " + std::to_string(n) +
                                                                     ", but got tuple of length " +
                                                                     std::to_string(PyTuple_GET_SIZE(obj))),
                         param));
  return obj;
}

// ---------------------------------------------------------------- RecallOptions

const KeywordParam kOptionsKw[] = {{"payload_filter", false},
                                   {"weights", false},
                                   {"as_of_micros", false},
                                   {"graph_expand", false},
                                   {"include_superseded", false}};
const char* const kNoPos[] = {nullptr};
const ArgumentDescription kOptionsNew{"RecallOptions", "__new__", std::span<const char* const>(kNoPos, 0), 0,
                                      kOptionsKw};

PyResult<mem::RecallOptions> options_from_args(PyObject** a) {
  mem::RecallOptions o;
  if (given(a[1])) {
    PyObject* t = DZ_PY_TRY(exact_tuple(a[1], 4, "weights"));
    float w[4];
    for (Py_ssize_t i = 0; i < 4; ++i)
      w[i] = static_cast<float>(DZ_PY_TRY(for_param("weights", py_take_f64(PyTuple_GET_ITEM(t, i)))));
    o.weights = mem::RecallWeights{w[0], w[1], w[2], w[3]};
  }
  if (given(a[2])) o.as_of_micros = DZ_PY_TRY(for_param("as_of_micros", py_take_i64(a[2])));
  std::vector<std::string> kind_names;
  if (given(a[3])) {
    PyObject* t = DZ_PY_TRY(exact_tuple(a[3], 2, "graph_expand"));
    mem::GraphExpansion g;
    g.depth = DZ_PY_TRY(for_param("graph_expand", py_take_u64(PyTuple_GET_ITEM(t, 0))));
    kind_names = DZ_PY_TRY(for_param("graph_expand", py_take_string_vec(PyTuple_GET_ITEM(t, 1))));
    o.graph_expand = std::move(g);
  }
  if (a[4] != nullptr) o.include_superseded = DZ_PY_TRY(for_param("include_superseded", py_take_bool(a[4])));
  if (given(a[0])) o.payload_filter = DZ_PY_TRY(py_to_json_value(a[0]));
  for (const std::string& name : kind_names) o.graph_expand->edge_kinds.push_back(DZ_PY_TRY(parse_edge_kind_name(name)));
  return o;
}

PyObject* options_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return run_entry([&]() -> ObjResult {
    PyObject* slots[5] = {};
    if (!bind_tuple_dict(kOptionsNew, args, kwargs, slots)) return py_fail(PendingError::fetch());
    mem::RecallOptions o = DZ_PY_TRY(options_from_args(slots));
    PyObject* obj = make_instance(type, std::move(o));
    if (obj == nullptr) return py_fail(PendingError::fetch());
    return obj;
  });
}

void options_dealloc(PyObject* self) { destroy_instance<mem::RecallOptions>(self); }

const ClassSpec kOptionsSpec{"RecallOptions",
                             "RecallOptions(*, payload_filter=None, weights=None, as_of_micros=None, "
                             "graph_expand=None, include_superseded=False)",
                             "Advanced `recall` modifiers (all optional): `payload_filter`, fusion\n"
                             "`weights`, `as_of_micros` recency anchor, and `graph_expand`.",
                             sizeof(Instance<mem::RecallOptions>),
                             options_new,
                             nullptr,
                             nullptr,
                             options_dealloc,
                             nullptr,
                             nullptr};
TypeCell g_options(kOptionsSpec);

// A copy of the options of a `RecallOptions` argument.
PyResult<mem::RecallOptions> options_arg(PyObject* obj) {
  PyTypeObject* type = g_options.get();
  if (type == nullptr) return py_fail(PendingError::fetch());
  if (!PyObject_TypeCheck(obj, type)) return py_fail(noted(not_instance_error(obj, "RecallOptions"), "options"));
  SharedBorrow b(borrow_counter<mem::RecallOptions>(obj));
  if (!b.ok()) return py_fail(SharedBorrow::conflict());
  return native<mem::RecallOptions>(obj);
}

// ---------------------------------------------------------------- requests

// The shared head of the recall methods' arguments: text, embedding, k,
// kinds, options, at the given slots.
struct RequestArgs {
  PyObject* text;
  PyObject* embedding;
  PyObject* k;
  uint64_t default_k;
  const char* k_name;
  PyObject* kinds;
  PyObject* options;
};

PyResult<mem::RecallQuery> build_recall_request(const RequestArgs& a) {
  std::optional<std::string> text;
  if (given(a.text)) text = DZ_PY_TRY(for_param("text", py_take_string(a.text)));
  std::optional<std::vector<float>> embedding;
  if (given(a.embedding)) embedding = DZ_PY_TRY(for_param("embedding", py_take_f32_vec(a.embedding)));
  uint64_t k = a.default_k;
  if (a.k != nullptr) k = DZ_PY_TRY(for_param(a.k_name, py_take_u64(a.k)));
  std::vector<std::string> kinds;
  if (given(a.kinds)) kinds = DZ_PY_TRY(for_param("kinds", py_take_string_vec(a.kinds)));
  std::optional<mem::RecallOptions> options;
  if (given(a.options)) options = DZ_PY_TRY(options_arg(a.options));
  if (embedding) DZ_PY_CHECK(check_finite_f32("embedding", *embedding));
  if (!text && !embedding) return py_fail(PyExc_ValueError, "text= or embedding= is required");
  mem::RecallQuery query = mem::RecallQuery::standard(std::move(text), k);
  query.embedding = std::move(embedding);
  query.kinds = std::move(kinds);
  if (options) std::move(*options).apply_to(query);
  return query;
}

const char* const kRegionPos[] = {"region"};
const KeywordParam kRecallKw[] = {
    {"text", false}, {"embedding", false}, {"k", false}, {"kinds", false}, {"options", false}};
const KeywordParam kMmrKw[] = {{"text", false},        {"embedding", false}, {"k", false},      {"fetch_k", false},
                               {"lambda_mult", false}, {"kinds", false},     {"options", false}};
const KeywordParam kPreflightKw[] = {{"k", false}, {"fetch_k", false}, {"lambda_mult", false}};
const KeywordParam kProfileKw[] = {{"text", false},  {"embedding", false}, {"k", false},
                                   {"kinds", false}, {"options", false},   {"edge_limit", false}};

const ArgumentDescription kRecallArgs{"Memory", "recall", kRegionPos, 1, kRecallKw};
const ArgumentDescription kMmrArgs{"Memory", "recall_mmr", kRegionPos, 1, kMmrKw};
const ArgumentDescription kPreflightArgs{"Memory", "preflight_mmr", kRegionPos, 1, kPreflightKw};
const ArgumentDescription kProfileArgs{"Memory", "profile", kRegionPos, 1, kProfileKw};

PyResult<float> lambda_arg(PyObject* obj) {
  if (obj == nullptr) return 0.5f;
  return static_cast<float>(DZ_PY_TRY(for_param("lambda_mult", py_take_f64(obj))));
}

}  // namespace

PyTypeObject* recall_options_type() { return g_options.get(); }

PyObject* memory_recall(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return memory_method<6>(kRecallArgs, self, args, nargs, kw, [&](mem::MemoryEngine& engine, PyObject** a) -> ObjResult {
    const std::string region = DZ_PY_TRY(region_arg(a[0], "region"));
    mem::RecallQuery query = DZ_PY_TRY(build_recall_request({a[1], a[2], a[3], 10, "k", a[4], a[5]}));
    auto hits = DZ_PY_TRY(from_engine(without_gil([&] { return mem::recall(engine, region, std::move(query)); })));
    return atom_hit_list_to_py(std::move(hits));
  });
}

PyObject* memory_recall_mmr(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return memory_method<8>(kMmrArgs, self, args, nargs, kw, [&](mem::MemoryEngine& engine, PyObject** a) -> ObjResult {
    const std::string region = DZ_PY_TRY(region_arg(a[0], "region"));
    uint64_t k = 4;
    if (a[3] != nullptr) k = DZ_PY_TRY(for_param("k", py_take_u64(a[3])));
    mem::RecallQuery query = DZ_PY_TRY(build_recall_request({a[1], a[2], a[4], 20, "fetch_k", a[6], a[7]}));
    const float lambda = DZ_PY_TRY(lambda_arg(a[5]));
    auto hits = DZ_PY_TRY(from_engine(without_gil(
        [&] { return mem::api::recall_mmr(engine, region, std::move(query), mem::MmrParams{k, lambda}); })));
    return atom_hit_list_to_py(std::move(hits));
  });
}

PyObject* memory_preflight_mmr(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return memory_method<4>(kPreflightArgs, self, args, nargs, kw,
                          [&](mem::MemoryEngine& engine, PyObject** a) -> ObjResult {
                            const std::string region = DZ_PY_TRY(region_arg(a[0], "region"));
                            uint64_t k = 4;
                            uint64_t fetch_k = 20;
                            if (a[1] != nullptr) k = DZ_PY_TRY(for_param("k", py_take_u64(a[1])));
                            if (a[2] != nullptr) fetch_k = DZ_PY_TRY(for_param("fetch_k", py_take_u64(a[2])));
                            const float lambda = DZ_PY_TRY(lambda_arg(a[3]));
                            DZ_PY_CHECK(from_engine(without_gil(
                                [&] { return mem::api::preflight_mmr(engine, region, k, fetch_k, lambda); })));
                            Py_RETURN_NONE;
                          });
}

PyObject* memory_profile(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return memory_method<7>(kProfileArgs, self, args, nargs, kw, [&](mem::MemoryEngine& engine, PyObject** a) -> ObjResult {
    const std::string region = DZ_PY_TRY(region_arg(a[0], "region"));
    mem::RecallQuery query = DZ_PY_TRY(build_recall_request({a[1], a[2], a[3], 10, "k", a[4], a[5]}));
    uint64_t edge_limit = 500;
    if (a[6] != nullptr) edge_limit = DZ_PY_TRY(for_param("edge_limit", py_take_u64(a[6])));
    mem::MemoryProfile profile = DZ_PY_TRY(
        from_engine(without_gil([&] { return mem::profile(engine, region, std::move(query), edge_limit); })));
    PyObject* edges = DZ_PY_TRY(memory_edge_list_to_py(profile.edges));
    auto atoms = atom_hit_list_to_py(std::move(profile.atoms));
    if (!atoms) {
      Py_DECREF(edges);
      return py_fail(std::move(atoms).error());
    }
    PyObject* dict = PyDict_New();
    bool ok = dict != nullptr && PyDict_SetItemString(dict, "atoms", *atoms) == 0 &&
              PyDict_SetItemString(dict, "edges", edges) == 0 &&
              PyDict_SetItemString(dict, "edges_truncated", profile.edges_truncated ? Py_True : Py_False) == 0;
    Py_DECREF(*atoms);
    Py_DECREF(edges);
    if (!ok) {
      Py_XDECREF(dict);
      return py_fail(PendingError::fetch());
    }
    return dict;
  });
}

}  // namespace dz::py
