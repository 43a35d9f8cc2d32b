#include "sql/write/triggers.hpp"

#include <cstdint>
#include <memory>

#include "sql/encoding/key_codec.hpp"
#include "sql/encoding/key_tag.hpp"
#include "sql/encoding/row_codec.hpp"
#include "sql/eval/column_map.hpp"
#include "sql/parser/convert/parse_sql.hpp"
#include "sql/parser/debug_render.hpp"
#include "sql/schema/column_layout.hpp"
#include "sql/write/nested_statement.hpp"

namespace dz::sql {

namespace {

thread_local int t_trigger_depth = 0;
thread_local uint64_t t_transition_sequence = 0;

bool ascii_ieq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool event_matches(const TriggerEvent& declared, const TriggerEvent& event) {
  if (declared.kind != event.kind) return false;
  if (event.kind != TriggerEvent::Kind::Update || declared.columns.empty()) return true;
  for (const std::string& c : declared.columns) {
    for (const std::string& assigned : event.columns) {
      if (ascii_ieq(c, assigned)) return true;
    }
  }
  return false;
}

bool applies(const TriggerDef& t, TriggerTiming timing, TriggerGranularity granularity, const TriggerEvent& event) {
  return t.enabled && t.timing == timing && t.granularity == granularity && trigger_event_matches(t, event);
}

// One level of trigger nesting on this thread for as long as it lives.
class TriggerDepth {
 public:
  TriggerDepth() : entered_(t_trigger_depth < kTriggerDepthLimit) {
    if (entered_) ++t_trigger_depth;
  }
  ~TriggerDepth() {
    if (entered_) --t_trigger_depth;
  }
  TriggerDepth(const TriggerDepth&) = delete;
  TriggerDepth& operator=(const TriggerDepth&) = delete;
  bool entered() const { return entered_; }

 private:
  bool entered_;
};

SqlError depth_error() {
  return SqlError::unsupported("trigger recursion limit (" + std::to_string(kTriggerDepthLimit) + ") exceeded");
}

// The trigger row slot holds the firing row's images while a body runs; the
// images of an outer body come back afterwards.
class TriggerRowsInstalled {
 public:
  explicit TriggerRowsInstalled(std::optional<TriggerRowImages> images) : saved_(current_trigger_rows()) {
    set_trigger_rows(std::move(images));
  }
  ~TriggerRowsInstalled() { set_trigger_rows(std::move(saved_)); }
  TriggerRowsInstalled(const TriggerRowsInstalled&) = delete;
  TriggerRowsInstalled& operator=(const TriggerRowsInstalled&) = delete;

 private:
  std::optional<TriggerRowImages> saved_;
};

std::vector<ColumnSpec> column_specs(std::span<const ColumnDef> columns) {
  std::vector<ColumnSpec> out;
  out.reserve(columns.size());
  for (const ColumnDef& c : columns) {
    ColumnSpec s;
    s.name = c.name;
    s.data_type = c.data_type;
    s.nullable = c.nullable;
    s.collation = c.collation;
    out.push_back(std::move(s));
  }
  return out;
}

// The transition tables a statement trigger created, dropped (and their
// alias scope popped) on every path out.
class TransitionScope {
 public:
  explicit TransitionScope(const WriteContext& ctx) : ctx_(ctx) {}
  ~TransitionScope() {
    if (pushed_) pop_transition_aliases();
    for (const std::string& name : tables_) {
      ctx_.schema.transition_tables.erase(name);
      (void)ctx_.txn.drop_table(name);
    }
  }
  TransitionScope(const TransitionScope&) = delete;
  TransitionScope& operator=(const TransitionScope&) = delete;

