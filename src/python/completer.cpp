#include "python/completer.hpp"

#include <thread>

#include "python/binding.hpp"
#include "python/class_builder.hpp"
#include "python/exceptions.hpp"
#include "python/llm_client_dicts.hpp"

namespace dz::py {
namespace {

struct CompleterState {
  ai::CompletionChannel* channel = nullptr;  // borrowed; null once unbound
  std::thread::id owner;
};

const char* const kCompletePos[] = {"request"};
const ArgumentDescription kCompleteArgs{"Completer", "complete", kCompletePos, 1, {}};

PendingError proposal_error_to_py(const ai::ProposalError& error) {
  if (error.kind == ai::ProposalError::Kind::Llm) return PendingError(llm_error_type, error.display());
  return PendingError(agent_error_type, error.display());
}

PyObject* completer_complete(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return run_entry([&]() -> ObjResult {
    PyObject* slots[1] = {};
    if (!bind_fastcall(kCompleteArgs, args, nargs, kwnames, slots)) return py_fail(PendingError::fetch());
    // The channel's usage copy is not guarded: only the thread running the
    // operator may reach it.
    if (native<CompleterState>(self).owner != std::this_thread::get_id()) {
      return py_fail(PyExc_RuntimeError, "Completer can only be used on the thread that created it");
    }
    ExclusiveBorrow b(borrow_counter<CompleterState>(self));
    if (!b.ok()) return py_fail(ExclusiveBorrow::conflict());
    ai::CompletionChannel* channel = native<CompleterState>(self).channel;
    if (channel == nullptr) {
      return py_fail(PendingError(programming_error_type,
                                  "completer is valid only during propose(); it cannot be used afterward"));
    }
    llm::CompletionRequest request = DZ_PY_TRY(completion_request_from_py(slots[0]));
    // The lock stays held: the proposer's own Python code is what waits.
    auto response = channel->call(request);
    if (!response) return py_fail(proposal_error_to_py(response.error()));
    return completion_response_to_py(*response);
  });
}

void completer_dealloc(PyObject* self) { destroy_instance<CompleterState>(self); }

PyMethodDef kMethods[] = {
    {"complete", fastcall(completer_complete), METH_FASTCALL | METH_KEYWORDS,
     "complete($self, request)\n--\n\nRun one completion. `request` is a dict (messages/tools/...); returns a dict\n"
     "(content/tool_calls/usage/finish_reason)."},
    {nullptr, nullptr, 0, nullptr},
};

const ClassSpec kSpec{"Completer",
                      nullptr,
                      "LLM channel for a Python proposal operator; valid only during one `propose`\n"
                      "call. The bridge clears it after, so a stashed handle raises (no untracked calls).",
                      sizeof(Instance<CompleterState>),
                      nullptr,
                      nullptr,
                      nullptr,
                      completer_dealloc,
                      kMethods,
                      nullptr};

TypeCell g_completer(kSpec);

}  // namespace

PyTypeObject* completer_type() { return g_completer.get(); }

ObjResult bind_completer(ai::CompletionChannel& channel) {
  PyTypeObject* type = completer_type();
  if (type == nullptr) return py_fail(PendingError::fetch());
  PyObject* obj = make_instance(type, CompleterState{&channel, std::this_thread::get_id()});
  if (obj == nullptr) return py_fail(PendingError::fetch());
  return obj;
}

void unbind_completer(PyObject* completer) { native<CompleterState>(completer).channel = nullptr; }

}  // namespace dz::py
