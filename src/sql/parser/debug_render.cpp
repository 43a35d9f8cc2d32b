#include "sql/parser/debug_render.hpp"

#include <charconv>
#include <cmath>

#include "sql/parser/debug_escape.hpp"

namespace dz::sql {
namespace {

template <class F>
void append_float(std::string& out, F x) {
  if (std::isnan(x)) {
    out += "NaN";
    return;
  }
  if (std::isinf(x)) {
    out += x < 0 ? "-inf" : "inf";
    return;
  }
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(res.ptr - buf));
  if (s.front() == '-') {
    out += '-';
    s.remove_prefix(1);
  }
  size_t e = s.find('e');
  std::string digits;
  for (char c : s.substr(0, e))
    if (c != '.') digits += c;
  int exp = 0;
  std::from_chars(s.data() + e + 1 + (s[e + 1] == '+' ? 1 : 0), s.data() + s.size(), exp);
  F ax = std::fabs(x);
  if (x != 0 && (ax >= static_cast<F>(1e16) || ax < static_cast<F>(1e-4))) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += std::to_string(exp);
    return;
  }
  int point = exp + 1;  // digits before the decimal point
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (static_cast<size_t>(point) >= digits.size()) {
    out += digits;
    out.append(static_cast<size_t>(point) - digits.size(), '0');
    out += ".0";
  } else {
    out.append(digits, 0, static_cast<size_t>(point));
    out += '.';
    out.append(digits, static_cast<size_t>(point));
  }
}

// ---- the writer ----

// Written as is: variant names and pre-rendered parts.
struct Raw {
  std::string_view s;
};
void put(std::string& o, Raw r) { o += r.s; }

void put(std::string& o, const std::string& s) { append_debug_string(o, s); }
void put(std::string& o, bool b) { o += b ? "true" : "false"; }
void put(std::string& o, uint64_t n) { o += std::to_string(n); }
void put(std::string& o, int64_t n) { o += std::to_string(n); }
void put(std::string& o, int32_t n) { o += std::to_string(n); }
void put(std::string& o, uint8_t n) { o += std::to_string(n); }
void put(std::string& o, Collation c);
void put(std::string& o, const DataType& t) { o += t.debug(); }
void put(std::string& o, const Value& v);
void put(std::string& o, const Expr& e);
void put(std::string& o, BinaryOperator op) { o += binary_operator_name(op); }
void put(std::string& o, const OrderByItem& x);
void put(std::string& o, const WindowFrameBound& x);
void put(std::string& o, const WindowFrame& x);
void put(std::string& o, const WindowSpec& x);
void put(std::string& o, const SelectStmt& x);
void put(std::string& o, const SelectQuery& x);
void put(std::string& o, const SelectBody& x);
void put(std::string& o, const SelectColumn& x);
void put(std::string& o, const TableRef& x);
void put(std::string& o, const DerivedTable& x);
void put(std::string& o, const JsonTableColumn& x);
void put(std::string& o, const JsonTableSpec& x);
void put(std::string& o, const JoinClause& x);
void put(std::string& o, const CteDefinition& x);
void put(std::string& o, const InsertStmt& x);
void put(std::string& o, const UpdateStmt& x);
void put(std::string& o, const DeleteStmt& x);
void put(std::string& o, const InsertSource& x);
void put(std::string& o, const ConflictTarget& x);
void put(std::string& o, const OnConflictAction& x);
void put(std::string& o, const OnConflictClause& x);
void put(std::string& o, const ColumnSpec& x);
void put(std::string& o, const ForeignKeyDef& x);
void put(std::string& o, const UniqueIndexDef& x);
void put(std::string& o, const TableCheckConstraint& x);
void put(std::string& o, const TriggerEvent& x);
void put(std::string& o, const TransitionTables& x);
void put(std::string& o, const Statement& x);
void put(std::string& o, GeneratedKind x) { o += x == GeneratedKind::Stored ? "Stored" : "Virtual"; }
void put(std::string& o, ForeignKeyAction x) {
  static const char* const names[] = {"NoAction", "Restrict", "Cascade", "SetNull", "SetDefault"};
  o += names[static_cast<size_t>(x)];
}

