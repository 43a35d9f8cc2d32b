// PyVerifier: a user's Python object made the engine's Verifier. Each
// operation takes the interpreter lock for itself and hands the object a
// request dict; a Python failure reaches the engine as a verifier error
// "{qualname}: {str}".
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "ai/propose/verifier.hpp"
#include "python/pending_error.hpp"
#include "python/python_callback.hpp"

namespace dz::py {

// The goal as the dict handed to Python verifiers and proposers: prompt,
// acceptance_criteria, constraints, target. Requires: interpreter lock held.
PyResult<PyObject*> goal_dict(const ai::Goal& goal);

class PyVerifier final : public ai::Verifier {
 public:
  // Reads `checker_id` and `checker_version` once: a failing lookup or None
  // leaves them absent; any other non-str value is a TypeError.
  // Requires: interpreter lock held.
  static PyResult<std::shared_ptr<PyVerifier>> create(PyObject* obj);
  PyVerifier(PyObject* obj, std::optional<ai::CheckerIdentity> identity)
      : obj_(obj), identity_(std::move(identity)) {}
  ~PyVerifier() override;

  // Requires (each): interpreter lock not held by this thread.
  Result<ai::Verdict, ai::VerifierError> verify(const ai::CheckRequest& request) const override;
  Result<ai::ScoreVerdict, ai::VerifierError> score(const ai::CheckRequest& request) const override;
  std::optional<ai::CheckerIdentity> checker_identity() const override { return identity_; }
  Result<bool, ai::VerifierError> cross_check(const ai::CheckRequest& request) const override;

 private:
  PyObject* obj_;  // strong reference, dropped with the adaptor
  std::optional<ai::CheckerIdentity> identity_;
};

}  // namespace dz::py
