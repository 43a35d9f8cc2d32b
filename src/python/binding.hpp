// The thin layer every Python-callable entry passes through: argument
// binding against a static description, instance borrows, the entry guard,
// releasing the interpreter lock around engine work, deferred reference drops
// and internal faults.
#pragma once

#include <atomic>
#include <exception>
#include <span>
#include <string>
#include <type_traits>
#include <utility>

#include "python/held_interruption.hpp"
#include "python/pending_error.hpp"

namespace dz::py {

// ---------------------------------------------------------------- arguments

struct KeywordParam {
  const char* name;
  bool required;
};

struct ArgumentDescription {
  const char* class_name;  // nullptr for module functions
  const char* function_name;
  std::span<const char* const> positional;
  size_t required_positional;  // always a prefix of `positional`
  std::span<const KeywordParam> keyword_only;

  size_t slot_count() const { return positional.size() + keyword_only.size(); }
  // "Class.method()" or "function()".
  std::string full_name() const;
};

// Binds a fast call (positional array plus keyword-name tuple) into `out`
// (borrowed references; NULL for a parameter not given): positional
// parameters first, then keyword-only ones. False with TypeError set on a
// binding error.
bool bind_fastcall(const ArgumentDescription& desc, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames,
                   PyObject** out);
// The same for a constructor's argument tuple and keyword dict (or NULL).
bool bind_tuple_dict(const ArgumentDescription& desc, PyObject* args, PyObject* kwargs, PyObject** out);

// The message of the "missing/too many" family, exposed for tests.
std::string join_quoted_names(std::span<const char* const> names);

// A fast-call-with-keywords function in the slot type of a method table.
inline PyCFunction fastcall(_PyCFunctionFastWithKeywords f) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

// ---------------------------------------------------------------- faults

// A broken invariant in native code: ends the operation at once and reaches
// Python as an exception that `except Exception` does not catch.
class InternalFault : public std::exception {
 public:
  explicit InternalFault(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

// ---------------------------------------------------------------- entry guard

// Raises the thread's interpreter-lock depth and applies deferred drops.
class EntryGuard {
 public:
  EntryGuard();
  ~EntryGuard();
  EntryGuard(const EntryGuard&) = delete;
  EntryGuard& operator=(const EntryGuard&) = delete;
};

// Whether this thread currently holds the interpreter lock through an entry.
bool thread_holds_interpreter_lock();

// Drops a reference from any thread: at once when the lock is held through an
// entry, otherwise queued until the next entry or lock re-acquisition.
void drop_reference(PyObject* obj);
void apply_deferred_drops();

void raise_internal_fault(const char* message);

// Turns what escaped an operation body into the interpreter's error: a
// broken invariant as an internal fault, exhausted memory as MemoryError.
void raise_escaped_exception() noexcept;

// Runs an operation body inside the entry guard; a pending error is raised
// and `failed` returned (NULL for objects, -1 for sizes and statuses).
template <class T, class Body>
T run_entry_as(Body&& body, T failed) noexcept {
  EntryGuard guard;
  InterruptionScope interruption;
  try {
    PyResult<T> r = body();
    if (interruption.holds()) {
      // What the engine made of the interrupted callback gives way.
      if constexpr (std::is_same_v<T, PyObject*>) {
        if (r) Py_XDECREF(*r);
      }
      interruption.raise_kept();
      return failed;
    }
    if (r) return *r;
    std::move(r).error().raise();
  } catch (...) {
    raise_escaped_exception();
  }
  return failed;
}

template <class Body>
PyObject* run_entry(Body&& body) noexcept {
  return run_entry_as<PyObject*>(std::forward<Body>(body), nullptr);
}

template <class Body>
Py_ssize_t run_size_entry(Body&& body) noexcept {
  return run_entry_as<Py_ssize_t>(std::forward<Body>(body), -1);
}

// ---------------------------------------------------------------- lock release

class LockRelease {
 public:
  LockRelease();
  ~LockRelease();  // takes the lock again, also when unwinding
  LockRelease(const LockRelease&) = delete;
  LockRelease& operator=(const LockRelease&) = delete;

 private:
  PyThreadState* state_;
  int saved_depth_;
};

// Runs native work with the interpreter lock released. The work must not
// touch any Python object.
template <class Work>
decltype(auto) without_gil(Work&& work) {
  LockRelease release;
  return work();
}

// ---------------------------------------------------------------- instances

// Every instance of the module's classes: the object header, a borrow
// counter (0 free, n > 0 shared, -1 exclusive; changed only by CAS) and the
// native value.
template <class T>
struct Instance {
  PyObject_HEAD
  std::atomic<intptr_t> borrow;
  T value;
};

bool try_borrow_shared(std::atomic<intptr_t>& counter);
bool try_borrow_exclusive(std::atomic<intptr_t>& counter);

class SharedBorrow {
 public:
  explicit SharedBorrow(std::atomic<intptr_t>& c) : c_(c), ok_(try_borrow_shared(c)) {}
  ~SharedBorrow() {
    if (ok_) c_.fetch_sub(1);
  }
  bool ok() const { return ok_; }
  static PendingError conflict() { return PendingError::builtin(PyExc_RuntimeError, "Already mutably borrowed"); }

 private:
  std::atomic<intptr_t>& c_;
  bool ok_;
};

class ExclusiveBorrow {
 public:
  explicit ExclusiveBorrow(std::atomic<intptr_t>& c) : c_(c), ok_(try_borrow_exclusive(c)) {}
  ~ExclusiveBorrow() {
    if (ok_) c_.store(0);
  }
  bool ok() const { return ok_; }
  static PendingError conflict() { return PendingError::builtin(PyExc_RuntimeError, "Already borrowed"); }

 private:
  std::atomic<intptr_t>& c_;
  bool ok_;
};

// Allocates an instance of `type` (a class of this module) holding `value`.
template <class T>
PyObject* make_instance(PyTypeObject* type, T&& value) {
  using V = std::decay_t<T>;
  PyObject* obj = type->tp_alloc(type, 0);
  if (obj == nullptr) return nullptr;
  auto* inst = reinterpret_cast<Instance<V>*>(obj);
  new (&inst->borrow) std::atomic<intptr_t>(0);
  new (&inst->value) V(std::forward<T>(value));
  return obj;
}

template <class T>
void destroy_instance(PyObject* obj) {
  auto* inst = reinterpret_cast<Instance<T>*>(obj);
  inst->value.~T();
  PyTypeObject* type = Py_TYPE(obj);
  type->tp_free(obj);
  Py_DECREF(type);  // heap types own a reference from each instance
}

template <class T>
T& native(PyObject* obj) {
  return reinterpret_cast<Instance<T>*>(obj)->value;
}
template <class T>
std::atomic<intptr_t>& borrow_counter(PyObject* obj) {
  return reinterpret_cast<Instance<T>*>(obj)->borrow;
}

// A parameter's conversion: its failure keeps its class and message and gains
// the note "while processing '{param}'".
template <class T>
PyResult<T> for_param(const char* param, PyResult<T> r) {
  if (!r) return py_fail(std::move(r).error().with_note(std::string("while processing '") + param + "'"));
  return r;
}

// "'{}' object is not an instance of '{}'" or "'None' is not an instance of '{}'".
PendingError not_instance_error(PyObject* given, const char* class_name);

}  // namespace dz::py
