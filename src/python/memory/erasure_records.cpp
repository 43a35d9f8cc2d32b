#include "python/memory/erasure_records.hpp"

#include <string>

#include "python/binding.hpp"
#include "python/class_builder.hpp"
#include "python/extract.hpp"
#include "python/json_conversion.hpp"
#include "python/record_fields.hpp"

namespace dz::py {

namespace {

PyObject* text(std::string_view s) { return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())); }
const char* word(bool b) { return b ? "true" : "false"; }

template <class T>
ObjResult list_of(const std::vector<T>& items, ObjResult (*convert)(const T&)) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(items.size()));
  if (list == nullptr) return py_fail(PendingError::fetch());
  for (size_t i = 0; i < items.size(); ++i) {
    auto item = convert(items[i]);
    if (!item) {
      Py_DECREF(list);
      return py_fail(std::move(item).error());
    }
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), *item);
  }
  return list;
}

// ---------------------------------------------------------------- SlotErasure

using Slot = mem::SlotErasure;

PyObject* slot_slot(PyObject* s, void*) { return read_record<Slot>(s, [](const Slot& v) { return PyLong_FromUnsignedLong(v.slot); }); }
PyObject* slot_atom(PyObject* s, void*) { return read_record<Slot>(s, [](const Slot& v) { return PyLong_FromLongLong(v.atom_id); }); }
PyObject* slot_old(PyObject* s, void*) { return read_record<Slot>(s, [](const Slot& v) { return PyLong_FromUnsignedLongLong(v.old_gen); }); }
PyObject* slot_new(PyObject* s, void*) { return read_record<Slot>(s, [](const Slot& v) { return PyLong_FromUnsignedLongLong(v.new_gen); }); }
PyObject* slot_repr(PyObject* s) {
  return read_record<Slot>(s, [](const Slot& v) {
    const std::string r = "SlotErasure(slot=" + std::to_string(v.slot) + ", atom_id=" + std::to_string(v.atom_id) +
                          ", old_gen=" + std::to_string(v.old_gen) + ", new_gen=" + std::to_string(v.new_gen) + ")";
    return text(r);
  });
}
void slot_dealloc(PyObject* s) { destroy_instance<Slot>(s); }

