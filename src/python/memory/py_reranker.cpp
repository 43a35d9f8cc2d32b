// Rerankers from Python: `MockReranker` (the engine's mock scorer) and any
// object with `model_id` and `rerank_with_cancel`, called with the
// interpreter lock taken again; and the two `Memory` methods that install
// and remove the engine's reranker.
#include <cmath>

#include "mem/embed/reranker.hpp"
#include "python/cancel_token.hpp"
#include "python/class_builder.hpp"
#include "python/error_mapping.hpp"
#include "python/extract.hpp"
#include "python/memory/memory_handle.hpp"
#include "python/memory/py_embedder.hpp"
#include "python/memory/repr_text.hpp"

namespace dz::py {

namespace {

struct DropRef {
  void operator()(PyObject* obj) const { Py_XDECREF(obj); }
};
using Owned = std::unique_ptr<PyObject, DropRef>;

class PyReranker final : public mem::Reranker {
 public:
  PyReranker(std::string model_id, PyObject* obj) : model_id_(std::move(model_id)), obj_(obj) {}
  ~PyReranker() override { drop_reference(obj_); }

  std::string_view model_id() const override { return model_id_; }

  Result<std::vector<float>, mem::EmbedError> rerank_with_cancel(std::string_view query,
                                                                 std::span<const std::string_view> passages,
                                                                 const CancelFlag& cancel) const override {
    CallbackLock lock;
    if (!lock.ok()) return fail(mem::EmbedError::backend(std::string(kInterpreterFinalizing)));
    Owned token;
    if (cancel.empty()) {
      token.reset(Py_NewRef(Py_None));
    } else {
      auto made = make_cancel_token(cancel);
      if (!made) return fail(mem::EmbedError::backend(exception_text(std::move(made).error())));
      token.reset(*made);
    }
    Owned q(PyUnicode_DecodeUTF8(query.data(), static_cast<Py_ssize_t>(query.size()), "surrogatepass"));
    Owned list(PyList_New(static_cast<Py_ssize_t>(passages.size())));
    if (!q || !list) return fail(embedding_error_from_exception(PendingError::fetch()));
    for (size_t i = 0; i < passages.size(); ++i) {
      PyObject* s =
          PyUnicode_DecodeUTF8(passages[i].data(), static_cast<Py_ssize_t>(passages[i].size()), "surrogatepass");
      if (s == nullptr) return fail(embedding_error_from_exception(PendingError::fetch()));
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), s);
    }
    Owned name(PyUnicode_FromString("rerank_with_cancel"));
    if (!name) return fail(embedding_error_from_exception(PendingError::fetch()));
    PyObject* call_args[] = {obj_, q.get(), list.get(), token.get()};
    Owned result(PyObject_VectorcallMethod(name.get(), call_args, 4 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    if (!result) return fail(embedding_error_from_exception(PendingError::fetch()));
    auto scores = py_take_f32_vec(result.get());
    if (!scores) return fail(mem::EmbedError::backend(exception_text(std::move(scores).error())));
    if (scores->size() != passages.size())
      return fail(mem::EmbedError::backend("rerank returned " + std::to_string(scores->size()) + " scores for " +
                                           std::to_string(passages.size()) + " passages"));
    for (size_t i = 0; i < scores->size(); ++i)
      if (!std::isfinite((*scores)[i]))
        return fail(mem::EmbedError::backend("rerank returned non-finite score " + f32_shortest((*scores)[i]) +
                                             " at index " + std::to_string(i)));
    return std::move(*scores);
  }

 private:
  std::string model_id_;
  PyObject* obj_;  // one strong reference, dropped through the deferred queue
};

// ---------------------------------------------------------------- MockReranker

struct MockRerankerState {};

const char* const kNoPos[] = {nullptr};
const ArgumentDescription kMockNew{"MockReranker", "__new__", std::span<const char* const>(kNoPos, 0), 0, {}};

PyObject* mock_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return run_entry([&]() -> ObjResult {
    PyObject* slots[1];
    if (!bind_tuple_dict(kMockNew, args, kwargs, slots)) return py_fail(PendingError::fetch());
    PyObject* obj = make_instance(type, MockRerankerState{});
    if (obj == nullptr) return py_fail(PendingError::fetch());
    return obj;
  });
}

void mock_dealloc(PyObject* self) { destroy_instance<MockRerankerState>(self); }

const char* const kRerankPos[] = {"query", "passages"};
const char* const kRerankCancelPos[] = {"query", "passages", "cancel_token"};
const ArgumentDescription kRerankArgs{"MockReranker", "rerank", kRerankPos, 2, {}};
const ArgumentDescription kRerankCancelArgs{"MockReranker", "rerank_with_cancel", kRerankCancelPos, 2, {}};

PyObject* mock_score(const ArgumentDescription& desc, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return run_entry([&]() -> ObjResult {
    PyObject* a[3] = {};
    if (!bind_fastcall(desc, args, nargs, kwnames, a)) return py_fail(PendingError::fetch());
    const std::string query = DZ_PY_TRY(for_param("query", py_take_string(a[0])));
    const std::vector<std::string> passages = DZ_PY_TRY(for_param("passages", py_take_string_vec(a[1])));
    CancelFlag cancel;
    if (desc.positional.size() == 3 && a[2] != nullptr && a[2] != Py_None)
      cancel = DZ_PY_TRY(for_param("cancel_token", cancel_flag_from_py(a[2])));
    std::vector<std::string_view> views(passages.begin(), passages.end());
    auto scores = mem::MockReranker().rerank_with_cancel(query, views, cancel);
    if (!scores) return py_fail(raise_memory_error(mem::memory_error_from_embed(std::move(scores).error())));
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(scores->size()));
    if (list == nullptr) return py_fail(PendingError::fetch());
    for (size_t i = 0; i < scores->size(); ++i) {
      PyObject* f = PyFloat_FromDouble(static_cast<double>((*scores)[i]));
      if (f == nullptr) {
        Py_DECREF(list);
        return py_fail(PendingError::fetch());
      }
      PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), f);
    }
    return list;
  });
}

