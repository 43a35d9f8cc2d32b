#include "test_support.hpp"

#include <cctype>
#include <stdexcept>

#include "sql/schema/column_layout.hpp"
#include "sql/schema/stored_expr.hpp"

namespace dz::sql::testing {

namespace {

class MiniParser {
 public:
  explicit MiniParser(std::string_view s) : s_(s) {}

  bool parse(Expr& out) {
    if (!sum(out)) return false;
    skip();
    return i_ == s_.size();
  }

 private:
  void skip() {
    while (i_ < s_.size() && s_[i_] == ' ') ++i_;
  }
  bool eat(char c) {
    skip();
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  bool sum(Expr& out) {
    if (!product(out)) return false;
    while (eat('+')) {
      Expr rhs;
      if (!product(rhs)) return false;
      out = expr::BinaryOp{Box<Expr>(std::move(out)), BinaryOperator::Add, Box<Expr>(std::move(rhs))};
    }
    return true;
  }
  bool product(Expr& out) {
    if (!atom(out)) return false;
    while (eat('*')) {
      Expr rhs;
      if (!atom(rhs)) return false;
      out = expr::BinaryOp{Box<Expr>(std::move(out)), BinaryOperator::Mul, Box<Expr>(std::move(rhs))};
    }
    return true;
  }
  bool atom(Expr& out) {
    skip();
    if (eat('(')) return sum(out) && eat(')');
    if (i_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[i_]))) {
      int64_t v = 0;
      while (i_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[i_]))) v = v * 10 + (s_[i_++] - '0');
      out = expr::Literal{Value::integer(v)};
      return true;
    }
    if (i_ < s_.size() && s_[i_] == '\'') {
      size_t end = s_.find('\'', i_ + 1);
      if (end == std::string_view::npos) return false;
      out = expr::Literal{Value::text(s_.substr(i_ + 1, end - i_ - 1))};
      i_ = end + 1;
      return true;
    }
    size_t start = i_;
    while (i_ < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[i_])) || s_[i_] == '_' || s_[i_] == '.')) ++i_;
    if (start == i_) return false;
    std::string name(s_.substr(start, i_ - start));
    if (eat('(')) {
      expr::Function f;
      f.name = name;
      if (!eat(')')) {
        do {
          Expr arg;
          if (!sum(arg)) return false;
          f.args.push_back(std::move(arg));
        } while (eat(','));
        if (!eat(')')) return false;
      }
      out = std::move(f);
      return true;
    }
    out = expr::Column{std::move(name)};
    return true;
  }

  std::string_view s_;
  size_t i_ = 0;
};

Result<Expr, SqlError> test_parser(std::string_view sql) {
  Expr e;
  if (!sql.empty() && sql[0] != '!' && MiniParser(sql).parse(e)) return e;
  return fail(SqlError::parse("sql parser error: cannot read " + std::string(sql)));
}

}  // namespace

void install_test_parser() { install_stored_expression_parser(&test_parser); }

Expr parse_test_expr(std::string_view sql) {
  auto r = test_parser(sql);
  if (!r) throw std::runtime_error("test expression does not parse: " + std::string(sql));
  return std::move(*r);
}

ColumnDef column(std::string name, DataType type, bool nullable) {
  ColumnDef c;
  c.name = std::move(name);
  c.data_type = type;
  c.nullable = nullable;
  return c;
}

ColumnDef with_default(ColumnDef c, std::string sql) {
  c.default_expr = Box<Expr>(parse_test_expr(sql));
  c.default_sql = std::move(sql);
  return c;
}

ColumnDef generated(ColumnDef c, std::string sql, GeneratedKind kind) {
  c.generated_expr = Box<Expr>(parse_test_expr(sql));
  c.generated_sql = std::move(sql);
  c.generated_kind = kind;
  return c;
}

ColumnDef collated(ColumnDef c, Collation collation) {
  c.collation = collation;
  return c;
}

IndexDef plain_index(std::string name, std::vector<uint16_t> positions, bool unique,
                     std::vector<Collation> collations) {
  IndexDef idx;
  idx.name = std::move(name);
  idx.unique = unique;
  for (size_t i = 0; i < positions.size(); ++i) {
    idx.keys.emplace_back(ColumnKey{positions[i], i < collations.size() ? collations[i] : Collation::Binary});
  }
  return idx;
}

TableSchema make_table(std::string name, std::vector<ColumnDef> columns, std::vector<uint16_t> pk,
                       std::vector<IndexDef> indexes, std::vector<uint16_t> dropped) {
  TableSchema t;
  t.name = std::move(name);
  for (size_t i = 0; i < columns.size(); ++i) columns[i].position = static_cast<uint16_t>(i);
  t.columns = std::move(columns);
  t.primary_key = std::move(pk);
  t.indexes = std::move(indexes);
  t.dropped_positions = std::move(dropped);
  auto built = build_column_layout(std::move(t));
  if (!built) throw std::runtime_error(built.error().display());
  return std::move(*built);
}

}  // namespace dz::sql::testing
