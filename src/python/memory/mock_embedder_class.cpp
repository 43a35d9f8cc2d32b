#include "python/memory/mock_embedder_class.hpp"

#include "mem/embed/embedder.hpp"
#include "python/binding.hpp"
#include "python/cancel_token.hpp"
#include "python/class_builder.hpp"
#include "python/error_mapping.hpp"
#include "python/extract.hpp"
#include "python/memory/py_embedder.hpp"

namespace dz::py {

namespace {

using MockRef = std::shared_ptr<mem::MockEmbedder>;

const char* const kNewPos[] = {"dim", "metric"};
const ArgumentDescription kNewArgs{"MockEmbedder", "__new__", kNewPos, 1, {}};

PyObject* mock_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return run_entry([&]() -> ObjResult {
    PyObject* slots[2];
    if (!bind_tuple_dict(kNewArgs, args, kwargs, slots)) return py_fail(PendingError::fetch());
    std::string metric_name = "cosine";
    if (slots[1] != nullptr) metric_name = DZ_PY_TRY(for_param("metric", py_take_string(slots[1])));
    const uint64_t dim = DZ_PY_TRY(embedder_dim_from_py(slots[0]));
    const mem::EmbeddingMetric metric = DZ_PY_TRY(parse_embedding_metric(metric_name));
    PyObject* obj = make_instance(type, std::make_shared<mem::MockEmbedder>(dim, metric));
    if (obj == nullptr) return py_fail(PendingError::fetch());
    return obj;
  });
}

void mock_dealloc(PyObject* self) { destroy_instance<MockRef>(self); }

template <class Body>
PyObject* with_mock(PyObject* self, Body&& body) {
  return run_entry([&]() -> ObjResult {
    SharedBorrow b(borrow_counter<MockRef>(self));
    if (!b.ok()) return py_fail(SharedBorrow::conflict());
    return body(*native<MockRef>(self));
  });
}

// The texts argument: a sequence of str, never a str itself.
PyResult<std::vector<std::string>> texts_from_py(PyObject* obj) {
  return for_param("texts", py_take_string_vec(obj));
}

ObjResult embed_texts(const mem::MockEmbedder& mock, const std::vector<std::string>& texts, const CancelFlag& cancel) {
  std::vector<std::string_view> views(texts.begin(), texts.end());
  auto vectors = mock.embed_with_cancel(views, cancel);
  if (!vectors) return py_fail(raise_memory_error(mem::memory_error_from_embed(std::move(vectors).error())));
  return py_list_from_vectors(*vectors);
}

const char* const kTextsPos[] = {"texts"};
const ArgumentDescription kEmbedArgs{"MockEmbedder", "embed", kTextsPos, 1, {}};
const ArgumentDescription kEmbedQueriesArgs{"MockEmbedder", "embed_queries", kTextsPos, 1, {}};
const char* const kCancelPos[] = {"texts", "cancel_token"};
const ArgumentDescription kEmbedCancelArgs{"MockEmbedder", "embed_with_cancel", kCancelPos, 1, {}};
const ArgumentDescription kEmbedQueriesCancelArgs{"MockEmbedder", "embed_queries_with_cancel", kCancelPos, 1, {}};

PyObject* embed_call(const ArgumentDescription& desc, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames) {
  return with_mock(self, [&](const mem::MockEmbedder& mock) -> ObjResult {
    PyObject* slots[2] = {nullptr, nullptr};
    if (!bind_fastcall(desc, args, nargs, kwnames, slots)) return py_fail(PendingError::fetch());
    const std::vector<std::string> texts = DZ_PY_TRY(texts_from_py(slots[0]));
    CancelFlag cancel;
    if (desc.positional.size() == 2 && slots[1] != nullptr && slots[1] != Py_None)
      cancel = DZ_PY_TRY(for_param("cancel_token", cancel_flag_from_py(slots[1])));
    return embed_texts(mock, texts, cancel);
  });
}

PyObject* mock_embed(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return embed_call(kEmbedArgs, self, args, nargs, kw);
}
PyObject* mock_embed_queries(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return embed_call(kEmbedQueriesArgs, self, args, nargs, kw);
}
PyObject* mock_embed_with_cancel(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return embed_call(kEmbedCancelArgs, self, args, nargs, kw);
}
PyObject* mock_embed_queries_with_cancel(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return embed_call(kEmbedQueriesCancelArgs, self, args, nargs, kw);
}

PyObject* mock_dim(PyObject* self, void*) {
  return with_mock(self, [](const mem::MockEmbedder& m) -> ObjResult { return PyLong_FromUnsignedLongLong(m.dim()); });
}
PyObject* mock_metric(PyObject* self, void*) {
  return with_mock(self, [](const mem::MockEmbedder& m) -> ObjResult {
    const std::string_view name = mem::metric_name(m.metric());
    return PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size()));
  });
}
PyObject* mock_model_id(PyObject* self, void*) {
  return with_mock(self, [](const mem::MockEmbedder& m) -> ObjResult {
    const std::string_view id = m.model_id();
    return PyUnicode_FromStringAndSize(id.data(), static_cast<Py_ssize_t>(id.size()));
  });
}

