// Installs the evaluator's routines where lower layers call up into it: the
// value coercion's text form, literal readers and date widening, and the
// JSON layer's CAST. Safe to call any number of times from any thread; a
// program that links the evaluation entry has them installed before main.
#pragma once

namespace dz::sql {

void install_sql_eval_hooks();

}  // namespace dz::sql
