// Python objects as embedders of the memory engine. `embedder_from_py`
// validates an object once (when a region is created, attached or
// re-embedded): a `MockEmbedder` is used through its native embedder, any
// other object through `PyEmbedder`, which calls the object's methods with
// the interpreter lock taken again. Also shared with the reranker adaptor:
// the metric-name parser, the `CancelToken` given to callbacks and the
// conversion of a callback's exception into an embedding error.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "mem/embed/embedder.hpp"
#include "python/binding.hpp"
#include "python/pending_error.hpp"

namespace dz::py {

// "cosine"/"cos", "l2"/"euclidean", "inner"/"ip"/"dot"/"inner_product",
// ASCII letter case ignored; else ValueError
// "unknown embedding metric '{}' (cosine|l2|inner)" (lower-cased).
PyResult<mem::EmbeddingMetric> parse_embedding_metric(std::string_view name);

// The int value of an embedder's dim (not a bool), 1..=65535; else
// ValueError "embedder dim must be a positive integer no greater than
// 65535". A value the interpreter cannot take as an index raises its own
// conversion error.
PyResult<uint64_t> embedder_dim_from_py(PyObject* dim);

// Requires: the interpreter lock held.
PyResult<std::shared_ptr<mem::Embedder>> embedder_from_py(PyObject* obj);

// A new CancelToken sharing the flag.
ObjResult make_cancel_token(const CancelFlag& flag);

// The error of a callback that raised (the pending error is consumed):
// InterruptedError is an interruption, anything else a backend failure
// "{type qualname}: {str}".
mem::EmbedError embedding_error_from_exception(PendingError error);

// Takes the interpreter lock for a call into Python from engine code (or
// runs under it when the thread already holds it). Taken as an entry, so
// references dropped meanwhile are released at once. `ok()` is false while
// the interpreter finalises: then no Python code may run.
class CallbackLock {
 public:
  CallbackLock();
  ~CallbackLock();
  CallbackLock(const CallbackLock&) = delete;
  CallbackLock& operator=(const CallbackLock&) = delete;
  bool ok() const { return held_; }

 private:
  bool held_ = false;
  PyGILState_STATE state_{};
  std::optional<EntryGuard> guard_;
};

inline constexpr std::string_view kInterpreterFinalizing = "python interpreter is finalizing";

}  // namespace dz::py
