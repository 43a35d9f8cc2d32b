// The records of forgetting and verification (`ErasureReceipt`,
// `SlotErasure`, `AtomAttestation`) and the `EvictionPolicy` class.
#pragma once

#include <vector>

#include "mem/maint/eviction.hpp"
#include "mem/sealed/erasure_receipt.hpp"
#include "mem/sealed/verify.hpp"
#include "python/pending_error.hpp"

namespace dz::py {

PyTypeObject* erasure_receipt_type();
PyTypeObject* slot_erasure_type();
PyTypeObject* atom_attestation_type();
PyTypeObject* eviction_policy_type();

ObjResult erasure_receipt_to_py(mem::ErasureReceipt receipt);
ObjResult attestation_list_to_py(const std::vector<mem::AtomAttestation>& attestations);

// A copy of the policy of an `EvictionPolicy` argument.
PyResult<mem::EvictionPolicy> eviction_policy_arg(PyObject* obj, const char* param);

}  // namespace dz::py
