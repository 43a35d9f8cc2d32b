#include "write_fixture.hpp"
#include "../memory_manager.hpp"

#include <gtest/gtest.h>

#include <numeric>

#include "sql/parser/convert/parse_sql.hpp"
#include "sql/schema/column_layout.hpp"
#include "sql/schema/foreign_keys.hpp"
#include "sql/schema/index_keys.hpp"
#include "sql/schema/prepared_index.hpp"
#include "sql/write/insert_executor.hpp"
#include "sql/write/insert_scratch.hpp"
#include "txn/write_visit.hpp"

namespace dz::sql::write_testing {

namespace {

template <class T>
T must(Result<T, SqlError> r, std::string_view what) {
  if (!r) throw std::runtime_error(std::string(what) + ": " + r.error().display());
  return std::move(*r);
}

std::vector<uint16_t> positions(const TableSchema& t, const std::vector<std::string>& names) {
  return must(t.column_index(names), "columns");
}

}  // namespace

WriteFixture::WriteFixture() {
  manager_ = ::dz::sql::testing::make_memory_manager(64);
  auto w = manager_->begin_write();
  if (!w || !*w) throw std::runtime_error("no write transaction");
  txn_.emplace(std::move(**w));
}

WriteFixture::~WriteFixture() = default;

Result<void, SqlError> WriteFixture::commit() {
  txn::WriteTxn done = std::move(*txn_);
  txn_.reset();
  DZ_TRY(std::move(done).commit());
  auto w = DZ_TRY(manager_->begin_write());
  if (!w) return fail(SqlError::unsupported("writer busy"));
  txn_.emplace(std::move(*w));
  return {};
}

void WriteFixture::create_table(std::string_view sql) {
  Statement s = must(parse_sql(sql, false), "parse");
  auto& c = std::get<CreateTableStmt>(s.v);
  TableSchema t;
  t.name = c.name;
  for (size_t i = 0; i < c.columns.size(); ++i) {
    ColumnSpec& spec = c.columns[i];
    ColumnDef d;
    d.name = spec.name;
    d.data_type = spec.data_type;
    d.nullable = spec.nullable && !spec.is_primary_key;
    d.position = static_cast<uint16_t>(i);
    d.default_expr = spec.default_expr;
    d.default_sql = spec.default_sql;
    d.check_expr = spec.check_expr;
    d.check_sql = spec.check_sql;
    d.check_name = spec.check_name;
    d.generated_expr = spec.generated_expr;
    d.generated_sql = spec.generated_sql;
    d.generated_kind = spec.generated_kind;
    d.collation = spec.collation;
    if (spec.is_primary_key) t.primary_key.push_back(static_cast<uint16_t>(i));
    t.columns.push_back(std::move(d));
  }
  if (t.primary_key.empty() && !c.primary_key.empty()) t.primary_key = positions(t, c.primary_key);
  for (uint16_t p : t.primary_key) t.columns[p].nullable = false;
  t.check_constraints = c.check_constraints;
  for (const UniqueIndexDef& u : c.unique_indices) {
    const std::string name = "__uq_" + t.name + "_" + u.name.value_or(u.columns[0]);
    t.indexes.push_back(build_constraint_index_def(name, positions(t, u.columns), {}, true, std::nullopt,
                                                   std::nullopt));
  }
  for (const ForeignKeyDef& f : c.foreign_keys) {
    ForeignKeyConstraint fk;
    fk.name = f.name;
    fk.columns = positions(t, f.columns);
    fk.foreign_table = f.foreign_table;
    fk.referred_columns = f.referred_columns;
    fk.deferrable = f.deferrable;
    fk.initially_deferred = f.initially_deferred;
    t.foreign_keys.push_back(std::move(fk));
  }
  TableSchema built = must(build_column_layout(std::move(t)), "layout");
  built.strict = c.strict ? kTableStrictFlag : 0;
  if (!txn_->create_table(built.name)) throw std::runtime_error("create tree");
  for (const IndexDef& index : built.indexes) {
    if (!txn_->create_table(index_tree_name(built.name, index.name))) throw std::runtime_error("create index tree");
  }
  schema_.register_table(std::move(built));
}

void WriteFixture::create_index(std::string_view sql) {
  Statement s = must(parse_sql(sql, false), "parse");
  auto& c = std::get<CreateIndexStmt>(s.v);
  TableSchema t = schema_.table(c.table_name)->clone();
  IndexDef index;
  index.name = c.index_name;
  index.unique = c.unique;
  index.kind = c.kind;
  index.predicate_expr = c.predicate_expr;
  index.predicate_sql = c.predicate_sql;
  for (uint16_t p : positions(t, c.columns)) index.keys.push_back(ColumnKey{p, Collation::Binary});
  if (!txn_->create_table(index_tree_name(t.name, index.name))) throw std::runtime_error("create index tree");
  t.indexes.push_back(std::move(index));
  schema_.register_table(std::move(t));
}

void WriteFixture::create_view(std::string name, std::string sql) {
  schema_.views[name] = ViewDef{name, std::move(sql), {}};
}

void WriteFixture::add_trigger(TriggerDef def) {
  schema_.triggers[str_to_ascii_lowercase(def.target)].push_back(std::move(def));
}

WriteContext WriteFixture::context() { return WriteContext{*txn_, schema_, {}, std::nullopt, nullptr}; }

Result<ExecutionResult, SqlError> WriteFixture::run(std::string_view sql, std::vector<Value> params) {
  Statement s = DZ_TRY(parse_sql(sql, false));
  WriteContext ctx = context();
  ctx.params = params;
  InsertScratchLease scratch;
  // A failed statement leaves nothing behind, as under the connection.
  txn::Savepoint before = DZ_TRY(txn_->savepoint());
  auto r = execute_insert(ctx, std::get<InsertStmt>(s.v), scratch.get(), nullptr);
  if (!r) DZ_CHECK(txn_->rollback_to_savepoint(std::move(before)));
  return r;
}

std::string WriteFixture::error_of(std::string_view sql) {
  auto r = run(sql);
  if (r) return "(no error)";
  return r.error().display();
}

uint64_t WriteFixture::count_of(std::string_view sql) {
  auto r = run(sql);
  if (!r) throw std::runtime_error(std::string(sql) + ": " + r.error().display());
  return r->affected();
}

std::vector<std::vector<Value>> WriteFixture::rows(std::string_view name) {
  const TableSchema* t = schema_.table(name);
  if (t == nullptr) throw std::runtime_error("no table");
  std::vector<size_t> all(t->columns.size());
  std::iota(all.begin(), all.end(), size_t{0});
  const PreparedIndex plan = PreparedIndex::make(*t, all);
  std::vector<std::vector<Value>> out;
  auto r = txn_->table_for_each<SqlError>(t->name, [&](txn::ByteView key, txn::ByteView row) -> Result<void, SqlError> {
    std::vector<Value> values;
    DZ_CHECK(index_key_values_from_row(plan, t->primary_key.empty() ? txn::ByteView() : key, row, values, nullptr));
    out.push_back(std::move(values));
    return {};
  });
  if (!r) throw std::runtime_error(r.error().display());
  return out;
}

uint64_t WriteFixture::entries(std::string_view tree) {
  auto n = txn_->table_entry_count(tree);
  if (!n) throw std::runtime_error(n.error().display());
  return *n;
}

Result<QueryResult, SqlError> test_select(const WriteContext& ctx, const SelectBody& body, const CteMap* ctes) {
  const SelectStmt& s = *std::get<Box<SelectStmt>>(body.v);
  if (ctes != nullptr) {
    if (SharedRowsRef named = ctes->get(str_to_ascii_lowercase(s.from))) return QueryResult{named->columns, named->rows};
  }
  const TableSchema* t = ctx.schema.table(s.from);
  if (t == nullptr) return fail(SqlError::table_not_found(s.from));
  test_select_reads().push_back(t->name);
  QueryResult out;
  std::vector<std::vector<Value>> rows;
  std::vector<size_t> all(t->columns.size());
  std::iota(all.begin(), all.end(), size_t{0});
  const PreparedIndex plan = PreparedIndex::make(*t, all);
  DZ_CHECK(ctx.txn.table_for_each<SqlError>(t->name, [&](txn::ByteView key, txn::ByteView row) -> Result<void, SqlError> {
    std::vector<Value> values;
    DZ_CHECK(index_key_values_from_row(plan, t->primary_key.empty() ? txn::ByteView() : key, row, values, nullptr));
    rows.push_back(std::move(values));
    return {};
  }));
  if (s.where_clause) {
    const auto* lit = (*s.where_clause)->as<expr::Literal>();
    if (lit != nullptr && lit->value.is(ValueKind::Boolean) && !lit->value.as_bool()) rows.clear();
  }
  if (s.columns[0].kind == SelectColumn::Kind::Expr && (*s.columns[0].expr)->as<expr::CountStar>() != nullptr) {
    out.columns = {"count"};
    out.rows.push_back({Value::integer(static_cast<int64_t>(rows.size()))});
    return out;
  }
  for (const ColumnDef& c : t->columns) out.columns.push_back(c.name);
  out.rows = std::move(rows);
  return out;
}

std::vector<std::string>& test_select_reads() {
  static std::vector<std::string> names;
  return names;
}

void install_test_select() {
  WriteServices s;
  s.select_in_write_txn = &test_select;
  install_write_services(s);
}

bool same_rows(const std::vector<std::vector<Value>>& a, const std::vector<std::vector<Value>>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].size() != b[i].size()) return false;
    for (size_t j = 0; j < a[i].size(); ++j) {
      if (a[i][j].kind() != b[i][j].kind() || a[i][j].cmp_full(b[i][j]) != Ordering::Equal) return false;
    }
  }
  return true;
}

Value I(int64_t v) { return Value::integer(v); }
Value T(std::string_view s) { return Value::text(s); }
Value N() { return Value::null(); }

std::string show(const std::vector<std::vector<Value>>& rows) {
  std::string out;
  for (const auto& r : rows) {
    out += "(";
    for (size_t i = 0; i < r.size(); ++i) {
      if (i) out += ",";
      if (r[i].is_null()) {
        out += "NULL";
      } else if (r[i].is(ValueKind::Text)) {
        out += "'" + std::string(r[i].as_text()) + "'";
      } else if (r[i].is(ValueKind::Integer)) {
        out += std::to_string(r[i].as_integer());
      } else {
        out += "?" + std::to_string(static_cast<int>(r[i].kind()));
      }
    }
    out += ")";
  }
  return out;
}

}  // namespace dz::sql::write_testing
