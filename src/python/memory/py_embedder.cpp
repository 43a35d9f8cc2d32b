#include "python/memory/py_embedder.hpp"

#include <cstring>
#include <optional>
#include <vector>

#include "python/binding.hpp"
#include "python/cancel_token.hpp"
#include "python/extract.hpp"
#include "python/held_interruption.hpp"
#include "python/memory/mock_embedder_class.hpp"
#include "python/python_callback.hpp"

namespace dz::py {

namespace {

struct DropRef {
  void operator()(PyObject* obj) const { Py_XDECREF(obj); }
};
using Owned = std::unique_ptr<PyObject, DropRef>;

bool interpreter_finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing() != 0;
#else
  return _Py_IsFinalizing() != 0;
#endif
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Unicode White_Space, the set the model id is trimmed of.
bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Trims a str object of white space at both ends, as UTF-8.
PyResult<std::string> trimmed_str(PyObject* s) {
  Py_ssize_t n = PyUnicode_GET_LENGTH(s);
  Py_ssize_t begin = 0;
  Py_ssize_t end = n;
  while (begin < end && is_unicode_white_space(PyUnicode_READ_CHAR(s, begin))) ++begin;
  while (end > begin && is_unicode_white_space(PyUnicode_READ_CHAR(s, end - 1))) --end;
  Owned part(PyUnicode_Substring(s, begin, end));
  if (!part) return py_fail(PendingError::fetch());
  return py_take_string(part.get());
}

// A str attribute of the object (the lookup's own error when missing).
PyResult<Owned> str_attribute(PyObject* obj, const char* name) {
  Owned value(PyObject_GetAttrString(obj, name));
  if (!value) return py_fail(PendingError::fetch());
  if (!PyUnicode_Check(value.get()))
    return py_fail(PyExc_TypeError,
                   std::string("'") + Py_TYPE(value.get())->tp_name + "' object cannot be converted to 'PyString'");
  return value;
}

// The attribute when present, null when absent; other lookup failures
// propagate.
PyResult<Owned> optional_attribute(PyObject* obj, const char* name) {
  Owned value(PyObject_GetAttrString(obj, name));
  if (value) return value;
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return py_fail(PendingError::fetch());
  PyErr_Clear();
  return Owned();
}

// ---------------------------------------------------------------- results

PendingError not_sequence(PyObject* obj) {
  return PendingError::builtin(PyExc_TypeError,
                               std::string("'") + Py_TYPE(obj)->tp_name + "' object cannot be converted to 'Sequence'");
}

// A float32 or float64 buffer of `ndim` dimensions, read whatever its
// strides: NumPy arrays and views come through here without per-item calls.
class FloatBuffer {
 public:
  explicit FloatBuffer(PyObject* obj) {
    if (!PyObject_CheckBuffer(obj)) return;
    if (PyObject_GetBuffer(obj, &view_, PyBUF_RECORDS_RO) != 0) {
      clear_error_keeping_interruption();
      return;
    }
    held_ = true;
    const char* f = view_.format ? view_.format : "B";
    if (*f == '@' || *f == '=' || *f == '<') ++f;  // native or little-endian, sized as the machine's
    if (std::strcmp(f, "f") == 0 && view_.itemsize == 4) kind_ = 'f';
    if (std::strcmp(f, "d") == 0 && view_.itemsize == 8) kind_ = 'd';
  }
  ~FloatBuffer() {
    if (held_) PyBuffer_Release(&view_);
  }
  FloatBuffer(const FloatBuffer&) = delete;
  FloatBuffer& operator=(const FloatBuffer&) = delete;

  bool usable(int ndim) const { return held_ && kind_ != 0 && view_.ndim == ndim; }
  Py_ssize_t shape(int i) const { return view_.shape[i]; }
  float at(Py_ssize_t i, Py_ssize_t j = 0) const {
    const char* p = static_cast<const char*>(view_.buf) + i * view_.strides[0];
    if (view_.ndim == 2) p += j * view_.strides[1];
    if (kind_ == 'f') {
      float v;
      std::memcpy(&v, p, sizeof v);
      return v;
    }
    double v;
    std::memcpy(&v, p, sizeof v);
    return static_cast<float>(v);
  }