PyMethodDef kMethods[] = {
    {"embed", fastcall(mock_embed), METH_FASTCALL | METH_KEYWORDS, "embed($self, texts)\n--\n\n"},
    {"embed_with_cancel", fastcall(mock_embed_with_cancel), METH_FASTCALL | METH_KEYWORDS,
     "embed_with_cancel($self, texts, cancel_token=None)\n--\n\n"},
    {"embed_queries", fastcall(mock_embed_queries), METH_FASTCALL | METH_KEYWORDS,
     "embed_queries($self, texts)\n--\n\nQuery-side embedding (symmetric for the mock: equals `embed`)."},
    {"embed_queries_with_cancel", fastcall(mock_embed_queries_with_cancel), METH_FASTCALL | METH_KEYWORDS,
     "embed_queries_with_cancel($self, texts, cancel_token=None)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kGetSet[] = {
    {"dim", mock_dim, nullptr, nullptr, nullptr},
    {"metric", mock_metric, nullptr, nullptr, nullptr},
    {"model_id", mock_model_id, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

const ClassSpec kSpec{"MockEmbedder",
                      "MockEmbedder(dim, metric=\"cosine\")",
                      "Deterministic hashed bag-of-words embedder (no models, no network); satisfies\n"
                      "the embedder protocol for tests and quickstarts.",
                      sizeof(Instance<MockRef>),
                      mock_new,
                      nullptr,
                      nullptr,
                      mock_dealloc,
                      kMethods,
                      kGetSet};
TypeCell g_type(kSpec);

}  // namespace

PyTypeObject* mock_embedder_type() { return g_type.get(); }

std::shared_ptr<mem::MockEmbedder> native_mock_embedder(PyObject* obj) {
  PyTypeObject* type = g_type.get();
  if (type == nullptr) {
    PyErr_Clear();
    return nullptr;
  }
  if (!PyObject_TypeCheck(obj, type)) return nullptr;
  return native<MockRef>(obj);
}

ObjResult py_list_from_vectors(const std::vector<mem::Embedding>& vectors) {
  PyObject* outer = PyList_New(static_cast<Py_ssize_t>(vectors.size()));
  if (outer == nullptr) return py_fail(PendingError::fetch());
  for (size_t i = 0; i < vectors.size(); ++i) {
    PyObject* inner = PyList_New(static_cast<Py_ssize_t>(vectors[i].size()));
    if (inner == nullptr) {
      Py_DECREF(outer);
      return py_fail(PendingError::fetch());
    }
    for (size_t j = 0; j < vectors[i].size(); ++j) {
      PyObject* f = PyFloat_FromDouble(static_cast<double>(vectors[i][j]));
      if (f == nullptr) {
        Py_DECREF(inner);
        Py_DECREF(outer);
        return py_fail(PendingError::fetch());
      }
      PyList_SET_ITEM(inner, static_cast<Py_ssize_t>(j), f);
    }
    PyList_SET_ITEM(outer, static_cast<Py_ssize_t>(i), inner);
  }
  return outer;
}

}  // namespace dz::py