  // Creates, registers and fills one transition table.
  Result<void, SqlError> create(const std::string& name, std::span<const ColumnDef> columns,
                                std::span<const Row> rows) {
    TableSchema parts;
    parts.name = name;
    for (size_t i = 0; i < columns.size(); ++i) {
      ColumnDef c;
      c.name = columns[i].name;
      c.data_type = columns[i].data_type;
      c.collation = columns[i].collation;
      c.position = static_cast<uint16_t>(i);
      parts.columns.push_back(std::move(c));
    }
    TableSchema table = DZ_TRY(build_column_layout(std::move(parts)));
    DZ_CHECK(check_physical_column_count(table));
    DZ_CHECK(ctx_.txn.create_table(name));
    tables_.push_back(name);
    ctx_.schema.transition_tables[name] = std::make_shared<const TableSchema>(std::move(table));
    std::vector<uint8_t> key;
    std::vector<uint8_t> value;
    for (size_t i = 0; i < rows.size(); ++i) {
      key.clear();
      encode_key_integer(key, static_cast<uint8_t>(KeyTag::Integer), static_cast<int64_t>(i));
      value.clear();
      DZ_CHECK(encode_row_into(rows[i], value));
      DZ_TRY(ctx_.txn.table_insert(name, key, value, true));
    }
    return {};
  }

  void push(NameMap aliases) {
    push_transition_aliases(std::move(aliases));
    pushed_ = true;
  }

