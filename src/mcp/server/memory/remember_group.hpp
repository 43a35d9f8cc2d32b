// Plain remembers queued together share one write transaction.
//
// The worker first runs each queued mem_remember with a group collecting:
// the tool checks its arguments exactly as always and, where it would store
// one atom with no idempotency key and no sources, hands the atom to the
// group instead of the engine (the answer built then is dropped). The
// worker stores the collected atoms with one batch remember, whose ids are
// the ones the calls would have taken one after another, and then runs each
// request again with the group answering: the tool takes its id from the
// group and builds its answer as always. A failed batch leaves nothing, and
// the worker then runs each request alone, so every call answers as it
// would have alone, and only after the flush that holds its atom.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "mem/atoms/atom_input.hpp"

namespace dz::mcp::memory {

class RememberGroup {
 public:
  // The atoms collected so far, in the order of their requests.
  const std::vector<mem::AtomInput>& atoms() const { return atoms_; }

  // Until the scope ends, the mem_remember tool on this thread hands its
  // plain atom to this group (`answer` empty) or answers with `answer`.
  // Requires: no group installed on this thread.
  class Scope {
   public:
    Scope(RememberGroup& group, std::optional<int64_t> answer);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
    // Whether the tool asked the group while the scope was installed.
    bool asked() const { return group_.asked_; }

   private:
    RememberGroup& group_;
  };

 private:
  friend int64_t grouped_remember(const mem::AtomInput& atom);
  std::vector<mem::AtomInput> atoms_;
  std::optional<int64_t> answer_;
  bool asked_ = false;
};

// Whether a group is installed on this thread: the mem_remember tool then
// reaches the engine for no call, a keyed or linked one included (the
// worker runs such a call alone afterwards).
bool remember_group_installed();

// For the mem_remember tool, in place of storing a plain atom while a group
// is installed: the id to answer with (0 while collecting, when the answer
// is dropped).
int64_t grouped_remember(const mem::AtomInput& atom);

}  // namespace dz::mcp::memory