void put(std::string& o, const QuantifiedOperand& x);
void put(std::string& o, const CreateTableStmt& x);
void put(std::string& o, const AlterTableOp& x);
void put(std::string& o, const AlterTableStmt& x);
void put(std::string& o, const DropTableStmt& x);
void put(std::string& o, const TruncateStmt& x);
void put(std::string& o, const InvertedIndexKind& x);
void put(std::string& o, const IndexKind& x);
void put(std::string& o, const CreateIndexStmt& x);
void put(std::string& o, const DropIndexStmt& x);
void put(std::string& o, const CreateViewStmt& x);
void put(std::string& o, const DropViewStmt& x);
void put(std::string& o, const CreateMatviewStmt& x);
void put(std::string& o, const RefreshMatviewStmt& x);
void put(std::string& o, const DropMatviewStmt& x);
void put(std::string& o, const CreateTriggerStmt& x);
void put(std::string& o, const DropTriggerStmt& x);
void put(std::string& o, const ReindexTarget& x);
void put(std::string& o, const TimeZoneSetting& x);

template <class T>
void put(std::string& o, const Box<T>& b);
template <class T>
void put(std::string& o, const std::optional<T>& v);
template <class T>
void put(std::string& o, const std::vector<T>& v);
template <class A, class B>
void put(std::string& o, const std::pair<A, B>& p);

template <class T>
void put(std::string& o, const Box<T>& b) {
  put(o, *b);
}
template <class T>
void put(std::string& o, const std::optional<T>& v) {
  if (!v) {
    o += "None";
    return;
  }
  o += "Some(";
  put(o, *v);
  o += ')';
}
template <class T>
void put(std::string& o, const std::vector<T>& v) {
  o += '[';
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) o += ", ";
    put(o, v[i]);
  }
  o += ']';
}
template <class A, class B>
void put(std::string& o, const std::pair<A, B>& p) {
  o += '(';
  put(o, p.first);
  o += ", ";
  put(o, p.second);
  o += ')';
}

// Record form: Name { field: value, ... }.
class Rec {
 public:
  Rec(std::string& o, std::string_view name) : o_(o) {
    o_ += name;
    o_ += " { ";
  }
  ~Rec() { o_ += " }"; }
  template <class T>
  Rec& f(std::string_view name, const T& v) {
    if (!first_) o_ += ", ";
    first_ = false;
    o_ += name;
    o_ += ": ";
    put(o_, v);
    return *this;
  }

 private:
  std::string& o_;
  bool first_ = true;
};

// Payload form: Name(value).
template <class T>
void wrap(std::string& o, std::string_view name, const T& v) {
  o += name;
  o += '(';
  put(o, v);
  o += ')';
}

void put(std::string& o, Collation c) {
  static const char* const names[] = {"Binary", "NoCase", "Rtrim", "IntervalLength"};
  auto i = static_cast<size_t>(c);
  o += i < 4 ? names[i] : "Unknown";
}

void put_bytes(std::string& o, std::span<const uint8_t> b) {
  o += '[';
  for (size_t i = 0; i < b.size(); ++i) {
    if (i) o += ", ";
    o += std::to_string(b[i]);
  }
  o += ']';
}

void put(std::string& o, const Value& v) {
  switch (v.kind()) {
    case ValueKind::Null: o += "Null"; return;
    case ValueKind::Integer: o += "Integer(" + std::to_string(v.as_integer()) + ")"; return;
    case ValueKind::Real:
      o += "Real(";
      append_float(o, v.as_real());
      o += ')';
      return;
    case ValueKind::Text: wrap(o, "Text", std::string(v.as_text())); return;
    case ValueKind::Blob: o += "Blob("; put_bytes(o, v.as_bytes()); o += ')'; return;
    case ValueKind::Boolean: o += v.as_bool() ? "Boolean(true)" : "Boolean(false)"; return;
    case ValueKind::Time: o += "Time(" + std::to_string(v.as_time()) + ")"; return;
    case ValueKind::Date: o += "Date(" + std::to_string(v.as_date()) + ")"; return;
    case ValueKind::Timestamp: o += "Timestamp(" + std::to_string(v.as_timestamp()) + ")"; return;
    case ValueKind::Interval: {
      const Interval& iv = v.as_interval();
      Rec(o, "Interval").f("months", iv.months).f("days", iv.days).f("micros", iv.micros);
      return;
    }
    case ValueKind::Json: wrap(o, "Json", std::string(v.as_text())); return;
    case ValueKind::Jsonb: o += "Jsonb("; put_bytes(o, v.as_bytes()); o += ')'; return;
    case ValueKind::TsVector: o += "TsVector("; put_bytes(o, v.as_bytes()); o += ')'; return;
    case ValueKind::TsQuery: o += "TsQuery("; put_bytes(o, v.as_bytes()); o += ')'; return;
    case ValueKind::Array: {
      o += "Array([";
      auto elems = v.as_array();
      for (size_t i = 0; i < elems.size(); ++i) {
        if (i) o += ", ";
        put(o, elems[i]);
      }
      o += "])";
      return;
    }
    case ValueKind::Vector: {
      o += "Vector([";
      auto elems = v.as_vector();
      for (size_t i = 0; i < elems.size(); ++i) {
        if (i) o += ", ";
        append_float(o, elems[i]);
      }
      o += "])";
      return;
    }
  }
}

