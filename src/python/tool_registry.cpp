#include "python/tool_registry.hpp"

#include "ai/tools/fs_tools.hpp"
#include "ai/tools/memory_tools.hpp"
#include "ai/tools/path_resolution.hpp"
#include "ai/tools/run_command_tool.hpp"
#include "base/utf8.hpp"
#include "python/binding.hpp"
#include "python/class_builder.hpp"
#include "python/completion_dicts.hpp"
#include "python/error_mapping.hpp"
#include "python/extract.hpp"
#include "python/memory/memory_handle.hpp"
#include "python/py_tool.hpp"

namespace dz::py {

namespace {

using ai::ToolTable;

const char* const kNoParams[] = {nullptr};
const ArgumentDescription kNewArgs{"ToolRegistry", "__new__", std::span<const char* const>(kNoParams, 0), 0, {}};

PyObject* registry_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return run_entry([&]() -> ObjResult {
    PyObject* slots[1];
    if (!bind_tuple_dict(kNewArgs, args, kwargs, slots)) return py_fail(PendingError::fetch());
    PyObject* obj = make_instance(type, ToolTable());
    if (obj == nullptr) return py_fail(PendingError::fetch());
    return obj;
  });
}

void registry_dealloc(PyObject* self) { destroy_instance<ToolTable>(self); }

template <class Body>
PyObject* with_exclusive(PyObject* self, Body&& body) {
  return run_entry([&]() -> ObjResult {
    ExclusiveBorrow borrow(borrow_counter<ToolTable>(self));
    if (!borrow.ok()) return py_fail(ExclusiveBorrow::conflict());
    return body(native<ToolTable>(self));
  });
}

template <class Body>
PyObject* with_shared(PyObject* self, Body&& body) {
  return run_entry([&]() -> ObjResult {
    SharedBorrow borrow(borrow_counter<ToolTable>(self));
    if (!borrow.ok()) return py_fail(SharedBorrow::conflict());
    return body(native<ToolTable>(self));
  });
}

// os.fspath of the object as the file system's bytes.
PyResult<std::string> py_take_path(PyObject* obj) {
  PyObject* fs = PyOS_FSPath(obj);
  if (fs == nullptr) return py_fail(PendingError::fetch());
  PyObject* bytes = fs;
  if (PyUnicode_Check(fs)) {
    bytes = PyUnicode_EncodeFSDefault(fs);
    Py_DECREF(fs);
    if (bytes == nullptr) return py_fail(PendingError::fetch());
  }
  std::string out(PyBytes_AS_STRING(bytes), static_cast<size_t>(PyBytes_GET_SIZE(bytes)));
  Py_DECREF(bytes);
  return out;
}

PyResult<std::vector<std::string>> py_take_path_vec(PyObject* obj) {
  SequenceItems items = DZ_PY_TRY(py_take_sequence(obj));
  std::vector<std::string> out;
  for (PyObject* item : items.items()) out.push_back(DZ_PY_TRY(py_take_path(item)));
  return out;
}

PyObject* string_list(const std::vector<std::string>& items) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(items.size()));
  if (list == nullptr) return nullptr;
  for (size_t k = 0; k < items.size(); ++k) {
    std::string text = utf8_lossy(items[k]);
    PyObject* s = PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
    if (s == nullptr) {
      Py_DECREF(list);
      return nullptr;
    }
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(k), s);
  }
  return list;
}

