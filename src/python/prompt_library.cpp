#include "python/prompt_library.hpp"

#include <fmt/format.h>

#include <span>

#include "python/binding.hpp"
#include "python/class_builder.hpp"
#include "python/extract.hpp"
#include "python/memory/memory_handle.hpp"
#include "mem/atoms/atom_operations.hpp"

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

const char* const kFromRegionPos[] = {"memory", "region"};
const ArgumentDescription kFromRegionArgs{"PromptLibrary", "from_region", kFromRegionPos, 2, {}};

// Prompt atoms past this many (by lowest id) are not read.
constexpr uint64_t kPromptAtomLimit = 1024;

// A run of decimal digits, optionally after "+", below 2^64: its low 32 bits.
// Anything else (a sign, a fraction, an exponent, a larger value) gives 0.
uint32_t stored_prompt_version(const json::JsonValue* version) {
  if (version == nullptr || !version->is_number()) return 0;
  std::string_view text = version->number_text();
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return 0;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    uint64_t digit = static_cast<uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return 0;
    value = value * 10 + digit;
  }
  return static_cast<uint32_t>(value);
}

// Atoms in ascending id order: the highest version wins, and of equal
// versions the later atom.
ai::PromptLibrary library_from_prompt_atoms(std::span<const mem::AtomHit> atoms) {
  ai::PromptLibrary library;
  for (const mem::AtomHit& atom : atoms) {
    if (!atom.payload.is_object()) continue;
    const json::JsonValue* name = atom.payload.as_object().find("name");
    if (name == nullptr || !name->is_string()) continue;
    std::optional<ai::PromptId> id = ai::prompt_id_from_name(name->as_string());
    if (!id) continue;
    uint32_t version = stored_prompt_version(atom.payload.as_object().find("version"));
    const auto& current = library.override_of(*id);
    if (current && current->version > version) continue;
    library.set(*id, atom.text, version);
  }
  return library;
}

PyObject* library_from_region(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return run_entry([&]() -> ObjResult {
    PyObject* slots[2];
    if (!bind_fastcall(kFromRegionArgs, args, nargs, kw, slots)) return py_fail(PendingError::fetch());
    PyTypeObject* memory_class = memory_type();
    if (memory_class == nullptr) return py_fail(PendingError::fetch());
    if (!PyObject_TypeCheck(slots[0], memory_class)) {
      return py_fail(not_instance_error(slots[0], "Memory").with_note("while processing 'memory'"));
    }
    std::string region = DZ_PY_TRY(for_param("region", py_take_string(slots[1])));
    EngineRef engine;
    {
      SharedBorrow b(borrow_counter<EngineRef>(slots[0]));
      if (!b.ok()) return py_fail(SharedBorrow::conflict());
      engine = native<EngineRef>(slots[0]);
    }
    auto atoms = without_gil([&] { return mem::fetch_kind(*engine, region, "prompt", nullptr, kPromptAtomLimit); });
    std::vector<mem::AtomHit> hits = DZ_PY_TRY(from_engine(std::move(atoms)));
    PyObject* obj = make_instance(prompt_library_type(), library_from_prompt_atoms(hits));
    if (obj == nullptr) return py_fail(PendingError::fetch());
    return obj;
  });
}

PyMethodDef kMethods[] = {
    {"set", fastcall(library_set), METH_FASTCALL | METH_KEYWORDS,
     "set($self, id, version, text)\n--\n\nOverride a prompt. `id`: planner|execute|reflect|constraint_critic|\n"
     "acceptance_critic|proposer. `version` should not regress the shipped default."},
    {"resolve", fastcall(library_resolve), METH_FASTCALL | METH_KEYWORDS,
     "resolve($self, id)\n--\n\nThe resolved prompt text for an id (override or shipped default)."},
    {"from_region", fastcall(library_from_region), METH_STATIC | METH_FASTCALL | METH_KEYWORDS,
     "from_region(memory, region)\n--\n\nLoad prompt overrides from `prompt`-kind atoms in `region` of `memory`\n"
     "(payload `{name, version}`); unknown names ignored, highest version wins."},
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