void put(std::string& o, const QuantifiedOperand& q) {
  if (q.kind == QuantifiedOperand::Kind::Subquery) {
    wrap(o, "Subquery", **q.subquery);
  } else {
    wrap(o, "Array", **q.array);
  }
}

void put_expr_node(std::string& o, const Expr& e);

// A left-leaning chain of BinaryOp renders without recursing down its left
// side: the openings top-down, the leftmost operand, then each link's tail.
void put(std::string& o, const Expr& e) {
  if (!e.as<expr::BinaryOp>()) {
    put_expr_node(o, e);
    return;
  }
  std::vector<const expr::BinaryOp*> spine;
  const Expr* cur = &e;
  while (const auto* b = cur->as<expr::BinaryOp>()) {
    spine.push_back(b);
    o += "BinaryOp { left: ";
    cur = &*b->left;
  }
  put_expr_node(o, *cur);
  for (size_t i = spine.size(); i-- > 0;) {
    o += ", op: ";
    o += binary_operator_name(spine[i]->op);
    o += ", right: ";
    put(o, *spine[i]->right);
    o += " }";
  }
}

void put_expr_node(std::string& o, const Expr& e) {
  using namespace expr;
  std::visit(
      [&](const auto& n) {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, Literal>) {
          wrap(o, "Literal", n.value);
        } else if constexpr (std::is_same_v<T, BoundColumn>) {
          Rec(o, "BoundColumn").f("value", n.value).f("collation", n.collation);
        } else if constexpr (std::is_same_v<T, InputRef>) {
          Rec(o, "InputRef").f("index", n.index).f("collation", n.collation);
        } else if constexpr (std::is_same_v<T, Column>) {
          wrap(o, "Column", n.name);
        } else if constexpr (std::is_same_v<T, QualifiedColumn>) {
          Rec(o, "QualifiedColumn").f("table", n.table).f("column", n.column);
        } else if constexpr (std::is_same_v<T, BinaryOp>) {
          Rec(o, "BinaryOp").f("left", n.left).f("op", n.op).f("right", n.right);
        } else if constexpr (std::is_same_v<T, UnaryOp>) {
          Rec(o, "UnaryOp").f("op", Raw{n.op == UnaryOperator::Neg ? "Neg" : "Not"}).f("expr", n.expr);
        } else if constexpr (std::is_same_v<T, IsNull>) {
          wrap(o, "IsNull", n.expr);
        } else if constexpr (std::is_same_v<T, IsNotNull>) {
          wrap(o, "IsNotNull", n.expr);
        } else if constexpr (std::is_same_v<T, Function>) {
          Rec(o, "Function").f("name", n.name).f("args", n.args).f("distinct", n.distinct).f("filter", n.filter);
        } else if constexpr (std::is_same_v<T, CountStar>) {
          o += "CountStar";
        } else if constexpr (std::is_same_v<T, InSubquery>) {
          Rec(o, "InSubquery").f("expr", n.expr).f("subquery", n.subquery).f("negated", n.negated);
        } else if constexpr (std::is_same_v<T, InList>) {
          Rec(o, "InList").f("expr", n.expr).f("list", n.list).f("negated", n.negated);
        } else if constexpr (std::is_same_v<T, Exists>) {
          Rec(o, "Exists").f("subquery", n.subquery).f("negated", n.negated);
        } else if constexpr (std::is_same_v<T, ScalarSubquery>) {
          wrap(o, "ScalarSubquery", n.subquery);
        } else if constexpr (std::is_same_v<T, InSet>) {
          std::string values = "{";
          bool first = true;
          for (const Value& v : n.values) {
            if (!first) values += ", ";
            first = false;
            put(values, v);
          }
          values += '}';
          Rec r(o, "InSet");
          r.f("expr", n.expr);
          r.f("values", Raw{values});
          std::string families = "ConversionFamilies(" + std::to_string(n.families.bits) + ")";
          r.f("families", Raw{families});
          r.f("has_null", n.has_null).f("negated", n.negated).f("collation", n.collation);
        } else if constexpr (std::is_same_v<T, Between>) {
          Rec(o, "Between").f("expr", n.expr).f("low", n.low).f("high", n.high).f("negated", n.negated);
        } else if constexpr (std::is_same_v<T, IsDistinctFrom>) {
          Rec(o, "IsDistinctFrom").f("left", n.left).f("right", n.right).f("negated", n.negated);
        } else if constexpr (std::is_same_v<T, Like>) {
          Rec(o, "Like").f("expr", n.expr).f("pattern", n.pattern).f("escape", n.escape).f("negated", n.negated);
        } else if constexpr (std::is_same_v<T, Case>) {
          Rec(o, "Case").f("operand", n.operand).f("conditions", n.conditions).f("else_result", n.else_result);
        } else if constexpr (std::is_same_v<T, Coalesce>) {
          wrap(o, "Coalesce", n.args);
        } else if constexpr (std::is_same_v<T, Cast>) {
          Rec(o, "Cast").f("expr", n.expr).f("data_type", n.data_type);
        } else if constexpr (std::is_same_v<T, Parameter>) {
          wrap(o, "Parameter", n.index);
        } else if constexpr (std::is_same_v<T, WindowFunction>) {
          Rec(o, "WindowFunction").f("name", n.name).f("args", n.args).f("spec", n.spec);
        } else if constexpr (std::is_same_v<T, Collate>) {
          Rec(o, "Collate").f("expr", n.expr).f("collation", n.collation);
        } else if constexpr (std::is_same_v<T, TypedNullRecord>) {
          wrap(o, "TypedNullRecord", n.name);
        } else if constexpr (std::is_same_v<T, ArrayLiteral>) {
          wrap(o, "ArrayLiteral", n.elements);
        } else if constexpr (std::is_same_v<T, Quantified>) {
          Rec(o, "Quantified")
              .f("left", n.left)
              .f("op", n.op)
              .f("quantifier", Raw{n.quantifier == Quantifier::Any ? "Any" : "All"})
              .f("right", n.right);
        }
      },
      e.v);
}