// {"network": ..., "filesystem": ..., "exec": ...}, absent parts as None.
ObjResult permissions_to_py(const ai::ToolPermissions& p) {
  PyObject* network = Py_None;
  PyObject* filesystem = Py_None;
  PyObject* exec = Py_None;
  Py_INCREF(Py_None);
  Py_INCREF(Py_None);
  Py_INCREF(Py_None);
  PyObject* dict = nullptr;
  if (p.network) {
    Py_DECREF(network);
    network = Py_BuildValue("{s:N}", "allow_domains", string_list(p.network->allow_domains));
  }
  if (p.filesystem && network != nullptr) {
    Py_DECREF(filesystem);
    filesystem = Py_BuildValue("{s:N,s:N}", "read", string_list(p.filesystem->read), "write",
                               string_list(p.filesystem->write));
  }
  if (p.exec && network != nullptr && filesystem != nullptr) {
    Py_DECREF(exec);
    std::string dir = utf8_lossy(p.exec->working_dir);
    exec = Py_BuildValue("{s:N,s:s#,s:K}", "programs", string_list(p.exec->programs), "working_dir", dir.data(),
                         static_cast<Py_ssize_t>(dir.size()), "timeout_ms",
                         static_cast<unsigned long long>(p.exec->timeout_ms));
  }
  if (network != nullptr && filesystem != nullptr && exec != nullptr) {
    dict = Py_BuildValue("{s:O,s:O,s:O}", "network", network, "filesystem", filesystem, "exec", exec);
  }
  Py_XDECREF(network);
  Py_XDECREF(filesystem);
  Py_XDECREF(exec);
  if (dict == nullptr) return py_fail(PendingError::fetch());
  return dict;
}

const char* const kToolPos[] = {"tool"};
const ArgumentDescription kRegister{"ToolRegistry", "register", kToolPos, 1, {}};

PyObject* registry_register(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return with_exclusive(self, [&](ToolTable& table) -> ObjResult {
    PyObject* slots[1];
    if (!bind_fastcall(kRegister, args, nargs, kw, slots)) return py_fail(PendingError::fetch());
    table.register_tool(DZ_PY_TRY(make_py_tool(slots[0])));
    Py_RETURN_NONE;
  });
}

const char* const kMemoryPos[] = {"memory", "region"};
const ArgumentDescription kAddMemRecall{"ToolRegistry", "add_mem_recall", kMemoryPos, 2, {}};
const ArgumentDescription kAddMemRemember{"ToolRegistry", "add_mem_remember", kMemoryPos, 2, {}};

// The engine behind a `Memory` argument, shared with the tool for its
// lifetime; the region is kept exactly as given (the engine folds case).
PyResult<EngineRef> memory_engine_arg(PyObject* obj) {
  PyTypeObject* memory_class = memory_type();
  if (memory_class == nullptr) return py_fail(PendingError::fetch());
  if (Py_TYPE(obj) != memory_class) {
    return py_fail(not_instance_error(obj, "Memory").with_note("while processing 'memory'"));
  }
  SharedBorrow b(borrow_counter<EngineRef>(obj));
  if (!b.ok()) return py_fail(SharedBorrow::conflict());
  return native<EngineRef>(obj);
}

template <class Tool>
PyObject* add_memory_tool(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw,
                          const ArgumentDescription& desc) {
  return with_exclusive(self, [&](ToolTable& table) -> ObjResult {
    PyObject* slots[2];
    if (!bind_fastcall(desc, args, nargs, kw, slots)) return py_fail(PendingError::fetch());
    EngineRef engine = DZ_PY_TRY(memory_engine_arg(slots[0]));
    std::string region = DZ_PY_TRY(for_param("region", py_take_string(slots[1])));
    table.register_tool(std::make_unique<Tool>(std::move(region), std::move(engine)));
    Py_RETURN_NONE;
  });
}

PyObject* registry_add_mem_recall(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return add_memory_tool<ai::MemRecallAgentTool>(self, args, nargs, kw, kAddMemRecall);
}

PyObject* registry_add_mem_remember(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return add_memory_tool<ai::MemRememberAgentTool>(self, args, nargs, kw, kAddMemRemember);
}

const char* const kAllowedPos[] = {"allowed"};

