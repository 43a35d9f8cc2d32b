// Agent run errors at the Python boundary. A failed trace write becomes an
// AgentError that carries everything needed to write the missing traces later
// (`recovery`) and the storage failure behind it (`storage_error`).
#include "ai/agent/ai_error.hpp"
#include "python/error_mapping.hpp"
#include "python/json_conversion.hpp"
#include "python/llm_client_dicts.hpp"
#include "python/record_fields.hpp"

namespace dz::py {
namespace {

// Owns a reference until released.
struct Ref {
  PyObject* p = nullptr;
  explicit Ref(PyObject* obj) : p(obj) {}
  Ref(const Ref&) = delete;
  ~Ref() { Py_XDECREF(p); }
  PyObject* release() { return std::exchange(p, nullptr); }
};

// Sets dict[key] = value, taking the value's reference; false with an error
// set when value is NULL or the store fails.
bool put(PyObject* dict, const char* key, PyObject* value) {
  if (value == nullptr) return false;
  int rc = PyDict_SetItemString(dict, key, value);
  Py_DECREF(value);
  return rc == 0;
}

PyObject* take(ObjResult r) {
  if (!r) {
    std::move(r.error()).raise();
    return nullptr;
  }
  return *r;
}

PyObject* optional_u64(bool known, uint64_t value) {
  if (!known) Py_RETURN_NONE;
  return PyLong_FromUnsignedLongLong(value);
}

PyObject* usage_dict(const ai::RunUsage& usage) {
  Ref d(PyDict_New());
  if (d.p == nullptr) return nullptr;
  if (!put(d.p, "steps", PyLong_FromUnsignedLong(usage.steps)) ||
      !put(d.p, "tokens", optional_u64(usage.tokens_known, usage.tokens)) ||
      !put(d.p, "wall_secs", PyLong_FromUnsignedLongLong(usage.wall_secs)) ||
      !put(d.p, "cost_usd", usage.cost_known ? PyFloat_FromDouble(usage.cost_usd) : Py_NewRef(Py_None)) ||
      !put(d.p, "proposals", PyLong_FromUnsignedLong(usage.proposals)) ||
      !put(d.p, "checker_calls", PyLong_FromUnsignedLong(usage.checker_calls))) {
    return nullptr;
  }
  return d.release();
}

llm::LlmClientError client_error(const ai::RecordedError& e) {
  switch (e.kind) {
    case ai::RecordedError::Kind::UnsupportedRequest: return llm::LlmClientError::unsupported(e.message);
    case ai::RecordedError::Kind::Backend: return llm::LlmClientError::backend(e.message);
    case ai::RecordedError::Kind::Http: return llm::LlmClientError::http(e.status, e.message, e.retry_after);
    case ai::RecordedError::Kind::Transport: return llm::LlmClientError::transport(e.message);
  }
  return llm::LlmClientError::backend(e.message);
}

PyObject* call_dict(const ai::RetainedTrace& t) {
  Ref d(PyDict_New());
  if (d.p == nullptr) return nullptr;
  json::JsonObject client;
  client.set("provider", json::JsonValue::string(t.call.identity.provider));
  client.set("endpoint_sha256", json::JsonValue::string(t.call.identity.endpoint_sha256));
  client.set("wire_defaults_sha256", json::JsonValue::string(t.call.identity.wire_defaults_sha256));
  json::JsonObject prompt;
  prompt.set("id", json::JsonValue::string(std::string(ai::prompt_id_name(t.prompt.id))));
  prompt.set("version", json::JsonValue::from_u64(t.prompt.version));
  prompt.set("text", json::JsonValue::string(t.prompt.text));
  prompt.set("hash", json::JsonValue::string(t.prompt.hash));
  prompt.set("source", json::JsonValue::string(std::string(t.prompt.source())));
  if (!put(d.p, "request", take(completion_request_to_py(t.call.request, t.call.model_id))) ||
      !put(d.p, "request_hash", py_text(t.request_hash)) || !put(d.p, "model_id", py_text(t.call.model_id)) ||
      !put(d.p, "client", take(json_value_to_py(json::JsonValue::object(std::move(client))))) ||
      !put(d.p, "prompt", take(json_value_to_py(json::JsonValue::object(std::move(prompt))))) ||
      !put(d.p, "attempt", PyLong_FromUnsignedLong(t.call.attempt))) {
    return nullptr;
  }
  Ref outcome(PyDict_New());
  if (outcome.p == nullptr) return nullptr;
  if (const llm::CompletionResponse* response = t.call.response()) {
    if (!put(outcome.p, "kind", py_text("response")) ||
        !put(outcome.p, "response", take(completion_response_to_py(*response)))) {
      return nullptr;
    }
  } else if (!put(outcome.p, "kind", py_text("error")) ||
             !put(outcome.p, "error", llm_failure_to_py(client_error(*t.call.error())))) {
    return nullptr;
  }
  if (!put(d.p, "outcome", outcome.release())) return nullptr;
  return d.release();
}

// The AgentError of a failed trace write, its attributes set; NULL with an
// error set when building it failed.
PyObject* trace_failure_instance(const ai::AiError& error) {
  const ai::TracePersistFailure& failure = *error.trace_failure();
  Ref recovery(PyDict_New());
  if (recovery.p == nullptr) return nullptr;
  if (!put(recovery.p, "usage", usage_dict(failure.usage)) ||
      !put(recovery.p, "confirmed_persisted", PyLong_FromSize_t(failure.confirmed))) {
    return nullptr;
  }
  Ref calls(PyList_New(0));
  if (calls.p == nullptr) return nullptr;
  for (const ai::RetainedTrace& trace : failure.retained) {
    PyObject* call = call_dict(trace);
    if (call == nullptr || PyList_Append(calls.p, call) != 0) {
      Py_XDECREF(call);
      return nullptr;
    }
    Py_DECREF(call);
  }
  if (!put(recovery.p, "calls", calls.release())) return nullptr;
  Ref instance(PendingError(agent_error_type, error.display()).materialize());
  if (instance.p == nullptr) return nullptr;
  if (PyObject_SetAttrString(instance.p, "recovery", recovery.p) != 0) return nullptr;
  Ref cause(raise_graph_error(failure.error).materialize());
  if (cause.p == nullptr) return nullptr;
  if (PyObject_SetAttrString(instance.p, "storage_error", cause.p) != 0) return nullptr;
  return instance.release();
}

}  // namespace

PyObject* llm_failure_to_py(const llm::LlmClientError& error) {
  using K = llm::LlmClientError::Kind;
  Ref d(PyDict_New());
  if (d.p == nullptr) return nullptr;
  bool ok = true;
  if (error.kind == K::Http) {
    ok = put(d.p, "status", PyLong_FromUnsignedLong(error.status)) &&
         put(d.p, "retry_after",
             error.retry_after ? PyLong_FromUnsignedLongLong(*error.retry_after) : Py_NewRef(Py_None));
  }
  const char* kind = error.kind == K::Http          ? "http"
                     : error.kind == K::Unsupported ? "unsupported_request"
                     : error.kind == K::Backend     ? "backend"
                                                    : "transport";
  bool retryable = error.kind == K::Transport ||
                   (error.kind == K::Http && (error.status == 429 || (error.status >= 500 && error.status <= 599)));
  ok = ok && put(d.p, "kind", py_text(kind)) && put(d.p, "message", py_text(error.text)) &&
       put(d.p, "pre_dispatch", PyBool_FromLong(error.kind == K::Unsupported)) &&
       put(d.p, "retryable", PyBool_FromLong(retryable));
  if (!ok) return nullptr;
  return d.release();
}

PendingError raise_ai_error(const ai::AiError& error) {
  switch (error.kind()) {
    case ai::AiError::Kind::Graph: return raise_graph_error(*error.graph_error());
    case ai::AiError::Kind::Llm: return raise_with_category(ExceptionCategory::Llm, error.display());
    case ai::AiError::Kind::Budget:
    case ai::AiError::Kind::Agent: return raise_with_category(ExceptionCategory::Agent, error.display());
    case ai::AiError::Kind::TracePersist: {
      PyGILState_STATE state = PyGILState_Ensure();
      PyObject* instance = trace_failure_instance(error);
      PendingError pending = instance != nullptr ? PendingError::from_instance(instance) : PendingError::fetch();
      PyGILState_Release(state);
      return pending;
    }
  }
  return raise_with_category(ExceptionCategory::Agent, error.display());
}

}  // namespace dz::py