// ---- query records ----

void put(std::string& o, const OrderByItem& x) {
  Rec(o, "OrderByItem")
      .f("expr", x.expr)
      .f("output_name", x.output_name)
      .f("output_ordinal", x.output_ordinal)
      .f("descending", x.descending)
      .f("nulls_first", x.nulls_first);
}

void put(std::string& o, const WindowFrameBound& x) {
  switch (x.kind) {
    case WindowFrameBound::Kind::UnboundedPreceding: o += "UnboundedPreceding"; return;
    case WindowFrameBound::Kind::Preceding: wrap(o, "Preceding", **x.offset); return;
    case WindowFrameBound::Kind::CurrentRow: o += "CurrentRow"; return;
    case WindowFrameBound::Kind::Following: wrap(o, "Following", **x.offset); return;
    case WindowFrameBound::Kind::UnboundedFollowing: o += "UnboundedFollowing"; return;
  }
}

void put(std::string& o, const WindowFrame& x) {
  static const char* const units[] = {"Rows", "Range", "Groups"};
  Rec(o, "WindowFrame").f("units", Raw{units[static_cast<size_t>(x.units)]}).f("start", x.start).f("end", x.end);
}

void put(std::string& o, const WindowSpec& x) {
  Rec(o, "WindowSpec").f("partition_by", x.partition_by).f("order_by", x.order_by).f("frame", x.frame);
}

void put(std::string& o, const SelectColumn& x) {
  switch (x.kind) {
    case SelectColumn::Kind::AllColumns: o += "AllColumns"; return;
    case SelectColumn::Kind::AllFromOld: o += "AllFromOld"; return;
    case SelectColumn::Kind::AllFromNew: o += "AllFromNew"; return;
    case SelectColumn::Kind::Expr: Rec(o, "Expr").f("expr", **x.expr).f("alias", x.alias); return;
  }
}

void put(std::string& o, const TableRef& x) {
  Rec(o, "TableRef").f("name", x.name).f("alias", x.alias).f("args", x.args);
}

void put(std::string& o, const DerivedTable& x) {
  Rec(o, "DerivedTable").f("query", x.query).f("lateral", x.lateral).f("alias", x.alias);
}