// The three filesystem tools share one builder; only the tool differs.
template <class Tool>
PyObject* add_fs_tool(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw,
                      const ArgumentDescription& desc, const char* tool_name) {
  return with_exclusive(self, [&](ToolTable& table) -> ObjResult {
    PyObject* slots[1];
    if (!bind_fastcall(desc, args, nargs, kw, slots)) return py_fail(PendingError::fetch());
    std::vector<std::string> paths = DZ_PY_TRY(for_param("allowed", py_take_path_vec(slots[0])));
    auto roots = without_gil([&] { return ai::canonical_roots(tool_name, paths); });
    if (!roots) return py_fail(raise_tool_error(roots.error()));
    table.register_tool(std::make_unique<Tool>(std::move(*roots)));
    Py_RETURN_NONE;
  });
}

const ArgumentDescription kAddFileRead{"ToolRegistry", "add_file_read", kAllowedPos, 1, {}};
const ArgumentDescription kAddFileWrite{"ToolRegistry", "add_file_write", kAllowedPos, 1, {}};
const ArgumentDescription kAddListDir{"ToolRegistry", "add_list_dir", kAllowedPos, 1, {}};

PyObject* registry_add_file_read(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return add_fs_tool<ai::FileReadTool>(self, args, nargs, kw, kAddFileRead, "file_read");
}
PyObject* registry_add_file_write(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return add_fs_tool<ai::FileWriteTool>(self, args, nargs, kw, kAddFileWrite, "file_write");
}
PyObject* registry_add_list_dir(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return add_fs_tool<ai::ListDirTool>(self, args, nargs, kw, kAddListDir, "list_dir");
}

const char* const kRunCommandPos[] = {"allowed", "workdir", "timeout_ms"};
const ArgumentDescription kAddRunCommand{"ToolRegistry", "add_run_command", kRunCommandPos, 3, {}};

PyObject* registry_add_run_command(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return with_exclusive(self, [&](ToolTable& table) -> ObjResult {
    PyObject* slots[3];
    if (!bind_fastcall(kAddRunCommand, args, nargs, kw, slots)) return py_fail(PendingError::fetch());
    std::vector<std::string> programs = DZ_PY_TRY(for_param("allowed", py_take_string_vec(slots[0])));
    std::string workdir = DZ_PY_TRY(for_param("workdir", py_take_path(slots[1])));
    uint64_t timeout_ms = DZ_PY_TRY(for_param("timeout_ms", py_take_u64(slots[2])));
    auto tool = without_gil([&] { return ai::RunCommandTool::build(programs, workdir, timeout_ms); });
    if (!tool) return py_fail(raise_tool_error(tool.error()));
    table.register_tool(std::move(*tool));
    Py_RETURN_NONE;
  });
}

PyObject* registry_names(PyObject* self, PyObject*) {
  return with_shared(self, [](ToolTable& table) -> ObjResult {
    PyObject* list = string_list(table.names());
    if (list == nullptr) return py_fail(PendingError::fetch());
    return list;
  });
}

const char* const kNamePos[] = {"name"};
const ArgumentDescription kContains{"ToolRegistry", "contains", kNamePos, 1, {}};
const ArgumentDescription kPermissions{"ToolRegistry", "permissions", kNamePos, 1, {}};

PyObject* registry_contains(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return with_shared(self, [&](ToolTable& table) -> ObjResult {
    PyObject* slots[1];
    if (!bind_fastcall(kContains, args, nargs, kw, slots)) return py_fail(PendingError::fetch());
    std::string name = DZ_PY_TRY(for_param("name", py_take_string(slots[0])));
    return PyBool_FromLong(table.contains(name));
  });
}

PyObject* registry_specs(PyObject* self, PyObject*) {
  return with_shared(self, [](ToolTable& table) -> ObjResult {
    std::vector<llm::ToolSpec> specs = table.specs();
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(specs.size()));
    if (list == nullptr) return py_fail(PendingError::fetch());
    for (size_t k = 0; k < specs.size(); ++k) {
      auto dict = tool_spec_to_py(specs[k]);
      if (!dict) {
        Py_DECREF(list);
        return py_fail(std::move(dict).error());
      }
      PyList_SET_ITEM(list, static_cast<Py_ssize_t>(k), *dict);
    }
    return list;
  });
}

