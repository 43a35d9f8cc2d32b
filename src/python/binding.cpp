#include "python/binding.hpp"

#include <mutex>
#include <vector>

#include "python/exceptions.hpp"

namespace dz::py {

// ---------------------------------------------------------------- arguments

std::string ArgumentDescription::full_name() const {
  std::string s;
  if (class_name != nullptr) {
    s += class_name;
    s += '.';
  }
  s += function_name;
  s += "()";
  return s;
}

std::string join_quoted_names(std::span<const char* const> names) {
  std::string s;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) {
      if (names.size() == 2) {
        s += " and ";
      } else {
        s += i + 1 == names.size() ? ", and " : ", ";
      }
    }
    s += '\'';
    s += names[i];
    s += '\'';
  }
  return s;
}

namespace {

void type_error(const std::string& message) { PyErr_SetString(PyExc_TypeError, message.c_str()); }

bool too_many_positional(const ArgumentDescription& d, size_t given) {
  const char* verb = given == 1 ? "was" : "were";
  std::string msg = d.full_name();
  if (d.required_positional == d.positional.size()) {
    msg += " takes " + std::to_string(d.positional.size()) + " positional arguments but " + std::to_string(given) +
           " " + verb + " given";
  } else {
    msg += " takes from " + std::to_string(d.required_positional) + " to " + std::to_string(d.positional.size()) +
           " positional arguments but " + std::to_string(given) + " " + verb + " given";
  }
  type_error(msg);
  return false;
}

// Places one keyword argument; false with TypeError set.
bool place_keyword(const ArgumentDescription& d, PyObject* name, PyObject* value, PyObject** out) {
  Py_ssize_t len = 0;
  const char* key = PyUnicode_AsUTF8AndSize(name, &len);
  if (key == nullptr) return false;
  std::string_view k(key, static_cast<size_t>(len));
  size_t slot = SIZE_MAX;
  for (size_t i = 0; i < d.keyword_only.size() && slot == SIZE_MAX; ++i)
    if (k == d.keyword_only[i].name) slot = d.positional.size() + i;
  for (size_t i = 0; i < d.positional.size() && slot == SIZE_MAX; ++i)
    if (k == d.positional[i]) slot = i;
  if (slot == SIZE_MAX) {
    type_error(d.full_name() + " got an unexpected keyword argument '" + std::string(k) + "'");
    return false;
  }
  if (out[slot] != nullptr) {
    type_error(d.full_name() + " got multiple values for argument '" + std::string(k) + "'");
    return false;
  }
  out[slot] = value;
  return true;
}

bool check_missing(const ArgumentDescription& d, PyObject** out) {
  std::vector<const char*> missing;
  for (size_t i = 0; i < d.required_positional; ++i)
    if (out[i] == nullptr) missing.push_back(d.positional[i]);
  const char* kind = "positional";
  if (missing.empty()) {
    for (size_t i = 0; i < d.keyword_only.size(); ++i)
      if (d.keyword_only[i].required && out[d.positional.size() + i] == nullptr)
        missing.push_back(d.keyword_only[i].name);
    kind = "keyword";
  }
  if (missing.empty()) return true;
  type_error(d.full_name() + " missing " + std::to_string(missing.size()) + " required " + kind + " " +
             (missing.size() == 1 ? "argument" : "arguments") + ": " + join_quoted_names(missing));
  return false;
}

}  // namespace

bool bind_fastcall(const ArgumentDescription& d, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames,
                   PyObject** out) {
  size_t nargs = static_cast<size_t>(PyVectorcall_NARGS(nargsf));
  for (size_t i = 0; i < d.slot_count(); ++i) out[i] = nullptr;
  if (nargs > d.positional.size()) return too_many_positional(d, nargs);
  for (size_t i = 0; i < nargs; ++i) out[i] = args[i];
  if (kwnames != nullptr) {
    Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t i = 0; i < nkw; ++i)
      if (!place_keyword(d, PyTuple_GET_ITEM(kwnames, i), args[nargs + static_cast<size_t>(i)], out)) return false;
  }
  return check_missing(d, out);
}