void put(std::string& o, const JsonTableColumn& x) {
  switch (x.kind) {
    case JsonTableColumn::Kind::Named:
      Rec(o, "Named").f("name", x.name).f("ty", x.ty).f("path", x.path).f("exists", x.exists);
      return;
    case JsonTableColumn::Kind::Ordinality: Rec(o, "Ordinality").f("name", x.name); return;
    case JsonTableColumn::Kind::Nested: Rec(o, "Nested").f("path", x.path).f("columns", x.columns); return;
  }
}

void put(std::string& o, const JsonTableSpec& x) {
  Rec(o, "JsonTableSpec").f("source", x.source).f("root_path", x.root_path).f("columns", x.columns);
}

void put(std::string& o, const JoinClause& x) {
  static const char* const types[] = {"Inner", "Cross", "Left", "Right", "FullOuter"};
  Rec(o, "JoinClause")
      .f("join_type", Raw{types[static_cast<size_t>(x.join_type)]})
      .f("table", x.table)
      .f("subquery", x.subquery)
      .f("on_clause", x.on_clause);
}

void put(std::string& o, const SelectStmt& x) {
  Rec(o, "SelectStmt")
      .f("columns", x.columns)
      .f("from", x.from)
      .f("from_alias", x.from_alias)
      .f("from_subquery", x.from_subquery)
      .f("from_args", x.from_args)
      .f("from_json_table", x.from_json_table)
      .f("joins", x.joins)
      .f("distinct", x.distinct)
      .f("where_clause", x.where_clause)
      .f("order_by", x.order_by)
      .f("limit", x.limit)
      .f("offset", x.offset)
      .f("group_by", x.group_by)
      .f("having", x.having);
}

void put_body_node(std::string& o, const SelectBody& x);

// A chain of set operations renders without recursing down its left side.
void put(std::string& o, const SelectBody& x) {
  std::vector<const CompoundSelect*> spine;
  const SelectBody* cur = &x;
  while (const auto* c = std::get_if<Box<CompoundSelect>>(&cur->v)) {
    const CompoundSelect& cs = **c;
    static const char* const ops[] = {"Union", "Intersect", "Except"};
    spine.push_back(&cs);
    o += "Compound(CompoundSelect { op: ";
    o += ops[static_cast<size_t>(cs.op)];
    o += ", all: ";
    put(o, cs.all);
    o += ", left: ";
    cur = &*cs.left;
  }
  put_body_node(o, *cur);
  for (size_t i = spine.size(); i-- > 0;) {
    const CompoundSelect& cs = *spine[i];
    o += ", right: ";
    put(o, cs.right);
    o += ", order_by: ";
    put(o, cs.order_by);
    o += ", limit: ";
    put(o, cs.limit);
    o += ", offset: ";
    put(o, cs.offset);
    o += " })";
  }
}

void put_body_node(std::string& o, const SelectBody& x) {
  std::visit(
      [&](const auto& b) {
        using T = std::decay_t<decltype(*b)>;
        if constexpr (std::is_same_v<T, SelectStmt>) {
          wrap(o, "Select", *b);
        } else if constexpr (std::is_same_v<T, CompoundSelect>) {
          put(o, x);  // chains are rendered by put(SelectBody)
        } else if constexpr (std::is_same_v<T, InsertStmt>) {
          wrap(o, "Insert", *b);
        } else if constexpr (std::is_same_v<T, UpdateStmt>) {
          wrap(o, "Update", *b);
        } else {
          wrap(o, "Delete", *b);
        }
      },
      x.v);
}

void put(std::string& o, const CteDefinition& x) {
  Rec(o, "CteDefinition").f("name", x.name).f("column_aliases", x.column_aliases).f("body", x.body);
}

void put(std::string& o, const SelectQuery& x) {
  Rec(o, "SelectQuery").f("ctes", x.ctes).f("recursive", x.recursive).f("body", x.body);
}

// ---- DML records ----

void put(std::string& o, const InsertSource& x) {
  if (x.kind == InsertSource::Kind::Values) {
    wrap(o, "Values", x.rows);
  } else {
    wrap(o, "Select", **x.select);
  }
}

void put(std::string& o, const ConflictTarget& x) {
  if (x.kind == ConflictTarget::Kind::Columns) {
    wrap(o, "Columns", x.columns);
  } else {
    wrap(o, "Constraint", x.constraint);
  }
}

void put(std::string& o, const OnConflictAction& x) {
  if (x.kind == OnConflictAction::Kind::DoNothing) {
    o += "DoNothing";
  } else {
    Rec(o, "DoUpdate").f("assignments", x.assignments).f("where_clause", x.where_clause);
  }
}