PyGetSetDef kSlotGetSet[] = {
    {"slot", slot_slot, nullptr, nullptr, nullptr},
    {"atom_id", slot_atom, nullptr, nullptr, nullptr},
    {"old_gen", slot_old, nullptr, nullptr, nullptr},
    {"new_gen", slot_new, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
const ClassSpec kSlotSpec{"SlotErasure", nullptr,
                          "One atom's key slot proven destroyed (Live -> Tombstone) by `Memory.forget`.",
                          sizeof(Instance<Slot>), nullptr, slot_repr, nullptr, slot_dealloc, nullptr, kSlotGetSet};
TypeCell g_slot(kSlotSpec);

ObjResult slot_to_py(const Slot& s) { return wrap_record(g_slot.get(), Slot(s)); }
ObjResult id_to_py(const int64_t& id) {
  PyObject* v = PyLong_FromLongLong(id);
  if (v == nullptr) return py_fail(PendingError::fetch());
  return v;
}

// ---------------------------------------------------------------- ErasureReceipt

using Receipt = mem::ErasureReceipt;

PyObject* r_crypto(PyObject* s, void*) { return read_record<Receipt>(s, [](const Receipt& v) { return PyBool_FromLong(v.cryptographic_erasure); }); }
PyObject* r_rows(PyObject* s, void*) { return read_record<Receipt>(s, [](const Receipt& v) { return PyLong_FromUnsignedLongLong(v.rows_deleted); }); }
PyObject* r_erased(PyObject* s, void*) { return read_record<Receipt>(s, [](const Receipt& v) { return PyLong_FromUnsignedLongLong(v.erased_count); }); }
PyObject* r_skipped(PyObject* s, void*) {
  return run_entry([&]() -> ObjResult {
    SharedBorrow b(borrow_counter<Receipt>(s));
    if (!b.ok()) return py_fail(SharedBorrow::conflict());
    return list_of<int64_t>(native<Receipt>(s).immutable_skipped, id_to_py);
  });
}
PyObject* r_algorithm(PyObject* s, void*) { return read_record<Receipt>(s, [](const Receipt& v) { return text(v.algorithm); }); }
PyObject* r_readback(PyObject* s, void*) { return read_record<Receipt>(s, [](const Receipt& v) { return PyBool_FromLong(v.readback_confirmed); }); }
PyObject* r_caveat(PyObject* s, void*) { return read_record<Receipt>(s, [](const Receipt& v) { return text(v.scope_caveat); }); }
PyObject* r_slots(PyObject* s, void*) {
  return run_entry([&]() -> ObjResult {
    SharedBorrow b(borrow_counter<Receipt>(s));
    if (!b.ok()) return py_fail(SharedBorrow::conflict());
    return list_of<Slot>(native<Receipt>(s).slots_erased, slot_to_py);
  });
}
PyObject* r_size(PyObject* s, void*) { return read_record<Receipt>(s, [](const Receipt& v) { return PyLong_FromUnsignedLong(v.wrapped_key_size); }); }
PyObject* r_fsync(PyObject* s, void*) { return read_record<Receipt>(s, [](const Receipt& v) { return PyBool_FromLong(v.fsync); }); }
PyObject* r_repr(PyObject* s) {
  return read_record<Receipt>(s, [](const Receipt& v) {
    const std::string r = std::string("ErasureReceipt(cryptographic_erasure=") + word(v.cryptographic_erasure) +
                          ", erased_count=" + std::to_string(v.erased_count) +
                          ", rows_deleted=" + std::to_string(v.rows_deleted) + ")";
    return text(r);
  });
}
void r_dealloc(PyObject* s) { destroy_instance<Receipt>(s); }

PyGetSetDef kReceiptGetSet[] = {
    {"cryptographic_erasure", r_crypto, nullptr, nullptr, nullptr},
    {"rows_deleted", r_rows, nullptr, nullptr, nullptr},
    {"erased_count", r_erased, nullptr, nullptr, nullptr},
    {"immutable_skipped", r_skipped, nullptr, nullptr, nullptr},
    {"algorithm", r_algorithm, nullptr, nullptr, nullptr},
    {"readback_confirmed", r_readback, nullptr, nullptr, nullptr},
    {"scope_caveat", r_caveat, nullptr, nullptr, nullptr},
    {"slots_erased", r_slots, nullptr, "Per-atom proof of key destruction (slot Live -> Tombstone at a new gen).",
     nullptr},
    {"wrapped_key_size", r_size, nullptr, nullptr, nullptr},
    {"fsync", r_fsync, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
const ClassSpec kReceiptSpec{"ErasureReceipt", nullptr,
                             "Receipt from `Memory.forget`: what was (cryptographically) erased.",
                             sizeof(Instance<Receipt>), nullptr, r_repr, nullptr, r_dealloc, nullptr, kReceiptGetSet};
TypeCell g_receipt(kReceiptSpec);

// ---------------------------------------------------------------- AtomAttestation

using Attestation = mem::AtomAttestation;

PyObject* a_id(PyObject* s, void*) { return read_record<Attestation>(s, [](const Attestation& v) { return PyLong_FromLongLong(v.atom_id); }); }
PyObject* a_verdict(PyObject* s, void*) { return read_record<Attestation>(s, [](const Attestation& v) { return text(mem::verdict_text(v.verdict)); }); }
PyObject* a_aad(PyObject* s, void*) { return read_record<Attestation>(s, [](const Attestation& v) { return PyBool_FromLong(v.aad_bound); }); }
PyObject* a_slot(PyObject* s, void*) {
  return read_record<Attestation>(s, [](const Attestation& v) {
    return v.key_slot ? PyLong_FromUnsignedLong(*v.key_slot) : Py_NewRef(Py_None);
  });
}
PyObject* a_gen(PyObject* s, void*) {
  return read_record<Attestation>(s, [](const Attestation& v) {
    return v.key_gen ? PyLong_FromUnsignedLongLong(*v.key_gen) : Py_NewRef(Py_None);
  });
}
PyObject* a_repr(PyObject* s) {
  return read_record<Attestation>(s, [](const Attestation& v) {
    const std::string r = "AtomAttestation(atom_id=" + std::to_string(v.atom_id) +
                          ", verdict=" + std::string(mem::verdict_text(v.verdict)) + ")";
    return text(r);
  });
}
void a_dealloc(PyObject* s) { destroy_instance<Attestation>(s); }

PyGetSetDef kAttestationGetSet[] = {
    {"atom_id", a_id, nullptr, nullptr, nullptr},
    {"verdict", a_verdict, nullptr, nullptr, nullptr},
    {"aad_bound", a_aad, nullptr, nullptr, nullptr},
    {"key_slot", a_slot, nullptr, nullptr, nullptr},
    {"key_gen", a_gen, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
const ClassSpec kAttestationSpec{"AtomAttestation", nullptr, "One atom's integrity verdict from `Memory.verify`.",
                                 sizeof(Instance<Attestation>), nullptr, a_repr, nullptr, a_dealloc, nullptr,
                                 kAttestationGetSet};
TypeCell g_attestation(kAttestationSpec);

ObjResult attestation_to_py(const Attestation& a) { return wrap_record(g_attestation.get(), Attestation(a)); }

// ---------------------------------------------------------------- EvictionPolicy

using Policy = mem::EvictionPolicy;

void policy_dealloc(PyObject* s) { destroy_instance<Policy>(s); }

PyTypeObject* policy_type();

ObjResult make_policy(Policy p) { return wrap_record(policy_type(), std::move(p)); }

template <size_t N, class Body>
PyObject* policy_factory(const ArgumentDescription& desc, PyObject* const* args, Py_ssize_t nargs, PyObject* kw,
                         Body&& body) {
  return run_entry([&]() -> ObjResult {
    PyObject* a[N > 0 ? N : 1] = {};
    if (!bind_fastcall(desc, args, nargs, kw, a)) return py_fail(PendingError::fetch());
    return make_policy(DZ_PY_TRY(body(a)));
  });
}

const char* const kNoPos[] = {nullptr};
const char* const kStalePos[] = {"older_than_micros"};
const char* const kLruPos[] = {"keep_fraction"};
const char* const kLowPos[] = {"importance_threshold", "confidence_threshold"};
const char* const kPredicatePos[] = {"predicate"};
const ArgumentDescription kStaleArgs{"EvictionPolicy", "stale", kStalePos, 1, {}};
const ArgumentDescription kLruArgs{"EvictionPolicy", "lru", kLruPos, 1, {}};
const ArgumentDescription kExpiredArgs{"EvictionPolicy", "expired", std::span<const char* const>(kNoPos, 0), 0, {}};
const ArgumentDescription kLowArgs{"EvictionPolicy", "low_importance", kLowPos, 2, {}};
const ArgumentDescription kPurgeArgs{"EvictionPolicy", "purge_region", std::span<const char* const>(kNoPos, 0), 0,
                                     {}};
const ArgumentDescription kPredicateArgs{"EvictionPolicy", "predicate_match", kPredicatePos, 1, {}};

PyResult<float> f32_arg(PyObject* obj, const char* param) {
  return static_cast<float>(DZ_PY_TRY(for_param(param, py_take_f64(obj))));
}

PyObject* p_stale(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return policy_factory<1>(kStaleArgs, args, n, kw, [](PyObject** a) -> PyResult<Policy> {
    return Policy::stale(DZ_PY_TRY(for_param("older_than_micros", py_take_i64(a[0]))));
  });
}
PyObject* p_lru(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return policy_factory<1>(kLruArgs, args, n, kw,
                           [](PyObject** a) -> PyResult<Policy> { return Policy::lru(DZ_PY_TRY(f32_arg(a[0], "keep_fraction"))); });
}
PyObject* p_expired(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return policy_factory<0>(kExpiredArgs, args, n, kw, [](PyObject**) -> PyResult<Policy> { return Policy::expired(); });
}
PyObject* p_low(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return policy_factory<2>(kLowArgs, args, n, kw, [](PyObject** a) -> PyResult<Policy> {
    const float importance = DZ_PY_TRY(f32_arg(a[0], "importance_threshold"));
    return Policy::low_importance(importance, DZ_PY_TRY(f32_arg(a[1], "confidence_threshold")));
  });
}
PyObject* p_purge(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return policy_factory<0>(kPurgeArgs, args, n, kw, [](PyObject**) -> PyResult<Policy> { return Policy::purge_region(); });
}
PyObject* p_predicate(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return policy_factory<1>(kPredicateArgs, args, n, kw, [](PyObject** a) -> PyResult<Policy> {
    return Policy::predicate_match(DZ_PY_TRY(py_to_json_value(a[0])));
  });
}

constexpr int kStatic = METH_FASTCALL | METH_KEYWORDS | METH_STATIC;

PyMethodDef kPolicyMethods[] = {
    {"stale", fastcall(p_stale), kStatic,
     "stale(older_than_micros)\n--\n\nNever-accessed atoms older than `older_than_micros`."},
    {"lru", fastcall(p_lru), kStatic,
     "lru(keep_fraction)\n--\n\nKeep the top `keep_fraction` (0.0..=1.0) by recency; drop the rest."},
    {"expired", fastcall(p_expired), kStatic, "expired()\n--\n\nAtoms whose `expires_at` TTL has lapsed."},
    {"low_importance", fastcall(p_low), kStatic,
     "low_importance(importance_threshold, confidence_threshold)\n--\n\nAtoms below both thresholds."},
    {"purge_region", fastcall(p_purge), kStatic,
     "purge_region()\n--\n\nWipe the whole region (including immutable atoms)."},
    {"predicate_match", fastcall(p_predicate), kStatic,
     "predicate_match(predicate)\n--\n\nAtoms whose payload contains `predicate` (JSONB containment)."},
    {nullptr, nullptr, 0, nullptr},
};

const ClassSpec kPolicySpec{"EvictionPolicy", nullptr, "A selective-forgetting policy for `Memory.evict`.",
                            sizeof(Instance<Policy>), nullptr, nullptr, nullptr, policy_dealloc, kPolicyMethods,
                            nullptr};
TypeCell g_policy(kPolicySpec);

PyTypeObject* policy_type() { return g_policy.get(); }

}  // namespace

PyTypeObject* erasure_receipt_type() { return g_receipt.get(); }
PyTypeObject* slot_erasure_type() { return g_slot.get(); }
PyTypeObject* atom_attestation_type() { return g_attestation.get(); }
PyTypeObject* eviction_policy_type() { return g_policy.get(); }

ObjResult erasure_receipt_to_py(mem::ErasureReceipt receipt) { return wrap_record(g_receipt.get(), std::move(receipt)); }

ObjResult attestation_list_to_py(const std::vector<mem::AtomAttestation>& attestations) {
  return list_of<Attestation>(attestations, attestation_to_py);
}

PyResult<mem::EvictionPolicy> eviction_policy_arg(PyObject* obj, const char* param) {
  PyTypeObject* type = g_policy.get();
  if (type == nullptr) return py_fail(PendingError::fetch());
  if (!PyObject_TypeCheck(obj, type))
    return py_fail(not_instance_error(obj, "EvictionPolicy").with_note(std::string("while processing '") + param + "'"));
  SharedBorrow b(borrow_counter<Policy>(obj));
  if (!b.ok()) return py_fail(SharedBorrow::conflict());
  return native<Policy>(obj);
}

}  // namespace dz::py