PyObject* mock_rerank(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return mock_score(kRerankArgs, args, nargs, kw);
}
PyObject* mock_rerank_with_cancel(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return mock_score(kRerankCancelArgs, args, nargs, kw);
}
PyObject* mock_model_id(PyObject*, void*) {
  return run_entry([]() -> ObjResult {
    return PyUnicode_FromStringAndSize(mem::MockReranker::kModelId.data(),
                                       static_cast<Py_ssize_t>(mem::MockReranker::kModelId.size()));
  });
}

PyMethodDef kMockMethods[] = {
    {"rerank", fastcall(mock_rerank), METH_FASTCALL | METH_KEYWORDS, "rerank($self, query, passages)\n--\n\n"},
    {"rerank_with_cancel", fastcall(mock_rerank_with_cancel), METH_FASTCALL | METH_KEYWORDS,
     "rerank_with_cancel($self, query, passages, cancel_token=None)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kMockGetSet[] = {
    {"model_id", mock_model_id, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

const ClassSpec kMockSpec{"MockReranker",
                          "MockReranker()",
                          "Deterministic hashed cross-encoder (no models, no network); for tests and\n"
                          "quickstarts. Plugs into `Memory.set_reranker`.",
                          sizeof(Instance<MockRerankerState>),
                          mock_new,
                          nullptr,
                          nullptr,
                          mock_dealloc,
                          kMockMethods,
                          kMockGetSet};
TypeCell g_mock(kMockSpec);

// ---------------------------------------------------------------- installation

PyResult<std::shared_ptr<mem::Reranker>> reranker_from_py(PyObject* obj) {
  PyTypeObject* mock = g_mock.get();
  if (mock == nullptr) return py_fail(PendingError::fetch());
  if (PyObject_TypeCheck(obj, mock)) return std::shared_ptr<mem::Reranker>(std::make_shared<mem::MockReranker>());
  Owned id(PyObject_GetAttrString(obj, "model_id"));
  if (!id) return py_fail(PendingError::fetch());
  if (!PyUnicode_Check(id.get()))
    return py_fail(PyExc_TypeError,
                   std::string("'") + Py_TYPE(id.get())->tp_name + "' object cannot be converted to 'PyString'");
  Owned stripped(PyObject_CallMethod(id.get(), "strip", nullptr));
  if (!stripped) return py_fail(PendingError::fetch());
  std::string model_id = DZ_PY_TRY(py_take_string(stripped.get()));
  if (model_id.empty()) return py_fail(PyExc_ValueError, "reranker model_id must be a nonblank string");
  Owned method(PyObject_GetAttrString(obj, "rerank_with_cancel"));
  if (!method) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return py_fail(PendingError::fetch());
    PyErr_Clear();
  }
  if (!method || !PyCallable_Check(method.get()))
    return py_fail(PyExc_TypeError,
                   "reranker must provide a callable rerank_with_cancel(query, passages, cancel_token) method");
  return std::shared_ptr<mem::Reranker>(std::make_shared<PyReranker>(std::move(model_id), Py_NewRef(obj)));
}

const char* const kSetPos[] = {"reranker"};
const KeywordParam kSetKw[] = {{"strategy", false}, {"rrf_k", false}};
const ArgumentDescription kSetArgs{"Memory", "set_reranker", kSetPos, 1, kSetKw};
const ArgumentDescription kClearArgs{"Memory", "clear_reranker", std::span<const char* const>(kNoPos, 0), 0, {}};

}  // namespace

PyTypeObject* mock_reranker_type() { return g_mock.get(); }

PyObject* memory_set_reranker(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return memory_method<3>(kSetArgs, self, args, nargs, kw, [&](mem::MemoryEngine& engine, PyObject** a) -> ObjResult {
    std::string strategy = "rrf";
    if (a[1] != nullptr) strategy = DZ_PY_TRY(for_param("strategy", py_take_string(a[1])));
    float rrf_k = 20.0f;
    if (a[2] != nullptr) rrf_k = static_cast<float>(DZ_PY_TRY(for_param("rrf_k", py_take_f64(a[2]))));
    std::shared_ptr<mem::Reranker> reranker = DZ_PY_TRY(reranker_from_py(a[0]));
    for (char& c : strategy)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    mem::RerankStrategy how;
    if (strategy == "rrf") {
      if (!std::isfinite(rrf_k) || !(rrf_k > 0.0f))
        return py_fail(PyExc_ValueError, "rrf_k must be finite and greater than zero");
      how = mem::RerankStrategy::rrf(rrf_k);
    } else if (strategy == "replace") {
      how = mem::RerankStrategy{mem::RerankStrategy::Kind::Replace, rrf_k};
    } else {
      return py_fail(PyExc_ValueError, "unknown rerank strategy '" + strategy + "' (replace|rrf)");
    }
    engine.set_reranker(std::move(reranker), how);
    Py_RETURN_NONE;
  });
}

PyObject* memory_clear_reranker(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return memory_method<0>(kClearArgs, self, args, nargs, kw, [&](mem::MemoryEngine& engine, PyObject**) -> ObjResult {
    engine.clear_reranker();
    Py_RETURN_NONE;
  });
}

}  // namespace dz::py
