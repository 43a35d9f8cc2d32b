#include "python/llm_client.hpp"

#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "ai/agent/replay_client.hpp"
#include "llm/provider_factory.hpp"
#include "python/belief_graph.hpp"
#include "python/belief_graph_methods.hpp"
#include "python/binding.hpp"
#include "python/class_builder.hpp"
#include "python/error_mapping.hpp"
#include "python/exceptions.hpp"
#include "python/extract.hpp"
#include "python/llm_client_dicts.hpp"

namespace dz::py {

namespace {

// Never changes after creation; every method only reads it.
struct LlmClientHandle {
  llm::SharedLlmClient client;
  // The same client when it replays, for its miss counter.
  std::shared_ptr<const ai::ReplayClient> replay;
};
using ClientInstance = Instance<LlmClientHandle>;

const char* const kProviderPos[] = {"provider", "model"};
const ArgumentDescription kProviderArgs{"LLMClient", "provider", kProviderPos, 2, {}};
const char* const kFromEnvPos[] = {"prefix", "default_provider", "default_model"};
const ArgumentDescription kFromEnvArgs{"LLMClient", "from_env", kFromEnvPos, 3, {}};
const char* const kNoParams[] = {nullptr};
const ArgumentDescription kMockArgs{"LLMClient", "mock", std::span<const char* const>(kNoParams, 0), 0, {}};
const char* const kCountPos[] = {"messages"};
const ArgumentDescription kCountArgs{"LLMClient", "count_tokens", kCountPos, 1, {}};
const char* const kCompletePos[] = {"request"};
const ArgumentDescription kCompleteArgs{"LLMClient", "complete", kCompletePos, 1, {}};

ObjResult wrap_client(std::string_view provider, std::string_view model) {
  auto made = llm::llm_client_for_provider(provider, model);
  if (!made) return py_fail(PendingError(llm_error_type, std::move(made).error()));
  PyTypeObject* type = llm_client_type();
  if (type == nullptr) return py_fail(PendingError::fetch());
  PyObject* obj = make_instance(type, LlmClientHandle{std::move(*made)});
  if (obj == nullptr) return py_fail(PendingError::fetch());
  return obj;
}

// The variable's value when it is set and valid UTF-8, else the fallback.
std::string env_or(const std::string& name, std::string fallback) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return fallback;
  PyObject* decoded = PyUnicode_DecodeUTF8(value, static_cast<Py_ssize_t>(std::strlen(value)), "strict");
  if (decoded == nullptr) {
    PyErr_Clear();
    return fallback;
  }
  Py_DECREF(decoded);
  return value;
}

PyObject* client_provider(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return run_entry([&]() -> ObjResult {
    PyObject* slots[2];
    if (!bind_fastcall(kProviderArgs, args, nargs, kw, slots)) return py_fail(PendingError::fetch());
    std::string provider = DZ_PY_TRY(for_param("provider", py_take_string(slots[0])));
    std::string model = DZ_PY_TRY(for_param("model", py_take_string(slots[1])));
    return wrap_client(provider, model);
  });
}

PyObject* client_from_env(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return run_entry([&]() -> ObjResult {
    PyObject* slots[3];
    if (!bind_fastcall(kFromEnvArgs, args, nargs, kw, slots)) return py_fail(PendingError::fetch());
    std::string prefix = DZ_PY_TRY(for_param("prefix", py_take_string(slots[0])));
    std::string default_provider = DZ_PY_TRY(for_param("default_provider", py_take_string(slots[1])));
    std::string default_model = DZ_PY_TRY(for_param("default_model", py_take_string(slots[2])));
    std::string provider = env_or(fmt::format("{}_PROVIDER", prefix), std::move(default_provider));
    std::string model = env_or(fmt::format("{}_MODEL", prefix), std::move(default_model));
    return wrap_client(provider, model);
  });
}

PyObject* client_mock(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return run_entry([&]() -> ObjResult {
    PyObject* slots[1];
    if (!bind_fastcall(kMockArgs, args, nargs, kw, slots)) return py_fail(PendingError::fetch());
    return wrap_client("mock", "mock");
  });
}

void client_dealloc(PyObject* self) { destroy_instance<LlmClientHandle>(self); }

template <class Body>
PyObject* with_shared(PyObject* self, Body&& body) {
  return run_entry([&]() -> ObjResult {
    SharedBorrow borrow(borrow_counter<LlmClientHandle>(self));
    if (!borrow.ok()) return py_fail(SharedBorrow::conflict());
    return body(native<LlmClientHandle>(self));
  });
}

PyObject* client_model_id(PyObject* self, void*) {
  return with_shared(self, [](LlmClientHandle& handle) -> ObjResult {
    std::string_view id = handle.client->model_id();
    PyObject* text = PyUnicode_FromStringAndSize(id.data(), static_cast<Py_ssize_t>(id.size()));
    if (text == nullptr) return py_fail(PendingError::fetch());
    return text;
  });
}

// Only a replaying client counts misses.
PyObject* client_replay_misses(PyObject* self, void*) {
  return with_shared(self, [](LlmClientHandle& handle) -> ObjResult {
    if (!handle.replay) Py_RETURN_NONE;
    PyObject* count = PyLong_FromUnsignedLong(handle.replay->replay_misses());
    if (count == nullptr) return py_fail(PendingError::fetch());
    return count;
  });
}

const char* const kReplayPos[] = {"graph"};
const ArgumentDescription kReplayArgs{"LLMClient", "replay", kReplayPos, 1, {}};

// The graph is read with the interpreter lock released: its engine may call
// a Python embedder, which takes the lock for itself.
PyObject* client_replay(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return run_entry([&]() -> ObjResult {
    PyObject* slots[1];
    if (!bind_fastcall(kReplayArgs, args, nargs, kw, slots)) return py_fail(PendingError::fetch());
    PyTypeObject* graph_class = belief_graph_type();
    if (graph_class == nullptr) return py_fail(PendingError::fetch());
    if (!PyObject_TypeCheck(slots[0], graph_class)) {
      return py_fail(not_instance_error(slots[0], "BeliefGraph").with_note("while processing 'graph'"));
    }
    GraphRef graph;
    {
      SharedBorrow b(borrow_counter<GraphRef>(slots[0]));
      if (!b.ok()) return py_fail(SharedBorrow::conflict());
      graph = native<GraphRef>(slots[0]);
    }
    auto model = without_gil([&] { return graph->llm_model_id(); });
    if (!model) return py_fail(raise_graph_error(model.error()));
    if (!*model) return py_fail(raise_graph_error(ai::GraphError::no_traces()));
    auto traces = without_gil([&] { return graph->load_llm_traces(); });
    if (!traces) return py_fail(raise_graph_error(traces.error()));
    auto replay = std::make_shared<const ai::ReplayClient>(std::move(**model), std::move(*traces));
    PyTypeObject* type = llm_client_type();
    if (type == nullptr) return py_fail(PendingError::fetch());
    PyObject* obj = make_instance(type, LlmClientHandle{replay, replay});
    if (obj == nullptr) return py_fail(PendingError::fetch());
    return obj;
  });
}

PyObject* client_count_tokens(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  PyObject* slots[1];
  return with_shared(self, [&](LlmClientHandle& handle) -> ObjResult {
    if (!bind_fastcall(kCountArgs, args, nargs, kw, slots)) return py_fail(PendingError::fetch());
    std::vector<llm::CompletionMessage> messages = DZ_PY_TRY(messages_from_py(slots[0]));
    PyObject* count = PyLong_FromUnsignedLongLong(handle.client->count_tokens(messages));
    if (count == nullptr) return py_fail(PendingError::fetch());
    return count;
  });
}

PyObject* client_complete(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  PyObject* slots[1];
  return with_shared(self, [&](LlmClientHandle& handle) -> ObjResult {
    if (!bind_fastcall(kCompleteArgs, args, nargs, kw, slots)) return py_fail(PendingError::fetch());
    llm::CompletionRequest request = DZ_PY_TRY(completion_request_from_py(slots[0]));
    // A handle of our own keeps the client alive without the lock.
    llm::SharedLlmClient client = handle.client;
    auto outcome = without_gil([&] {
      auto result = client->complete(request);
      client.reset();
      return result;
    });
    if (!outcome) return py_fail(PendingError(llm_error_type, outcome.error().display()));
    return completion_response_to_py(*outcome);
  });
}

PyMethodDef kMethods[] = {
    {"provider", fastcall(client_provider), METH_STATIC | METH_FASTCALL | METH_KEYWORDS,
     "provider(provider, model)\n--\n\nBuild a provider client. API keys come from the environment\n"
     "(`ANTHROPIC_API_KEY` / `OPENAI_API_KEY` / `GEMINI_API_KEY`; ollama needs none)."},
    {"from_env", fastcall(client_from_env), METH_STATIC | METH_FASTCALL | METH_KEYWORDS,
     "from_env(prefix, default_provider, default_model)\n--\n\nSelect a client from the environment: "
     "`{prefix}_PROVIDER` / `{prefix}_MODEL`,\neach falling back to the given default."},
    {"mock", fastcall(client_mock), METH_STATIC | METH_FASTCALL | METH_KEYWORDS,
     "mock()\n--\n\nA client that answers every request \"mock\" with no token usage (no key, no network): "
     "an agent run over it stops at once as token_usage_unavailable; for tests of the client surface."},
    {"replay", fastcall(client_replay), METH_STATIC | METH_FASTCALL | METH_KEYWORDS,
     "replay(graph)\n--\n\nA deterministic-replay client seeded from a graph's recorded `llm_trace`\n"
     "chain: replays recorded responses by request hash with zero live calls.\n"
     "Pass it to `Agent` to reproduce/audit a recorded run; `replay_misses` is 0\n"
     "on a faithful replay. Errors if the graph has no traces."},
    {"count_tokens", fastcall(client_count_tokens), METH_FASTCALL | METH_KEYWORDS,
     "count_tokens($self, messages)\n--\n\nBest-effort token count for a list of message dicts."},
    {"complete", fastcall(client_complete), METH_FASTCALL | METH_KEYWORDS,
     "complete($self, request)\n--\n\nRun one completion. `request` is a dict (messages/tools/...); returns a dict\n"
     "(content/tool_calls/usage/finish_reason). Releases the GIL during the call."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kGetSet[] = {
    {"model_id", client_model_id, nullptr, nullptr, nullptr},
    {"replay_misses", client_replay_misses, nullptr,
     "Cache misses during replay (0 on a faithful replay); `None` otherwise.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

const ClassSpec kSpec{
    "LLMClient",
    nullptr,
    "A ready LLM client: a built-in provider (claude/openai/gemini/ollama) or\n"
    "`mock`, which answers \"mock\" with no token usage. Pass it - or any object with\n"
    "`model_id` + `complete` - to `Agent`.",
    sizeof(ClientInstance),
    nullptr,
    nullptr,
    nullptr,
    client_dealloc,
    kMethods,
    kGetSet,
};

}  // namespace

static TypeCell& client_cell() {
  static TypeCell cell(kSpec);
  return cell;
}

PyTypeObject* llm_client_type() { return client_cell().get(); }

std::optional<llm::SharedLlmClient> shared_llm_client(PyObject* obj) {
  PyTypeObject* type = llm_client_type();
  if (type == nullptr || obj == nullptr || !PyObject_TypeCheck(obj, type)) {
    PyErr_Clear();
    return std::nullopt;
  }
  return native<LlmClientHandle>(obj).client;
}

}  // namespace dz::py
