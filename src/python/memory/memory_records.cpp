#include "python/memory/memory_records.hpp"

#include <string>

#include "python/binding.hpp"
#include "python/class_builder.hpp"
#include "python/json_conversion.hpp"
#include "python/memory/repr_text.hpp"

namespace dz::py {

namespace {

template <class T>
ObjResult wrap(PyTypeObject* type, T&& value) {
  if (type == nullptr) return py_fail(PendingError::fetch());
  PyObject* obj = make_instance(type, std::forward<T>(value));
  if (obj == nullptr) return py_fail(PendingError::fetch());
  return obj;
}

// Attribute getters over a record's fields; the records never change and
// are never borrowed exclusively, so a shared borrow always succeeds.
template <class T, class Read>
PyObject* read_field(PyObject* self, Read&& read) {
  return run_entry([&]() -> ObjResult {
    SharedBorrow b(borrow_counter<T>(self));
    if (!b.ok()) return py_fail(SharedBorrow::conflict());
    return read(native<T>(self));
  });
}

PyObject* py_str(std::string_view s) {
  return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "surrogatepass");
}

ObjResult checked(PyObject* obj) {
  if (obj == nullptr) return py_fail(PendingError::fetch());
  return obj;
}

PyObject* opt_f32(const std::optional<float>& v) {
  if (!v) Py_RETURN_NONE;
  return PyFloat_FromDouble(static_cast<double>(*v));
}

const char* bool_word(bool b) { return b ? "true" : "false"; }

// ---------------------------------------------------------------- regions

using Identity = mem::RegionIdentity;

std::string identity_repr(const char* class_name, const Identity& r) {
  std::string out = class_name;
  out += "(name=";
  append_quoted(out, r.name);
  out += ", dim=" + std::to_string(r.dim) + ", metric=";
  append_quoted(out, mem::metric_name(r.metric));
  out += std::string(", encrypted=") + bool_word(r.encrypted) + ", model_id=";
  append_quoted(out, r.model_id);
  out += ")";
  return out;
}

PyObject* identity_name(PyObject* self, void*) {
  return read_field<Identity>(self, [](const Identity& r) { return checked(py_str(r.name)); });
}
PyObject* identity_dim(PyObject* self, void*) {
  return read_field<Identity>(self, [](const Identity& r) { return checked(PyLong_FromLong(r.dim)); });
}
PyObject* identity_metric(PyObject* self, void*) {
  return read_field<Identity>(self, [](const Identity& r) { return checked(py_str(mem::metric_name(r.metric))); });
}
PyObject* identity_encrypted(PyObject* self, void*) {
  return read_field<Identity>(self, [](const Identity& r) { return checked(PyBool_FromLong(r.encrypted)); });
}
PyObject* identity_model_id(PyObject* self, void*) {
  return read_field<Identity>(self, [](const Identity& r) { return checked(py_str(r.model_id)); });
}
PyObject* region_identity_repr(PyObject* self) {
  return read_field<Identity>(
      self, [](const Identity& r) { return checked(py_str(identity_repr("RegionIdentity", r))); });
}
PyObject* region_info_repr(PyObject* self) {
  return read_field<Identity>(
      self, [](const Identity& r) { return checked(py_str(identity_repr("MemoryRegionInfo", r))); });
}
void identity_dealloc(PyObject* self) { destroy_instance<Identity>(self); }

PyGetSetDef kIdentityGetSet[] = {
    {"name", identity_name, nullptr, nullptr, nullptr},
    {"dim", identity_dim, nullptr, nullptr, nullptr},
    {"metric", identity_metric, nullptr, nullptr, nullptr},
    {"encrypted", identity_encrypted, nullptr, nullptr, nullptr},
    {"model_id", identity_model_id, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

const ClassSpec kRegionIdentitySpec{"RegionIdentity",
                                    nullptr,
                                    "What a region records about itself, read from its row.",
                                    sizeof(Instance<Identity>),
                                    nullptr,
                                    region_identity_repr,
                                    nullptr,
                                    identity_dealloc,
                                    nullptr,
                                    kIdentityGetSet};
TypeCell g_region_identity(kRegionIdentitySpec);

const ClassSpec kRegionInfoSpec{"MemoryRegionInfo",
                                nullptr,
                                "Persisted region inventory returned by `MemoryMaintenance.regions`.",
                                sizeof(Instance<Identity>),
                                nullptr,
                                region_info_repr,
                                nullptr,
                                identity_dealloc,
                                nullptr,
                                kIdentityGetSet};
TypeCell g_region_info(kRegionInfoSpec);

// ---------------------------------------------------------------- AtomHit

using Hit = mem::AtomHit;

PyObject* hit_id(PyObject* self, void*) {
  return read_field<Hit>(self, [](const Hit& h) { return checked(PyLong_FromLongLong(h.id)); });
}
PyObject* hit_kind(PyObject* self, void*) {
  return read_field<Hit>(self, [](const Hit& h) { return checked(py_str(h.kind)); });
}
PyObject* hit_text(PyObject* self, void*) {
  return read_field<Hit>(self, [](const Hit& h) { return checked(py_str(h.text)); });
}
PyObject* hit_importance(PyObject* self, void*) {
  return read_field<Hit>(self, [](const Hit& h) { return checked(PyFloat_FromDouble(h.importance)); });
}
PyObject* hit_confidence(PyObject* self, void*) {
  return read_field<Hit>(self, [](const Hit& h) { return checked(PyFloat_FromDouble(h.confidence)); });
}
PyObject* hit_relevance(PyObject* self, void*) {
  return read_field<Hit>(self, [](const Hit& h) { return checked(opt_f32(h.relevance)); });
}
PyObject* hit_distance(PyObject* self, void*) {
  return read_field<Hit>(self, [](const Hit& h) { return checked(opt_f32(h.distance)); });
}
PyObject* hit_graph_depth(PyObject* self, void*) {
  return read_field<Hit>(self, [](const Hit& h) -> ObjResult {
    if (!h.graph_depth) Py_RETURN_NONE;
    return checked(PyLong_FromUnsignedLongLong(*h.graph_depth));
  });
}
PyObject* hit_created_at(PyObject* self, void*) {
  return read_field<Hit>(self, [](const Hit& h) { return checked(PyLong_FromLongLong(h.created_at)); });
}
PyObject* hit_expires_at(PyObject* self, void*) {
  return read_field<Hit>(self, [](const Hit& h) -> ObjResult {
    if (!h.expires_at) Py_RETURN_NONE;
    return checked(PyLong_FromLongLong(*h.expires_at));
  });
}
PyObject* hit_immutable(PyObject* self, void*) {
  return read_field<Hit>(self, [](const Hit& h) { return checked(PyBool_FromLong(h.immutable)); });
}
PyObject* hit_payload(PyObject* self, void*) {
  return read_field<Hit>(self, [](const Hit& h) { return json_value_to_py(h.payload); });
}

PyObject* hit_repr(PyObject* self) {
  return read_field<Hit>(self, [](const Hit& h) {
    std::string out = "AtomHit(id=" + std::to_string(h.id) + ", kind=";
    append_quoted(out, h.kind);
    out += ", importance=" + f32_fixed4(h.importance) + ", relevance=";
    out += h.relevance ? "Some(" + f32_shortest(*h.relevance) + ")" : std::string("None");
    out += ")";
    return checked(py_str(out));
  });
}

void hit_dealloc(PyObject* self) { destroy_instance<Hit>(self); }

PyGetSetDef kHitGetSet[] = {
    {"id", hit_id, nullptr, nullptr, nullptr},
    {"kind", hit_kind, nullptr, nullptr, nullptr},
    {"text", hit_text, nullptr, nullptr, nullptr},
    {"importance", hit_importance, nullptr, nullptr, nullptr},
    {"confidence", hit_confidence, nullptr, nullptr, nullptr},
    {"relevance", hit_relevance, nullptr, nullptr, nullptr},
    {"distance", hit_distance, nullptr, nullptr, nullptr},
    {"graph_depth", hit_graph_depth, nullptr, nullptr, nullptr},
    {"created_at", hit_created_at, nullptr, nullptr, nullptr},
    {"expires_at", hit_expires_at, nullptr, nullptr, nullptr},
    {"immutable", hit_immutable, nullptr, nullptr, nullptr},
    {"payload", hit_payload, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

const ClassSpec kAtomHitSpec{"AtomHit",
                             nullptr,
                             "A fetched or recalled atom with explicit stored and query-time metadata.",
                             sizeof(Instance<Hit>),
                             nullptr,
                             hit_repr,
                             nullptr,
                             hit_dealloc,
                             nullptr,
                             kHitGetSet};
TypeCell g_atom_hit(kAtomHitSpec);

// ---------------------------------------------------------------- RememberOutcome

using Outcome = mem::RememberOutcome;

PyObject* outcome_id(PyObject* self, void*) {
  return read_field<Outcome>(self, [](const Outcome& o) { return checked(PyLong_FromLongLong(o.id)); });
}
PyObject* outcome_inserted(PyObject* self, void*) {
  return read_field<Outcome>(self, [](const Outcome& o) { return checked(PyBool_FromLong(o.inserted)); });
}
PyObject* outcome_repr(PyObject* self) {
  return read_field<Outcome>(self, [](const Outcome& o) {
    std::string out = "RememberOutcome(id=" + std::to_string(o.id) + ", inserted=" + bool_word(o.inserted) + ")";
    return checked(py_str(out));
  });
}
void outcome_dealloc(PyObject* self) { destroy_instance<Outcome>(self); }

PyGetSetDef kOutcomeGetSet[] = {
    {"id", outcome_id, nullptr, nullptr, nullptr},
    {"inserted", outcome_inserted, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

const ClassSpec kOutcomeSpec{"RememberOutcome",
                             nullptr,
                             "The stable result of an idempotent remember operation.",
                             sizeof(Instance<Outcome>),
                             nullptr,
                             outcome_repr,
                             nullptr,
                             outcome_dealloc,
                             nullptr,
                             kOutcomeGetSet};
TypeCell g_outcome(kOutcomeSpec);

}  // namespace

PyTypeObject* region_identity_type() { return g_region_identity.get(); }
PyTypeObject* memory_region_info_type() { return g_region_info.get(); }
PyTypeObject* atom_hit_type() { return g_atom_hit.get(); }
PyTypeObject* remember_outcome_type() { return g_outcome.get(); }

ObjResult region_identity_to_py(mem::RegionIdentity identity) {
  return wrap(region_identity_type(), std::move(identity));
}
ObjResult memory_region_info_to_py(mem::RegionIdentity identity) {
  return wrap(memory_region_info_type(), std::move(identity));
}
ObjResult atom_hit_to_py(mem::AtomHit hit) { return wrap(atom_hit_type(), std::move(hit)); }
ObjResult remember_outcome_to_py(mem::RememberOutcome outcome) { return wrap(remember_outcome_type(), outcome); }

ObjResult optional_atom_hit_to_py(std::optional<mem::AtomHit> hit) {
  if (!hit) Py_RETURN_NONE;
  return atom_hit_to_py(std::move(*hit));
}

// ASCII letter case ignored; one of the eight names.
PyResult<mem::EdgeKind> parse_edge_kind_name(std::string_view text) {
  std::string lower(text);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (mem::EdgeKind kind : mem::kAllEdgeKinds)
    if (mem::edge_kind_name(kind) == lower) return kind;
  return py_fail(PyExc_ValueError, "unknown edge kind '" + lower +
                                       "' (causes|contradicts|refines|precedes|supersedes|derived_from|depends_on|"
                                       "similar_to)");
}

ObjResult memory_edge_to_dict(const mem::MemoryEdge& edge) {
  PyObject* dict = PyDict_New();
  if (dict == nullptr) return py_fail(PendingError::fetch());
  auto put = [&](const char* key, PyObject* value) -> bool {
    if (value == nullptr) return false;
    int rc = PyDict_SetItemString(dict, key, value);
    Py_DECREF(value);
    return rc == 0;
  };
  const std::string_view kind = mem::edge_kind_name(edge.kind);
  PyObject* evidence = nullptr;
  if (edge.evidence) {
    auto converted = json_value_to_py(*edge.evidence);
    if (!converted) {
      Py_DECREF(dict);
      return py_fail(std::move(converted).error());
    }
    evidence = *converted;
  } else {
    evidence = Py_NewRef(Py_None);
  }
  if (!put("src", PyLong_FromLongLong(edge.src)) || !put("dst", PyLong_FromLongLong(edge.dst)) ||
      !put("kind", PyUnicode_FromStringAndSize(kind.data(), static_cast<Py_ssize_t>(kind.size()))) ||
      !put("weight", PyFloat_FromDouble(static_cast<double>(edge.weight))) || !put("evidence", evidence)) {
    Py_DECREF(dict);
    return py_fail(PendingError::fetch());
  }
  return dict;
}

ObjResult memory_edge_list_to_py(const std::vector<mem::MemoryEdge>& edges) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(edges.size()));
  if (list == nullptr) return py_fail(PendingError::fetch());
  for (size_t i = 0; i < edges.size(); ++i) {
    auto item = memory_edge_to_dict(edges[i]);
    if (!item) {
      Py_DECREF(list);
      return py_fail(std::move(item).error());
    }
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), *item);
  }
  return list;
}

ObjResult optional_atom_hit_list_to_py(std::vector<std::optional<mem::AtomHit>> hits) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(hits.size()));
  if (list == nullptr) return py_fail(PendingError::fetch());
  for (size_t i = 0; i < hits.size(); ++i) {
    auto item = optional_atom_hit_to_py(std::move(hits[i]));
    if (!item) {
      Py_DECREF(list);
      return py_fail(std::move(item).error());
    }
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), *item);
  }
  return list;
}

ObjResult atom_hit_list_to_py(std::vector<mem::AtomHit> hits) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(hits.size()));
  if (list == nullptr) return py_fail(PendingError::fetch());
  for (size_t i = 0; i < hits.size(); ++i) {
    auto item = atom_hit_to_py(std::move(hits[i]));
    if (!item) {
      Py_DECREF(list);
      return py_fail(std::move(item).error());
    }
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), *item);
  }
  return list;
}

}  // namespace dz::py