 private:
  Py_buffer view_{};
  bool held_ = false;
  char kind_ = 0;
};

PyResult<mem::Embedding> vector_from_py(PyObject* item) {
  if (PyUnicode_Check(item)) return py_fail(not_sequence(item));
  {
    FloatBuffer buffer(item);
    if (buffer.usable(1)) {
      mem::Embedding out(static_cast<size_t>(buffer.shape(0)));
      for (Py_ssize_t j = 0; j < buffer.shape(0); ++j) out[static_cast<size_t>(j)] = buffer.at(j);
      return out;
    }
  }
  if (!PySequence_Check(item)) return py_fail(not_sequence(item));
  Owned fast(PySequence_Fast(item, "embedding vector must be a sequence"));
  if (!fast) return py_fail(PendingError::fetch());
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.get());
  PyObject** items = PySequence_Fast_ITEMS(fast.get());
  mem::Embedding out(static_cast<size_t>(n));
  for (Py_ssize_t j = 0; j < n; ++j) {
    double v = PyFloat_AsDouble(items[j]);
    if (v == -1.0 && PyErr_Occurred()) return py_fail(PendingError::fetch());
    out[static_cast<size_t>(j)] = static_cast<float>(v);
  }
  return out;
}

PyResult<std::vector<mem::Embedding>> vectors_from_py(PyObject* result) {
  if (PyUnicode_Check(result)) return py_fail(not_sequence(result));
  {
    FloatBuffer buffer(result);
    if (buffer.usable(2)) {
      std::vector<mem::Embedding> out(static_cast<size_t>(buffer.shape(0)));
      for (Py_ssize_t i = 0; i < buffer.shape(0); ++i) {
        auto& v = out[static_cast<size_t>(i)];
        v.resize(static_cast<size_t>(buffer.shape(1)));
        for (Py_ssize_t j = 0; j < buffer.shape(1); ++j) v[static_cast<size_t>(j)] = buffer.at(i, j);
      }
      return out;
    }
  }
  if (!PySequence_Check(result)) return py_fail(not_sequence(result));
  Owned fast(PySequence_Fast(result, "embedding result must be a sequence"));
  if (!fast) return py_fail(PendingError::fetch());
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.get());
  PyObject** items = PySequence_Fast_ITEMS(fast.get());
  std::vector<mem::Embedding> out;
  out.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) out.push_back(DZ_PY_TRY(vector_from_py(items[i])));
  return out;
}

// ---------------------------------------------------------------- adaptor

class PyEmbedder final : public mem::Embedder {
 public:
  PyEmbedder(PyObject* obj, uint64_t dim, mem::EmbeddingMetric metric, std::string model_id, bool has_queries)
      : obj_(obj), dim_(dim), metric_(metric), model_id_(std::move(model_id)), has_queries_(has_queries) {}
  ~PyEmbedder() override { drop_reference(obj_); }

  uint64_t dim() const override { return dim_; }
  mem::EmbeddingMetric metric() const override { return metric_; }
  std::string_view model_id() const override { return model_id_; }

  Result<std::vector<mem::Embedding>, mem::EmbedError> embed_with_cancel(std::span<const std::string_view> texts,
                                                                        const CancelFlag& cancel) const override {
    return call_method("embed_with_cancel", texts, cancel);
  }
  Result<std::vector<mem::Embedding>, mem::EmbedError> embed_queries_with_cancel(
      std::span<const std::string_view> texts, const CancelFlag& cancel) const override {
    return call_method(has_queries_ ? "embed_queries_with_cancel" : "embed_with_cancel", texts, cancel);
  }

 private:
  Result<std::vector<mem::Embedding>, mem::EmbedError> call_method(const char* method,
                                                                   std::span<const std::string_view> texts,
                                                                   const CancelFlag& cancel) const {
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
    Owned list(PyList_New(static_cast<Py_ssize_t>(texts.size())));
    if (!list) return fail(embedding_error_from_exception(PendingError::fetch()));
    for (size_t i = 0; i < texts.size(); ++i) {
      PyObject* s = PyUnicode_DecodeUTF8(texts[i].data(), static_cast<Py_ssize_t>(texts[i].size()), "surrogatepass");
      if (s == nullptr) return fail(embedding_error_from_exception(PendingError::fetch()));
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), s);
    }
    Owned name(PyUnicode_FromString(method));
    if (!name) return fail(embedding_error_from_exception(PendingError::fetch()));
    PyObject* call_args[] = {obj_, list.get(), token.get()};
    Owned result(PyObject_VectorcallMethod(name.get(), call_args, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    if (!result) return fail(embedding_error_from_exception(PendingError::fetch()));
    auto vectors = vectors_from_py(result.get());
    if (!vectors) return fail(mem::EmbedError::backend(exception_text(std::move(vectors).error())));
    if (vectors->size() != texts.size())
      return fail(mem::EmbedError::backend(std::string(method) + " returned " + std::to_string(vectors->size()) +
                                           " vectors for " + std::to_string(texts.size()) + " texts"));
    for (const auto& v : *vectors)
      if (v.size() != dim_)
        return fail(mem::EmbedError::backend(std::string(method) + " returned dim " + std::to_string(v.size()) +
                                             " != declared dim " + std::to_string(dim_)));
    return std::move(*vectors);
  }

  PyObject* obj_;  // one strong reference, dropped through the deferred queue
  uint64_t dim_;
  mem::EmbeddingMetric metric_;
  std::string model_id_;
  bool has_queries_;
};

}  // namespace

