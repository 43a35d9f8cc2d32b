// Completer: the LLM channel a Python proposal operator is handed for one
// `propose` call. It is bound to the search's completion channel only for the
// length of that call, so a handle kept afterwards cannot make calls that
// escape the run's budget and records.
#pragma once

#include "ai/budget/completion_channel.hpp"
#include "python/pending_error.hpp"

namespace dz::py {

PyTypeObject* completer_type();  // borrowed, created on first use

// A new Completer bound to `channel`, serving only the calling thread; the
// channel must outlive it or be unbound first.
// Requires: interpreter lock held.
ObjResult bind_completer(ai::CompletionChannel& channel);
// Detaches the channel: every later `complete` raises ProgrammingError.
// Requires: interpreter lock held.
void unbind_completer(PyObject* completer);

}  // namespace dz::py
