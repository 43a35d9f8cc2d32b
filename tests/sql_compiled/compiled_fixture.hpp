// A database with two connections on it: one that compiles cached
// statements and one that never does, and helpers that run the same text on
// both and render outcomes as comparable text.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "sql/compiled/counters.hpp"
#include "sql/types/value.hpp"
#include "sql_connection/connection_fixture.hpp"

namespace dz::sql::testing {

// Rows as text lines (the column names first); sorted unless `ordered`.
inline std::string render(const Result<ExecutionResult, SqlError>& r, bool ordered) {
  if (!r) return "error: " + r.error().display();
  if (!r->is_query()) return "not a query";
  const QueryResult& q = r->query();
  std::string head;
  for (const std::string& c : q.columns) head += c + "|";
  std::vector<std::string> lines;
  for (const Row& row : q.rows) {
    std::string line;
    for (const Value& v : row) {
      line += std::to_string(static_cast<int>(v.kind())) + ":";
      if (v.is(ValueKind::Real)) {
        const double d = v.as_real();
        line += d != d ? "nan" : (d == 0 && std::signbit(d)) ? "-0" : std::to_string(d);
      } else if (v.is(ValueKind::Integer)) {
        line += std::to_string(v.as_integer());
      } else if (v.is(ValueKind::Text)) {
        line += std::string(v.as_text());
      } else if (!v.is_null()) {
        line += "?" + std::to_string(v.hash64());
      }
      line += "|";
    }
    lines.push_back(std::move(line));
  }
  if (!ordered) std::sort(lines.begin(), lines.end());
  std::string out = head + "\n";
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

inline uint64_t read(const std::atomic<uint64_t>& c) { return c.load(std::memory_order_relaxed); }

class CompiledTest : public ConnectionTest {
 protected:
  void SetUp() override {
    ConnectionTest::SetUp();
    compiled_ = open();
    plain_ = open();
    ASSERT_NE(compiled_, nullptr);
    ASSERT_NE(plain_, nullptr);
    CompileSwitches off;
    off.all = true;
    plain_->set_compile_switches(off);
  }
  void TearDown() override {
    compiled_.reset();
    plain_.reset();
    ConnectionTest::TearDown();
  }

  void exec(std::string_view sql) {
    auto r = plain_->execute(sql);
    ASSERT_TRUE(r) << sql << ": " << r.error().display();
  }

  std::unique_ptr<Connection> compiled_;
  std::unique_ptr<Connection> plain_;
};

// Every compiled run goes through the compiled road, never the result cache.
class UncachedCompiledTest : public CompiledTest {
 protected:
  void SetUp() override {
    CompiledTest::SetUp();
    CompileSwitches no_result_cache;
    no_result_cache.result_cache = true;
    compiled_->set_compile_switches(no_result_cache);
  }
};

}  // namespace dz::sql::testing
