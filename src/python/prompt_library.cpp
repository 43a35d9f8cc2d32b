#include "python/prompt_library.hpp"

#include <fmt/format.h>

#include "python/binding.hpp"
#include "python/class_builder.hpp"
#include "python/extract.hpp"

namespace dz::py {

namespace {

using LibraryInstance = Instance<ai::PromptLibrary>;

const char* const kNoParams[] = {nullptr};
const ArgumentDescription kNewArgs{"PromptLibrary", "__new__", std::span<const char* const>(kNoParams, 0), 0, {}};
const char* const kSetPos[] = {"id", "version", "text"};
const ArgumentDescription kSetArgs{"PromptLibrary", "set", kSetPos, 3, {}};
const char* const kResolvePos[] = {"id"};
const ArgumentDescription kResolveArgs{"PromptLibrary", "resolve", kResolvePos, 1, {}};

// The id as the caller spelled it, case included.
PyResult<ai::PromptId> prompt_id_from_name(const std::string& name) {
  if (auto id = ai::prompt_id_from_name(name)) return *id;
  return py_fail(PyExc_ValueError,
                 fmt::format("unknown prompt id '{}' "
                             "(planner|execute|reflect|constraint_critic|acceptance_critic|proposer)",
                             name));
}

PyObject* library_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return run_entry([&]() -> ObjResult {
    PyObject* slots[1];
    if (!bind_tuple_dict(kNewArgs, args, kwargs, slots)) return py_fail(PendingError::fetch());
    PyObject* obj = make_instance(type, ai::PromptLibrary{});
    if (obj == nullptr) return py_fail(PendingError::fetch());
    return obj;
  });
}

void library_dealloc(PyObject* self) { destroy_instance<ai::PromptLibrary>(self); }

PyObject* library_set(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return run_entry([&]() -> ObjResult {
    PyObject* slots[3];
    if (!bind_fastcall(kSetArgs, args, nargs, kw, slots)) return py_fail(PendingError::fetch());
    ExclusiveBorrow borrow(borrow_counter<ai::PromptLibrary>(self));
    if (!borrow.ok()) return py_fail(ExclusiveBorrow::conflict());
    // Every argument is converted before the id is looked up, so a wrongly
    // typed version is reported ahead of an unknown id.
    std::string name = DZ_PY_TRY(for_param("id", py_take_string(slots[0])));
    uint32_t version = DZ_PY_TRY(for_param("version", py_take_u32(slots[1])));
    std::string text = DZ_PY_TRY(for_param("text", py_take_string(slots[2])));
    ai::PromptId id = DZ_PY_TRY(prompt_id_from_name(name));
    native<ai::PromptLibrary>(self).set(id, std::move(text), version);
    Py_RETURN_NONE;
  });
}

PyObject* library_resolve(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return run_entry([&]() -> ObjResult {
    PyObject* slots[1];
    if (!bind_fastcall(kResolveArgs, args, nargs, kw, slots)) return py_fail(PendingError::fetch());
    SharedBorrow borrow(borrow_counter<ai::PromptLibrary>(self));
    if (!borrow.ok()) return py_fail(SharedBorrow::conflict());
    std::string name = DZ_PY_TRY(for_param("id", py_take_string(slots[0])));
    ai::PromptId id = DZ_PY_TRY(prompt_id_from_name(name));
    ai::ResolvedPrompt resolved = native<ai::PromptLibrary>(self).resolve(id);
    PyObject* text = PyUnicode_FromStringAndSize(resolved.text.data(), static_cast<Py_ssize_t>(resolved.text.size()));
    if (text == nullptr) return py_fail(PendingError::fetch());
    return text;
  });
}

PyMethodDef kMethods[] = {
    {"set", fastcall(library_set), METH_FASTCALL | METH_KEYWORDS,
     "set($self, id, version, text)\n--\n\nOverride a prompt. `id`: planner|execute|reflect|constraint_critic|\n"
     "acceptance_critic|proposer. `version` should not regress the shipped default."},
    {"resolve", fastcall(library_resolve), METH_FASTCALL | METH_KEYWORDS,
     "resolve($self, id)\n--\n\nThe resolved prompt text for an id (override or shipped default)."},
    {nullptr, nullptr, 0, nullptr},
};

const ClassSpec kSpec{
    "PromptLibrary",
    "PromptLibrary()",
    "Versioned overrides for the loop's LLM prompts; unset ids use the shipped defaults.",
    sizeof(LibraryInstance),
    library_new,
    nullptr,
    nullptr,
    library_dealloc,
    kMethods,
    nullptr,
};

}  // namespace

static TypeCell& library_cell() {
  static TypeCell cell(kSpec);
  return cell;
}

PyTypeObject* prompt_library_type() { return library_cell().get(); }

PyResult<ai::PromptLibrary> prompt_library_arg(PyObject* obj, const char* param) {
  PyTypeObject* type = prompt_library_type();
  if (type == nullptr) return py_fail(PendingError::fetch());
  if (obj == nullptr || !PyObject_TypeCheck(obj, type)) {
    return py_fail(not_instance_error(obj, "PromptLibrary").with_note(std::string("while processing '") + param + "'"));
  }
  SharedBorrow b(borrow_counter<ai::PromptLibrary>(obj));
  if (!b.ok()) return py_fail(SharedBorrow::conflict());
  return native<ai::PromptLibrary>(obj);
}

}  // namespace dz::py