void put(std::string& o, const OnConflictClause& x) {
  Rec(o, "OnConflictClause").f("target", x.target).f("action", x.action);
}

void put(std::string& o, const InsertStmt& x) {
  Rec(o, "InsertStmt")
      .f("table", x.table)
      .f("columns", x.columns)
      .f("source", x.source)
      .f("on_conflict", x.on_conflict)
      .f("returning", x.returning);
}

void put(std::string& o, const UpdateStmt& x) {
  Rec(o, "UpdateStmt")
      .f("table", x.table)
      .f("assignments", x.assignments)
      .f("where_clause", x.where_clause)
      .f("returning", x.returning);
}

void put(std::string& o, const DeleteStmt& x) {
  Rec(o, "DeleteStmt").f("table", x.table).f("where_clause", x.where_clause).f("returning", x.returning);
}

// ---- DDL records ----

void put(std::string& o, const ColumnSpec& x) {
  Rec(o, "ColumnSpec")
      .f("name", x.name)
      .f("data_type", x.data_type)
      .f("nullable", x.nullable)
      .f("is_primary_key", x.is_primary_key)
      .f("default_expr", x.default_expr)
      .f("default_sql", x.default_sql)
      .f("check_expr", x.check_expr)
      .f("check_sql", x.check_sql)
      .f("check_name", x.check_name)
      .f("generated_expr", x.generated_expr)
      .f("generated_sql", x.generated_sql)
      .f("generated_kind", x.generated_kind)
      .f("collation", x.collation);
}

void put(std::string& o, const ForeignKeyDef& x) {
  Rec(o, "ForeignKeyDef")
      .f("name", x.name)
      .f("columns", x.columns)
      .f("foreign_table", x.foreign_table)
      .f("referred_columns", x.referred_columns)
      .f("on_delete", x.on_delete)
      .f("on_update", x.on_update)
      .f("deferrable", x.deferrable)
      .f("initially_deferred", x.initially_deferred);
}

void put(std::string& o, const UniqueIndexDef& x) {
  Rec(o, "UniqueIndexDef").f("name", x.name).f("columns", x.columns);
}

void put(std::string& o, const TableCheckConstraint& x) {
  Rec(o, "TableCheckConstraint").f("name", x.name).f("expr", x.expr).f("sql", x.sql);
}

void put(std::string& o, const CreateTableStmt& x) {
  Rec(o, "CreateTableStmt")
      .f("name", x.name)
      .f("columns", x.columns)
      .f("primary_key", x.primary_key)
      .f("if_not_exists", x.if_not_exists)
      .f("check_constraints", x.check_constraints)
      .f("foreign_keys", x.foreign_keys)
      .f("unique_indices", x.unique_indices)
      .f("strict", x.strict)
      .f("temporary", x.temporary);
}

void put(std::string& o, const AlterTableOp& x) {
  std::visit(
      [&](const auto& op) {
        using T = std::decay_t<decltype(op)>;
        if constexpr (std::is_same_v<T, alter::AddColumn>) {
          Rec(o, "AddColumn").f("column", op.column).f("foreign_key", op.foreign_key).f("if_not_exists", op.if_not_exists);
        } else if constexpr (std::is_same_v<T, alter::DropColumn>) {
          Rec(o, "DropColumn").f("name", op.name).f("if_exists", op.if_exists);
        } else if constexpr (std::is_same_v<T, alter::RenameColumn>) {
          Rec(o, "RenameColumn").f("old_name", op.old_name).f("new_name", op.new_name);
        } else if constexpr (std::is_same_v<T, alter::RenameTable>) {
          Rec(o, "RenameTable").f("new_name", op.new_name);
        } else if constexpr (std::is_same_v<T, alter::DisableTrigger>) {
          Rec(o, "DisableTrigger").f("name", op.name);
        } else if constexpr (std::is_same_v<T, alter::EnableTrigger>) {
          Rec(o, "EnableTrigger").f("name", op.name);
        } else if constexpr (std::is_same_v<T, alter::DisableAllTriggers>) {
          o += "DisableAllTriggers";
        } else {
          o += "EnableAllTriggers";
        }
      },
      x);
}

void put(std::string& o, const AlterTableStmt& x) { Rec(o, "AlterTableStmt").f("table", x.table).f("op", x.op); }
void put(std::string& o, const DropTableStmt& x) {
  Rec(o, "DropTableStmt").f("name", x.name).f("if_exists", x.if_exists);
}
void put(std::string& o, const TruncateStmt& x) { Rec(o, "TruncateStmt").f("tables", x.tables); }

