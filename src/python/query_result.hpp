// QueryResult: the column names and rows of one query, owned unchanged for
// the object's life; every read builds new Python objects from them.
#pragma once

#include "python/pending_error.hpp"

namespace dz::sql {
struct QueryResult;
}

namespace dz::py {

PyTypeObject* query_result_type();  // borrowed, created on first use

// A new QueryResult object that takes the result over.
ObjResult wrap_query_result(sql::QueryResult&& result);

}  // namespace dz::py
