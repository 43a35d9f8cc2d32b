// Differential tests of the key-order reads: a statement gives the same
// rows on its key-order road and on the general road it would otherwise
// take.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "sql/access/execute_access_path.hpp"
#include "sql_query/dml/dml_fixture.hpp"

namespace dz::sql::select_test {

// Runs `sql` (in the open write when `in_write`) with the key-order reads
// on, then off; both must give `want`.
inline void expect_on_both_roads(dml_testing::DmlDb& db, const std::string& sql, bool in_write,
                                 const dml_testing::Lines& want) {
  EXPECT_EQ(in_write ? db.query_in_write(sql) : db.query(sql), want);
  AccessShortcuts off;
  off.key_order_reads = false;
  set_access_shortcuts(off);
  const dml_testing::Lines general = in_write ? db.query_in_write(sql) : db.query(sql);
  set_access_shortcuts({});
  EXPECT_EQ(general, want);
}

}  // namespace dz::sql::select_test