 private:
  const WriteContext& ctx_;
  std::vector<std::string> tables_;
  bool pushed_ = false;
};

// A body runs without the statement's parameters.
WriteContext body_context(const WriteContext& ctx) {
  WriteContext body{ctx.txn, ctx.schema, {}, ctx.zone, ctx.cancel};
  return body;
}

}  // namespace

bool trigger_event_matches(const TriggerDef& trigger, const TriggerEvent& event) {
  for (const TriggerEvent& declared : trigger.events) {
    if (event_matches(declared, event)) return true;
  }
  return false;
}

bool has_trigger_for(const Schema& schema, std::string_view table, TriggerTiming timing, const TriggerEvent& event) {
  for (const TriggerDef& t : schema.triggers_of_table(table)) {
    if (applies(t, timing, TriggerGranularity::ForEachRow, event)) return true;
  }
  return false;
}

bool has_statement_trigger_for(const Schema& schema, std::string_view table, TriggerTiming timing,
                               const TriggerEvent& event) {
  for (const TriggerDef& t : schema.triggers_of_table(table)) {
    if (applies(t, timing, TriggerGranularity::ForEachStatement, event)) return true;
  }
  return false;
}

std::vector<ColumnDef> view_row_columns(std::span<const std::string> names) {
  std::vector<ColumnDef> out;
  out.reserve(names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    ColumnDef c;
    c.name = names[i];
    c.position = static_cast<uint16_t>(i);
    out.push_back(std::move(c));
  }
  return out;
}

Result<bool, SqlError> eval_trigger_when(std::string_view when_sql, const TriggerRowImages& images,
                                         const CancelFlag* cancel) {
  const Expr condition = DZ_TRY(parse_expression_sql(when_sql));
  const ColumnMap columns(images.new_columns.empty() ? std::span<const ColumnSpec>(images.old_columns)
                                                     : std::span<const ColumnSpec>(images.new_columns));
  EvalSession session;
  session.columns = &columns;
  session.trigger_columns = &columns;
  session.cancel = cancel;
  if (images.new_row) {
    session.row = *images.new_row;
  } else if (images.old_row) {
    session.row = *images.old_row;
  }
  if (images.old_row) session.old_row = std::span<const Value>(*images.old_row);
  if (images.new_row) session.new_row = std::span<const Value>(*images.new_row);
  const Value v = DZ_TRY(eval_expr_with_session(condition, EvalContext{session}));
  if (v.is_null()) return false;
  if (v.is(ValueKind::Boolean)) return v.as_bool();
  if (v.is(ValueKind::Integer)) return v.as_integer() != 0;
  return true;
}

Result<void, SqlError> run_trigger_body(const WriteContext& ctx, std::string_view body_sql) {
  const std::vector<Statement> statements = DZ_TRY(parse_sql_script(body_sql, true));
  const WriteContext body = body_context(ctx);
  for (const Statement& s : statements) {
    switch (s.kind()) {
      case Statement::Kind::Insert: {
        SelectBody wrapped;
        // The nested runner takes statement bodies; the INSERT is copied
        // into one (bodies are short and parsed anew at every firing).
        wrapped.v = Box<InsertStmt>(std::get<InsertStmt>(s.v));
        DZ_TRY(run_nested_statement(body, wrapped, nullptr));
        break;
      }
      case Statement::Kind::Update: {
        SelectBody wrapped;
        wrapped.v = Box<UpdateStmt>(std::get<UpdateStmt>(s.v));
        DZ_TRY(run_nested_statement(body, wrapped, nullptr));
        break;
      }
      case Statement::Kind::Delete: {
        SelectBody wrapped;
        wrapped.v = Box<DeleteStmt>(std::get<DeleteStmt>(s.v));
        DZ_TRY(run_nested_statement(body, wrapped, nullptr));
        break;
      }
      case Statement::Kind::Select:
        DZ_TRY(run_with_ctes(body, std::get<SelectQuery>(s.v), nullptr));
        break;
      default: {
        std::string text = "trigger body cannot execute ";
        fmt_debug(s, text);
        return fail(SqlError::unsupported(std::move(text)));
      }
    }
  }
  return {};
}

Result<void, SqlError> fire_row_triggers(const WriteContext& ctx, std::string_view table, TriggerTiming timing,
                                         const TriggerEvent& event, const std::optional<Row>& old_row,
                                         const std::optional<Row>& new_row, std::span<const ColumnDef> columns) {
  // Copies: a body may change what the Schema holds.
  std::vector<TriggerDef> firing;
  for (const TriggerDef& t : ctx.schema.triggers_of_table(table)) {
    if (applies(t, timing, TriggerGranularity::ForEachRow, event)) firing.push_back(t);
  }
  if (firing.empty()) return {};
  const std::vector<ColumnSpec> specs = column_specs(columns);
  for (const TriggerDef& t : firing) {
    TriggerRowImages images{specs, specs, old_row, new_row};
    if (t.when_sql && !DZ_TRY(eval_trigger_when(*t.when_sql, images, ctx.cancel))) continue;
    TriggerDepth depth;
    if (!depth.entered()) return fail(depth_error());
    TriggerRowsInstalled installed(std::move(images));
    DZ_CHECK(run_trigger_body(ctx, t.body_sql));
  }
  return {};
}

Result<void, SqlError> build_transition_tables(const WriteContext& ctx, std::string_view table,
                                               TriggerTiming timing, const TriggerEvent& event,
                                               std::span<const ColumnDef> columns, std::span<const Row> old_rows,
                                               std::span<const Row> new_rows) {
  std::vector<TriggerDef> firing;
  for (const TriggerDef& t : ctx.schema.triggers_of_table(table)) {
    if (applies(t, timing, TriggerGranularity::ForEachStatement, event)) firing.push_back(t);
  }
  if (firing.empty()) return {};
  const std::vector<ColumnSpec> specs = column_specs(columns);
  const std::string folded = str_to_ascii_lowercase(table);
  for (const TriggerDef& t : firing) {
    if (t.when_sql) {
      TriggerRowImages images{specs, specs, std::nullopt, std::nullopt};
      if (!DZ_TRY(eval_trigger_when(*t.when_sql, images, ctx.cancel))) continue;
    }
    TriggerDepth depth;
    if (!depth.entered()) return fail(depth_error());
    TransitionScope scope(ctx);
    if (t.referencing) {
      const uint64_t n = ++t_transition_sequence;
      const std::string stem = "__trans_" + folded + "_" + std::to_string(n);
      NameMap aliases;
      if (t.referencing->new_table_alias) {
        DZ_CHECK(scope.create(stem + "_new", columns, new_rows));
        aliases[str_to_ascii_lowercase(*t.referencing->new_table_alias)] = stem + "_new";
      }
      if (t.referencing->old_table_alias) {
        DZ_CHECK(scope.create(stem + "_old", columns, old_rows));
        aliases[str_to_ascii_lowercase(*t.referencing->old_table_alias)] = stem + "_old";
      }
      scope.push(std::move(aliases));
    }
    TriggerRowsInstalled installed(std::nullopt);
    DZ_CHECK(run_trigger_body(ctx, t.body_sql));
  }
  return {};
}

}  // namespace dz::sql
