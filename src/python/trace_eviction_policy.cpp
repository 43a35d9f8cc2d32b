#include "python/trace_eviction_policy.hpp"

#include "python/class_builder.hpp"
#include "python/extract.hpp"
#include "python/record_fields.hpp"

namespace dz::py {
namespace {

using Policy = ai::TraceEvictionPolicy;

const char* const kNPos[] = {"n"};
const ArgumentDescription kKeepArgs{"TraceEvictionPolicy", "keep_last_n", kNPos, 1, {}};
const char* const kAgePos[] = {"older_than_micros"};
const ArgumentDescription kAgeArgs{"TraceEvictionPolicy", "by_age", kAgePos, 1, {}};
const char* const kCostPos[] = {"max_cost_usd"};
const ArgumentDescription kCostArgs{"TraceEvictionPolicy", "by_total_cost", kCostPos, 1, {}};

template <class Make>
PyObject* make_policy(const ArgumentDescription& desc, PyObject* const* args, Py_ssize_t nargs, PyObject* kw,
                      Make&& make) {
  return run_entry([&]() -> ObjResult {
    PyObject* slot = nullptr;
    if (!bind_fastcall(desc, args, nargs, kw, &slot)) return py_fail(PendingError::fetch());
    Policy policy = DZ_PY_TRY(make(slot));
    return wrap_record(trace_eviction_policy_type(), std::move(policy));
  });
}

PyObject* keep_last_n(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return make_policy(kKeepArgs, args, nargs, kw, [](PyObject* n) -> PyResult<Policy> {
    return Policy::keep_last_n(DZ_PY_TRY(for_param("n", py_take_u64(n))));
  });
}

PyObject* by_age(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return make_policy(kAgeArgs, args, nargs, kw, [](PyObject* age) -> PyResult<Policy> {
    return Policy::by_age(DZ_PY_TRY(for_param("older_than_micros", py_take_i64(age))));
  });
}

// A NaN maximum would select every trace (no cost compares within it), and
// so would a negative one: both are refused rather than taken as "forget
// everything".
PyObject* by_total_cost(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return make_policy(kCostArgs, args, nargs, kw, [](PyObject* cost) -> PyResult<Policy> {
    const double max = DZ_PY_TRY(for_param("max_cost_usd", py_take_f64(cost)));
    auto policy = Policy::by_total_cost(max);
    if (!policy) return py_fail(PyExc_ValueError, "max_cost_usd must be finite and nonnegative");
    return *policy;
  });
}

void policy_dealloc(PyObject* self) { destroy_instance<Policy>(self); }

constexpr int kStatic = METH_FASTCALL | METH_KEYWORDS | METH_STATIC;

PyMethodDef kMethods[] = {
    {"keep_last_n", fastcall(keep_last_n), kStatic,
     "keep_last_n(n)\n--\n\nKeep the `n` newest traces; delete the rest."},
    {"by_age", fastcall(by_age), kStatic,
     "by_age(older_than_micros)\n--\n\nDelete traces older than `older_than_micros`."},
    {"by_total_cost", fastcall(by_total_cost), kStatic,
     "by_total_cost(max_cost_usd)\n--\n\nKeep newest traces within cumulative `max_cost_usd`; delete the rest."},
    {nullptr, nullptr, 0, nullptr},
};

const ClassSpec kSpec{"TraceEvictionPolicy",
                      nullptr,
                      "How `BeliefGraph.evict_traces` selects `llm_trace` atoms to forget.",
                      sizeof(Instance<Policy>),
                      nullptr,
                      nullptr,
                      nullptr,
                      policy_dealloc,
                      kMethods,
                      nullptr};

TypeCell g_type(kSpec);

}  // namespace

PyTypeObject* trace_eviction_policy_type() { return g_type.get(); }

PyResult<Policy> trace_eviction_policy_arg(PyObject* obj, const char* param) {
  return record_value<Policy>(obj, trace_eviction_policy_type(), "TraceEvictionPolicy", param);
}

}  // namespace dz::py