PyObject* registry_permissions(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return with_shared(self, [&](ToolTable& table) -> ObjResult {
    PyObject* slots[1];
    if (!bind_fastcall(kPermissions, args, nargs, kw, slots)) return py_fail(PendingError::fetch());
    std::string name = DZ_PY_TRY(for_param("name", py_take_string(slots[0])));
    auto permissions = table.permissions_of(name);
    if (!permissions) Py_RETURN_NONE;
    return permissions_to_py(*permissions);
  });
}

constexpr int kCall = METH_FASTCALL | METH_KEYWORDS;

PyMethodDef kMethods[] = {
    {"register", fastcall(registry_register), kCall,
     "register($self, tool)\n--\n\nRegister a Python tool: any object with `name`, `description`,\n`input_schema` (a "
     "JSON-Schema dict) and `call(args: dict) -> str`."},
    {"add_mem_recall", fastcall(registry_add_mem_recall), kCall,
     "add_mem_recall($self, memory, region)\n--\n\nRegister the built-in semantic-recall tool over a memory region."},
    {"add_mem_remember", fastcall(registry_add_mem_remember), kCall,
     "add_mem_remember($self, memory, region)\n--\n\nRegister the built-in remember tool over a memory region."},
    {"add_file_read", fastcall(registry_add_file_read), kCall,
     "add_file_read($self, allowed)\n--\n\nRegister an allowlisted file-read tool (paths canonicalized at build "
     "time)."},
    {"add_file_write", fastcall(registry_add_file_write), kCall,
     "add_file_write($self, allowed)\n--\n\nRegister an allowlisted file-write tool."},
    {"add_list_dir", fastcall(registry_add_list_dir), kCall,
     "add_list_dir($self, allowed)\n--\n\nRegister an allowlisted directory-listing tool."},
    {"add_run_command", fastcall(registry_add_run_command), kCall,
     "add_run_command($self, allowed, workdir, timeout_ms)\n--\n\nRegister an allowlisted command runner (`allowed` "
     "program basenames; each\ncall is killed after `timeout_ms`). No shell; args are literal argv."},
    {"names", registry_names, METH_NOARGS, "names($self)\n--\n\nThe registered tool names."},
    {"contains", fastcall(registry_contains), kCall, "contains($self, name)\n--\n\n"},
    {"specs", registry_specs, METH_NOARGS,
     "specs($self)\n--\n\nThe tool specs (`name`/`description`/`input_schema`) the agent advertises."},
    {"permissions", fastcall(registry_permissions), kCall,
     "permissions($self, name)\n--\n\nA named tool's declared permissions as a dict, if it is registered."},
    {nullptr, nullptr, 0, nullptr},
};

const ClassSpec kSpec{
    "ToolRegistry",
    "ToolRegistry()",
    "Tools to hand an `Agent`; the agent takes ownership, leaving this empty.",
    sizeof(Instance<ToolTable>),
    registry_new,
    nullptr,
    nullptr,
    registry_dealloc,
    kMethods,
    nullptr,
};

TypeCell& registry_cell() {
  static TypeCell cell(kSpec);
  return cell;
}

}  // namespace

PyTypeObject* tool_registry_type() { return registry_cell().get(); }
void adopt_tool_registry_type(PyObject* type) { registry_cell().adopt(type); }

PyResult<ai::ToolTable> take_registry_tools(PyObject* registry) {
  PyTypeObject* type = tool_registry_type();
  if (type == nullptr) return py_fail(PendingError::fetch());
  if (registry == nullptr || Py_TYPE(registry) != type) return py_fail(not_instance_error(registry, "ToolRegistry"));
  ExclusiveBorrow borrow(borrow_counter<ToolTable>(registry));
  if (!borrow.ok()) return py_fail(ExclusiveBorrow::conflict());
  return std::exchange(native<ToolTable>(registry), ToolTable());
}

}  // namespace dz::py