bool bind_tuple_dict(const ArgumentDescription& d, PyObject* args, PyObject* kwargs, PyObject** out) {
  size_t nargs = static_cast<size_t>(PyTuple_GET_SIZE(args));
  for (size_t i = 0; i < d.slot_count(); ++i) out[i] = nullptr;
  if (nargs > d.positional.size()) return too_many_positional(d, nargs);
  for (size_t i = 0; i < nargs; ++i) out[i] = PyTuple_GET_ITEM(args, static_cast<Py_ssize_t>(i));
  if (kwargs != nullptr && kwargs != Py_None) {
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(kwargs, &pos, &key, &value))
      if (!place_keyword(d, key, value, out)) return false;
  }
  return check_missing(d, out);
}

// ---------------------------------------------------------------- entry guard

namespace {

thread_local int tl_lock_depth = 0;

std::mutex& drops_mutex() {
  static std::mutex* m = new std::mutex;  // never destroyed: used until exit
  return *m;
}
std::vector<PyObject*>* g_drops = nullptr;  // created on first use
std::atomic<bool> g_drops_pending{false};

}  // namespace

EntryGuard::EntryGuard() {
  ++tl_lock_depth;
  apply_deferred_drops();
}

EntryGuard::~EntryGuard() { --tl_lock_depth; }

bool thread_holds_interpreter_lock() { return tl_lock_depth > 0; }

void drop_reference(PyObject* obj) {
  if (obj == nullptr) return;
  if (tl_lock_depth > 0) {
    Py_DECREF(obj);
    return;
  }
  std::lock_guard lock(drops_mutex());
  if (g_drops == nullptr) g_drops = new std::vector<PyObject*>;
  g_drops->push_back(obj);
  g_drops_pending.store(true, std::memory_order_release);
}

void apply_deferred_drops() {
  if (!g_drops_pending.load(std::memory_order_acquire)) return;
  std::vector<PyObject*> drops;
  {
    std::lock_guard lock(drops_mutex());
    drops.swap(*g_drops);
    g_drops_pending.store(false, std::memory_order_release);
  }
  for (PyObject* o : drops) Py_DECREF(o);
}

void raise_escaped_exception() noexcept {
  try {
    throw;
  } catch (const InternalFault& f) {
    raise_internal_fault(f.what());
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    raise_internal_fault(e.what());
  } catch (...) {
    raise_internal_fault("unknown native exception");
  }
}

void raise_internal_fault(const char* message) {
  PyObject* cls = internal_fault_type();
  if (cls == nullptr) return;
  PyErr_SetString(cls, message);
}

LockRelease::LockRelease() : saved_depth_(tl_lock_depth) {
  tl_lock_depth = 0;
  state_ = PyEval_SaveThread();
}

LockRelease::~LockRelease() {
  PyEval_RestoreThread(state_);
  tl_lock_depth = saved_depth_;
  apply_deferred_drops();
}

// ---------------------------------------------------------------- instances

bool try_borrow_shared(std::atomic<intptr_t>& counter) {
  intptr_t cur = counter.load();
  while (cur != -1) {
    if (counter.compare_exchange_weak(cur, cur + 1)) return true;
  }
  return false;
}

bool try_borrow_exclusive(std::atomic<intptr_t>& counter) {
  intptr_t expected = 0;
  return counter.compare_exchange_strong(expected, -1);
}

PendingError not_instance_error(PyObject* given, const char* class_name) {
  if (given == nullptr || given == Py_None)
    return PendingError::builtin(PyExc_TypeError, std::string("'None' is not an instance of '") + class_name + "'");
  std::string_view type_name = Py_TYPE(given)->tp_name;
  if (auto dot = type_name.rfind('.'); dot != std::string_view::npos) type_name.remove_prefix(dot + 1);
  std::string msg = "'";
  msg.append(type_name);
  msg.append("' object is not an instance of '");
  msg.append(class_name);
  msg.append("'");
  return PendingError::builtin(PyExc_TypeError, std::move(msg));
}

}  // namespace dz::py
