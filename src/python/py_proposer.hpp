// PyProposer: a user's Python object with `propose(ctx, llm) -> list` made the
// engine's proposal operator. Each call takes the interpreter lock for itself
// and hands the object a context dict and a Completer bound to the call's
// completion channel; a Python failure ends the search as "proposal operator
// failed: {qualname}: {str}".
#pragma once

#include <memory>

#include "ai/propose/proposal_operator.hpp"
#include "python/pending_error.hpp"

namespace dz::py {

class PyProposer final : public ai::ProposalOperator {
 public:
  // Looks at no attribute: a missing `propose` shows when a search calls it.
  // Requires: interpreter lock held.
  static std::shared_ptr<PyProposer> create(PyObject* obj);
  explicit PyProposer(PyObject* obj) : obj_(obj) {}
  ~PyProposer() override;

  // Requires: interpreter lock not held by this thread.
  Result<std::vector<ai::ProposalCandidate>, ai::ProposalError> propose(const ai::ProposalContext& context,
                                                                        ai::CompletionChannel channel) const override;
  // The Python protocol has no repair step: never calls Python.
  Result<std::vector<ai::ProposalCandidate>, ai::ProposalError> repair(const ai::ProposalContext& context,
                                                                       const ai::RejectedCandidate& rejected,
                                                                       ai::CompletionChannel channel) const override;

 private:
  PyResult<std::vector<ai::ProposalCandidate>> propose_locked(const ai::ProposalContext& context,
                                                              ai::CompletionChannel& channel) const;

  PyObject* obj_;  // strong reference, dropped with the adaptor
};

}  // namespace dz::py