void put(std::string& o, const InvertedIndexKind& x) {
  switch (x.kind) {
    case InvertedIndexKind::Kind::Gin:
      o += x.opclass == GinOpclass::JsonbOps ? "Gin(JsonbOps)" : "Gin(JsonbPathOps)";
      return;
    case InvertedIndexKind::Kind::Fts: Rec(o, "Fts").f("config_id", x.config_id); return;
    case InvertedIndexKind::Kind::Ann: {
      static const char* const metrics[] = {"L2", "Inner", "Cosine"};
      Rec(o, "Ann").f("metric", Raw{metrics[static_cast<size_t>(x.metric)]});
      return;
    }
  }
}

void put(std::string& o, const IndexKind& x) {
  if (x.kind == IndexKind::Kind::BTree) {
    o += "BTree";
  } else {
    wrap(o, "Inverted", x.inverted);
  }
}

void put(std::string& o, const CreateIndexStmt& x) {
  Rec(o, "CreateIndexStmt")
      .f("index_name", x.index_name)
      .f("table_name", x.table_name)
      .f("columns", x.columns)
      .f("key_exprs", x.key_exprs)
      .f("unique", x.unique)
      .f("if_not_exists", x.if_not_exists)
      .f("predicate_sql", x.predicate_sql)
      .f("predicate_expr", x.predicate_expr)
      .f("collations", x.collations)
      .f("kind", x.kind)
      .f("ann_filter_cols", x.ann_filter_cols)
      .f("concurrently", x.concurrently);
}

void put(std::string& o, const DropIndexStmt& x) {
  Rec(o, "DropIndexStmt").f("index_name", x.index_name).f("if_exists", x.if_exists);
}
void put(std::string& o, const CreateViewStmt& x) {
  Rec(o, "CreateViewStmt")
      .f("name", x.name)
      .f("sql", x.sql)
      .f("column_aliases", x.column_aliases)
      .f("or_replace", x.or_replace)
      .f("if_not_exists", x.if_not_exists);
}
void put(std::string& o, const DropViewStmt& x) {
  Rec(o, "DropViewStmt").f("name", x.name).f("if_exists", x.if_exists);
}
void put(std::string& o, const CreateMatviewStmt& x) {
  Rec(o, "CreateMatviewStmt")
      .f("name", x.name)
      .f("select_sql", x.select_sql)
      .f("select_parsed", x.select_parsed)
      .f("with_data", x.with_data)
      .f("if_not_exists", x.if_not_exists);
}
void put(std::string& o, const RefreshMatviewStmt& x) {
  Rec(o, "RefreshMatviewStmt").f("name", x.name).f("concurrently", x.concurrently);
}
void put(std::string& o, const DropMatviewStmt& x) {
  Rec(o, "DropMatviewStmt").f("name", x.name).f("if_exists", x.if_exists).f("cascade", x.cascade);
}

void put(std::string& o, const TriggerEvent& x) {
  switch (x.kind) {
    case TriggerEvent::Kind::Insert: o += "Insert"; return;
    case TriggerEvent::Kind::Update: wrap(o, "Update", x.columns); return;
    case TriggerEvent::Kind::Delete: o += "Delete"; return;
  }
}

void put(std::string& o, const TransitionTables& x) {
  Rec(o, "TransitionTables").f("new_table_alias", x.new_table_alias).f("old_table_alias", x.old_table_alias);
}

void put(std::string& o, const CreateTriggerStmt& x) {
  static const char* const timings[] = {"Before", "After", "InsteadOf"};
  Rec(o, "CreateTriggerStmt")
      .f("name", x.name)
      .f("timing", Raw{timings[static_cast<size_t>(x.timing)]})
      .f("events", x.events)
      .f("target", x.target)
      .f("granularity", Raw{x.granularity == TriggerGranularity::ForEachRow ? "ForEachRow" : "ForEachStatement"})
      .f("referencing", x.referencing)
      .f("when_sql", x.when_sql)
      .f("when_expr", x.when_expr)
      .f("body_sql", x.body_sql)
      .f("body", x.body)
      .f("if_not_exists", x.if_not_exists);
}

void put(std::string& o, const DropTriggerStmt& x) {
  Rec(o, "DropTriggerStmt").f("name", x.name).f("table", x.table).f("if_exists", x.if_exists);
}

