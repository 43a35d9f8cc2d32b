// Exceptions that ask the program to stop rather than report a failure
// (KeyboardInterrupt, SystemExit, GeneratorExit: BaseException subclasses
// that are not Exception) must reach the Python code that called into the
// engine. A user's callback (LLM client, tool, proposer, verifier, embedder,
// reranker) that meets one cannot raise it through engine code, so it keeps
// the exception in the scope of the entry that runs the engine on its
// thread, trips the scope's stop flag (an agent run ends at its next step)
// and returns its ordinary failure. The entry raises the kept exception once
// the engine has returned, in place of whatever the engine returned.
// Callbacks run on the thread of the entry that called the engine.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "base/cancel_flag.hpp"

namespace dz::py {

// One per entry: the thread's current scope from construction to
// destruction, the outer one again afterwards.
// Requires: the interpreter lock held at construction and destruction.
class InterruptionScope {
 public:
  InterruptionScope();
  ~InterruptionScope();  // drops an exception that was never raised
  InterruptionScope(const InterruptionScope&) = delete;
  InterruptionScope& operator=(const InterruptionScope&) = delete;

  bool holds() const { return kept_ != nullptr; }
  // Sets the kept exception as the interpreter's current one.
  // Requires: the interpreter lock held; holds().
  void raise_kept();

 private:
  friend void keep_interruption(PyObject* exc);
  friend void run_signal_handlers();
  friend CancelFlag interruption_stop_flag();

  // Keeps `exc` (a new reference is taken) unless one is kept already, and
  // trips the stop flag.
  void keep(PyObject* exc);

  InterruptionScope* outer_;
  PyObject* kept_ = nullptr;  // the first exception kept, owned
  CancelFlag stop_;           // made on first use
};

// Keeps `exc` (a new reference is taken) in the thread's current scope when
// it is not an Exception, the scope keeping only the first. The caller's
// ordinary failure stands beside it; outside any entry it is all there is.
// Requires: the interpreter lock held.
void keep_interruption(PyObject* exc);

// Clears the interpreter's current error, keeping it first when it is an
// interruption.
// Requires: the interpreter lock held.
void clear_error_keeping_interruption();

// Runs the signal handlers that are due (only the main thread runs any) and
// keeps what one raises whatever its class: the handler meant it for the
// code that called the entry, as it would have been with the lock held
// throughout. For engine work that runs long without the lock.
// Requires: the interpreter lock held.
void run_signal_handlers();

// The stop flag of the thread's current scope, for the engine work the
// entry starts; an empty flag (never tripped) outside any entry.
// Requires: the interpreter lock held.
CancelFlag interruption_stop_flag();

}  // namespace dz::py
