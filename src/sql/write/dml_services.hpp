// Installs UPDATE and DELETE (and the queries that run inside writing
// statements) as the write services' executors, so that the
// connection's dispatch and statements nested in a write transaction (trigger
// bodies, data-modifying WITH items) reach them. Idempotent; every program
// that links the executors has them installed before main.
#pragma once

namespace dz::sql {

void install_dml_services();

}  // namespace dz::sql