void put(std::string& o, const ReindexTarget& x) {
  switch (x.kind) {
    case ReindexTarget::Kind::All: o += "All"; return;
    case ReindexTarget::Kind::Table: wrap(o, "Table", x.name); return;
    case ReindexTarget::Kind::Index: wrap(o, "Index", x.name); return;
    case ReindexTarget::Kind::TableOrIndex: wrap(o, "TableOrIndex", x.name); return;
  }
}

void put(std::string& o, const TimeZoneSetting& x) {
  switch (x.kind) {
    case TimeZoneSetting::Kind::Default: o += "Default"; return;
    case TimeZoneSetting::Kind::Local: o += "Local"; return;
    case TimeZoneSetting::Kind::Named: wrap(o, "Named", x.name); return;
    case TimeZoneSetting::Kind::OffsetSeconds: wrap(o, "OffsetSeconds", x.seconds); return;
  }
}

void put(std::string& o, const Statement& x) {
  static const char* const names[] = {
      "CreateTable", "DropTable", "CreateIndex", "DropIndex", "CreateView", "DropView", "CreateMaterializedView",
      "RefreshMaterializedView", "DropMaterializedView", "Reindex", "CreateTrigger", "DropTrigger", "AlterTable",
      "Insert", "Select", "Update", "Delete", "Truncate"};
  std::visit(
      [&](const auto& p) {
        using T = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<T, stmt::Begin>) {
          static const char* const modes[] = {"Default", "ReadWrite", "ReadOnly"};
          Rec(o, "Begin").f("access_mode", Raw{modes[static_cast<size_t>(p.access_mode)]});
        } else if constexpr (std::is_same_v<T, stmt::Commit>) {
          o += "Commit";
        } else if constexpr (std::is_same_v<T, stmt::Rollback>) {
          o += "Rollback";
        } else if constexpr (std::is_same_v<T, stmt::Savepoint>) {
          wrap(o, "Savepoint", p.name);
        } else if constexpr (std::is_same_v<T, stmt::ReleaseSavepoint>) {
          wrap(o, "ReleaseSavepoint", p.name);
        } else if constexpr (std::is_same_v<T, stmt::RollbackTo>) {
          wrap(o, "RollbackTo", p.name);
        } else if constexpr (std::is_same_v<T, stmt::SetTimezone>) {
          Rec(o, "SetTimezone").f("zone", p.zone).f("local", p.local);
        } else if constexpr (std::is_same_v<T, stmt::Explain>) {
          Rec(o, "Explain").f("inner", p.inner).f("analyze", p.analyze);
        } else {
          wrap(o, names[x.v.index()], p);
        }
      },
      x.v);
}

}  // namespace

void fmt_debug(const Statement& s, std::string& out) { put(out, s); }
void fmt_debug(const Expr& e, std::string& out) { put(out, e); }
void fmt_debug(const Value& v, std::string& out) { put(out, v); }
void fmt_debug(const SelectQuery& q, std::string& out) { put(out, q); }
void fmt_debug(const SelectStmt& s, std::string& out) { put(out, s); }
void fmt_debug(const InsertStmt& s, std::string& out) { put(out, s); }
void fmt_debug(const UpdateStmt& s, std::string& out) { put(out, s); }
void fmt_debug(const DeleteStmt& s, std::string& out) { put(out, s); }
void fmt_debug(const WindowFrame& f, std::string& out) { put(out, f); }
void fmt_debug(const DataType& t, std::string& out) { out += t.debug(); }

void append_debug_f64(std::string& out, double x) { append_float(out, x); }
void append_debug_f32(std::string& out, float x) { append_float(out, x); }

std::string_view binary_operator_name(BinaryOperator op) {
  static const char* const names[] = {
      "Add", "Sub", "Mul", "Div", "Mod", "Eq", "NotEq", "Lt", "Gt", "LtEq", "GtEq", "And", "Or", "Concat", "JsonGet",
      "JsonGetText", "JsonPath", "JsonPathText", "JsonContains", "JsonContainedBy", "JsonHasKey", "JsonHasAnyKey",
      "JsonHasAllKeys", "JsonDeletePath", "JsonPathExists", "JsonPathMatch", "JsonPathExistsTz", "JsonPathMatchTz",
      "VectorL2", "VectorInner", "VectorCosine"};
  auto i = static_cast<size_t>(op);
  return i < std::size(names) ? names[i] : "Unknown";
}

}  // namespace dz::sql
