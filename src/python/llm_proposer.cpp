#include "python/llm_proposer.hpp"

#include <optional>

#include "python/binding.hpp"
#include "python/class_builder.hpp"
#include "python/extract.hpp"
#include "python/json_conversion.hpp"

namespace dz::py {
namespace {

struct ProposerFields {
  std::optional<uint32_t> max_tokens;
  std::optional<json::JsonValue> artifact_schema;
  float temperature = 0.9f;
  bool plain_json = false;
};

const char* const kNoPositional[] = {nullptr};
const KeywordParam kKeywords[] = {
    {"temperature", false}, {"max_tokens", false}, {"artifact_schema", false}, {"plain_json", false}};
const ArgumentDescription kNewArgs{"LlmProposer", "__new__", std::span<const char* const>(kNoPositional, 0), 0,
                                   kKeywords};

bool given(PyObject* slot) { return slot != nullptr && slot != Py_None; }

// Converted in the order temperature, max_tokens, plain_json, schema.
PyResult<ProposerFields> fields_from_args(PyObject* const* s) {
  ProposerFields f;
  if (s[0] != nullptr) f.temperature = static_cast<float>(DZ_PY_TRY(for_param("temperature", py_take_f64(s[0]))));
  if (given(s[1])) f.max_tokens = DZ_PY_TRY(for_param("max_tokens", py_take_u32(s[1])));
  if (s[3] != nullptr) f.plain_json = DZ_PY_TRY(for_param("plain_json", py_take_bool(s[3])));
  if (given(s[2])) f.artifact_schema = DZ_PY_TRY(py_to_json_value(s[2]));
  return f;
}

PyObject* proposer_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return run_entry([&]() -> ObjResult {
    PyObject* slots[4] = {};
    if (!bind_tuple_dict(kNewArgs, args, kwargs, slots)) return py_fail(PendingError::fetch());
    ProposerFields fields = DZ_PY_TRY(fields_from_args(slots));
    PyObject* obj = make_instance(type, std::move(fields));
    if (obj == nullptr) return py_fail(PendingError::fetch());
    return obj;
  });
}

void proposer_dealloc(PyObject* self) { destroy_instance<ProposerFields>(self); }

const ClassSpec kSpec{
    "LlmProposer",
    "LlmProposer(*, temperature=0.9, max_tokens=None, artifact_schema=None, plain_json=False)",
    "The built-in LLM proposal operator for discovery: it asks the agent's LLM for\n"
    "candidate artifacts. Configure sampling and the artifact JSON schema.",
    sizeof(Instance<ProposerFields>),
    proposer_new,
    nullptr,
    nullptr,
    proposer_dealloc,
    nullptr,
    nullptr};

TypeCell g_proposer(kSpec);

json::JsonValue any_object_schema() {
  json::JsonObject schema;
  schema.set("type", json::JsonValue::string("object"));
  return json::JsonValue::object(std::move(schema));
}

}  // namespace

PyTypeObject* llm_proposer_type() { return g_proposer.get(); }

PyResult<std::shared_ptr<const ai::LlmProposer>> llm_proposer_from(PyObject* obj) {
  PyTypeObject* type = llm_proposer_type();
  if (type == nullptr) return py_fail(PendingError::fetch());
  if (!PyObject_TypeCheck(obj, type)) return std::shared_ptr<const ai::LlmProposer>();
  SharedBorrow b(borrow_counter<ProposerFields>(obj));
  if (!b.ok()) return py_fail(SharedBorrow::conflict());
  const ProposerFields& f = native<ProposerFields>(obj);
  ai::ProposerSettings settings;
  settings.max_tokens = f.max_tokens;
  settings.artifact_schema = f.artifact_schema ? *f.artifact_schema : any_object_schema();
  settings.temperature = f.temperature;
  settings.plain_json = f.plain_json;
  return std::make_shared<const ai::LlmProposer>(std::move(settings));
}

}  // namespace dz::py