PyResult<mem::EmbeddingMetric> parse_embedding_metric(std::string_view name) {
  const std::string lower = ascii_lower(name);
  if (lower == "cosine" || lower == "cos") return mem::EmbeddingMetric::Cosine;
  if (lower == "l2" || lower == "euclidean") return mem::EmbeddingMetric::L2;
  if (lower == "inner" || lower == "ip" || lower == "dot" || lower == "inner_product") return mem::EmbeddingMetric::Inner;
  return py_fail(PyExc_ValueError, "unknown embedding metric '" + lower + "' (cosine|l2|inner)");
}

PyResult<uint64_t> embedder_dim_from_py(PyObject* dim) {
  const char* const kMessage = "embedder dim must be a positive integer no greater than 65535";
  if (PyBool_Check(dim)) return py_fail(PyExc_ValueError, kMessage);
  Owned index(PyNumber_Index(dim));
  if (!index) return py_fail(PendingError::fetch());
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
  if (overflow != 0) return py_fail(PyExc_OverflowError, "Python int too large to convert to C long");
  if (v == -1 && PyErr_Occurred()) return py_fail(PendingError::fetch());
  if (v < 1 || v > 65535) return py_fail(PyExc_ValueError, kMessage);
  return static_cast<uint64_t>(v);
}

PyResult<std::shared_ptr<mem::Embedder>> embedder_from_py(PyObject* obj) {
  if (auto native = native_mock_embedder(obj)) return std::shared_ptr<mem::Embedder>(std::move(native));
  Owned dim_attr(PyObject_GetAttrString(obj, "dim"));
  if (!dim_attr) return py_fail(PendingError::fetch());
  const uint64_t dim = DZ_PY_TRY(embedder_dim_from_py(dim_attr.get()));

  Owned metric_attr = DZ_PY_TRY(str_attribute(obj, "metric"));
  const mem::EmbeddingMetric metric = DZ_PY_TRY(parse_embedding_metric(DZ_PY_TRY(py_take_string(metric_attr.get()))));

  Owned model_attr = DZ_PY_TRY(str_attribute(obj, "model_id"));
  std::string model_id = DZ_PY_TRY(trimmed_str(model_attr.get()));
  const std::string lower = ascii_lower(model_id);
  if (model_id.empty() || lower == "unknown" || lower == "default")
    return py_fail(PyExc_ValueError, "embedder model_id must be a nonblank string other than 'unknown' or 'default'");

  Owned queries = DZ_PY_TRY(optional_attribute(obj, "embed_queries_with_cancel"));
  Owned embed = DZ_PY_TRY(optional_attribute(obj, "embed_with_cancel"));
  if (!embed || !PyCallable_Check(embed.get()))
    return py_fail(PyExc_TypeError, "embedder must provide a callable embed_with_cancel(texts, cancel_token) method");
  if (queries && !PyCallable_Check(queries.get()))
    return py_fail(PyExc_TypeError, "embedder embed_queries_with_cancel attribute must be callable");
  return std::shared_ptr<mem::Embedder>(
      std::make_shared<PyEmbedder>(Py_NewRef(obj), dim, metric, std::move(model_id), queries != nullptr));
}

ObjResult make_cancel_token(const CancelFlag& flag) {
  PyTypeObject* type = cancel_token_type();
  if (type == nullptr) return py_fail(PendingError::fetch());
  PyObject* obj = make_instance(type, CancelFlag(flag));
  if (obj == nullptr) return py_fail(PendingError::fetch());
  return obj;
}

std::string exception_text(PendingError error) {
  Owned exc(pending_exception(std::move(error)));
  if (!exc) return "<unknown>: <exception str() failed>";
  return describe_exception(exc.get());
}

mem::EmbedError embedding_error_from_exception(PendingError error) {
  Owned exc(pending_exception(std::move(error)));
  if (!exc) return mem::EmbedError::backend("<unknown>: <exception str() failed>");
  if (PyErr_GivenExceptionMatches(exc.get(), PyExc_InterruptedError)) return mem::EmbedError::interrupted();
  return mem::EmbedError::backend(describe_exception(exc.get()));
}

CallbackLock::CallbackLock() {
  if (interpreter_finalizing()) return;
  state_ = PyGILState_Ensure();
  held_ = true;
  guard_.emplace();
}

CallbackLock::~CallbackLock() {
  if (!held_) return;
  guard_.reset();
  PyGILState_Release(state_);
}

}  // namespace dz::py
