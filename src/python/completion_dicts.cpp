#include "python/completion_dicts.hpp"

#include "llm/lib/completion.hpp"
#include "python/json_conversion.hpp"

namespace dz::py {

ObjResult tool_spec_to_py(const llm::ToolSpec& spec) {
  PyObject* schema = DZ_PY_TRY(json_value_to_py(spec.input_schema));
  PyObject* dict = Py_BuildValue("{s:s#,s:s#,s:N}", "name", spec.name.data(), static_cast<Py_ssize_t>(spec.name.size()),
                                 "description", spec.description.data(),
                                 static_cast<Py_ssize_t>(spec.description.size()), "input_schema", schema);
  if (dict == nullptr) return py_fail(PendingError::fetch());
  return dict;
}

}  // namespace dz::py
