// What every executor of a query receives and passes down unchanged: the
// statement's transaction handle, the connection's Schema, the named results
// in scope and the statement's cancel flag. The executors are templates over
// the transaction handle: the read snapshot instantiates them here, the
// write transaction through its own adapter, so both follow one routing.
#pragma once

#include "base/cancel_flag.hpp"
#include "sql/schema/schema.hpp"
#include "sql/select/shared_rows.hpp"

namespace dz::sql {

class RecursiveJoinForm;

template <class Txn>
struct SelectContext {
  Txn& txn;
  const Schema& schema;
  const CteMap& ctes;
  const CancelFlag* cancel = nullptr;  // the statement's flag, or null
  // While a recursive WITH item's step runs its term: the term's join form
  // kept across steps. Other named results (`with_ctes`) drop it.
  RecursiveJoinForm* recursive_join_form = nullptr;

  // The same transaction, Schema and flag under other named results.
  SelectContext with_ctes(const CteMap& other) const { return SelectContext{txn, schema, other, cancel}; }
};

}  // namespace dz::sql
