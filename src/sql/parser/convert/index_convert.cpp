// CREATE INDEX: keys, collations, the partial-index predicate, the method and
// the WITH options of the GIN, FTS and ANN methods.
#include <string>

#include "sql/parser/convert/convert_internal.hpp"
#include "sql/parser/convert/services.hpp"
#include "sql/parser/convert/text_scan.hpp"

namespace dz::sql::conv {
namespace {

struct WithOption {
  std::string key;    // lower-cased
  const Node* value;  // the value side as parsed
};

// The key and value sides of one `key = value` item.
R<WithOption> split_option(const Node* item, const std::string& method) {
  if (item->kind != NodeKind::Binary || item->text != "=")
    return fail(SqlError::unsupported(method + " WITH option must be `key = value`, got: " + sql_text(item)));
  const Node* key = item->kid(0);
  if (key->kind != NodeKind::Ident) return fail(SqlError::unsupported(method + " WITH option key: " + sql_text(key)));
  return WithOption{lower_ascii(key->text), item->kid(1)};
}

// An identifier's text or a plain string's content.
std::optional<std::string> option_value(const Node* v) {
  if (v->kind == NodeKind::Ident) return v->text;
  if (v->kind == NodeKind::String && v->str_kind() == parser::StrKind::Plain) return v->text;
  return std::nullopt;
}

R<GinOpclass> parse_gin_index_options(const Node* with) {
  std::optional<std::string> ops;
  if (with) {
    for (const Node* item : with->kids) {
      WithOption o = DZ_TRY(split_option(item, "GIN"));
      if (o.key != "ops")
        return fail(SqlError::unsupported("GIN WITH option: unknown key '" + o.key + "' (only 'ops' supported)"));
      auto v = option_value(o.value);
      if (!v) return fail(SqlError::parse("GIN ops value must be a string literal, got: " + sql_text(o.value)));
      ops = std::move(v);
    }
  }
  if (!ops) return GinOpclass::JsonbOps;
  std::string lower = lower_ascii(*ops);
  if (lower == "jsonb_ops") return GinOpclass::JsonbOps;
  if (lower == "jsonb_path_ops") return GinOpclass::JsonbPathOps;
  return fail(SqlError::unsupported("GIN opclass '" + lower + "'; supported: jsonb_ops, jsonb_path_ops"));
}

R<uint8_t> parse_fts_index_options(const Node* with) {
  std::string config = "english";
  if (with) {
    for (const Node* item : with->kids) {
      WithOption o = DZ_TRY(split_option(item, "FTS"));
      if (o.key != "config")
        return fail(SqlError::unsupported("FTS WITH option: unknown key '" + o.key + "' (only 'config' supported)"));
      auto v = option_value(o.value);
      if (!v) return fail(SqlError::parse("FTS config value must be a string literal, got: " + sql_text(o.value)));
      config = std::move(*v);
    }
  }
  return convert_services().ts_config_parse(config);
}

R<AnnMetric> parse_ann_index_options(const Node* with, std::vector<std::string>& filters) {
  std::optional<std::string> metric;
  if (with) {
    for (const Node* item : with->kids) {
      WithOption o = DZ_TRY(split_option(item, "ANN"));
      auto v = option_value(o.value);
      if (!v)
        return fail(SqlError::parse("ANN '" + o.key + "' value must be a string literal, got: " + sql_text(o.value)));
      if (o.key == "metric") {
        metric = std::move(v);
      } else if (o.key == "filters") {
        filters.clear();
        std::string_view rest = *v;
        while (true) {
          size_t comma = rest.find(',');
          std::string_view piece = trim_unicode_whitespace(rest.substr(0, comma));
          if (!piece.empty()) filters.push_back(lower_ascii(piece));
          if (comma == std::string_view::npos) break;
          rest.remove_prefix(comma + 1);
        }
      } else {
        return fail(
            SqlError::unsupported("ANN WITH option: unknown key '" + o.key + "' (supported: metric, filters)"));
      }
    }
  }
  if (!metric) return AnnMetric::L2;
  std::string lower = lower_ascii(*metric);
  if (lower == "l2") return AnnMetric::L2;
  if (lower == "ip" || lower == "inner" || lower == "inner_product") return AnnMetric::Inner;
  if (lower == "cosine") return AnnMetric::Cosine;
  return fail(SqlError::unsupported("ANN metric '" + lower + "'; supported: l2, inner, cosine"));
}

const Node* strip_parens(const Node* n) {
  while (n->kind == NodeKind::Nested) n = n->kid(0);
  return n;
}

R<void> add_expression_key(Conv& c, CreateIndexStmt& s, const Node* e, std::optional<Collation> collation) {
  std::string text = sql_text(e);
  Expr converted = DZ_TRY(convert_expr(c, e));
  DZ_CHECK(check_deterministic_expr(converted, "index expression"));
  // A subquery, aggregate, window function or parameter in a key would give
  // entries that no longer match their rows.
  std::string finding = find_forbidden_construct(converted, true);
  if (!finding.empty()) return fail(SqlError::unsupported("index expression cannot contain " + finding));
  s.columns.push_back(text);
  s.key_exprs.emplace_back(std::make_pair(std::move(converted), std::move(text)));
  s.collations.push_back(collation);
  return {};
}

}  // namespace

R<Statement> convert_create_index(Conv& c, const Node* n) {
  if (n->has(flag::kNullsNotDistinct)) return fail(SqlError::unsupported("UNIQUE NULLS NOT DISTINCT"));
  if (!n->kid(0)) return fail(SqlError::parse("index name required"));
  CreateIndexStmt s;
  s.index_name = object_name(n->kid(0));
  s.table_name = object_name(n->kid(1));
  s.unique = n->has(flag::kUnique);
  s.if_not_exists = n->has(flag::kIfNotExists);
  s.concurrently = n->has(flag::kConcurrently);
  for (const Node* key : n->kid(3)->kids) {
    const Node* e = strip_parens(key->kid(0));
    if (e->kind == NodeKind::Ident) {
      s.columns.push_back(e->text);
      s.key_exprs.emplace_back(std::nullopt);
      s.collations.emplace_back(std::nullopt);
    } else if (e->kind == NodeKind::Collate) {
      Collation coll = DZ_TRY(convert_collation_name(e->kid(1)));
      const Node* operand = e->kid(0);
      if (operand->kind == NodeKind::Ident) {
        s.columns.push_back(operand->text);
        s.key_exprs.emplace_back(std::nullopt);
        s.collations.emplace_back(coll);
      } else {
        if (coll != Collation::Binary)
          return fail(SqlError::unsupported("expression index keys require BINARY collation"));
        DZ_CHECK(add_expression_key(c, s, operand, Collation::Binary));
      }
    } else {
      DZ_CHECK(add_expression_key(c, s, e, std::nullopt));
    }
  }
  if (s.columns.empty()) return fail(SqlError::parse("index must have at least one column"));
  if (const Node* where = n->kid(6)) {
    Expr pred = DZ_TRY(convert_expr(c, where));
    std::string finding = find_forbidden_construct(pred);
    if (finding.empty()) {
      Nondeterminism nd = find_nondeterministic_call(pred);
      if (nd.kind == Nondeterminism::Kind::VolatileCall) finding = "non-deterministic functions";
      if (nd.kind == Nondeterminism::Kind::TimeZoneJsonPath)
        finding = "session-time-zone-dependent JSON path evaluation";
    }
    if (!finding.empty()) return fail(SqlError::unsupported("partial index predicate cannot contain " + finding));
    s.predicate_sql = sql_text(where);
    s.predicate_expr = Box<Expr>(std::move(pred));
  }
  const Node* with = n->kid(5);
  if (const Node* method = n->kid(2)) {
    std::string upper = upper_ascii(method->text);
    if (upper == "BTREE") {
      s.kind.kind = IndexKind::Kind::BTree;
    } else if (upper == "GIN") {
      s.kind.kind = IndexKind::Kind::Inverted;
      s.kind.inverted.kind = InvertedIndexKind::Kind::Gin;
      s.kind.inverted.opclass = DZ_TRY(parse_gin_index_options(with));
    } else if (upper == "FTS") {
      s.kind.kind = IndexKind::Kind::Inverted;
      s.kind.inverted.kind = InvertedIndexKind::Kind::Fts;
      s.kind.inverted.config_id = DZ_TRY(parse_fts_index_options(with));
    } else if (upper == "ANN") {
      s.kind.kind = IndexKind::Kind::Inverted;
      s.kind.inverted.kind = InvertedIndexKind::Kind::Ann;
      s.kind.inverted.metric = DZ_TRY(parse_ann_index_options(with, s.ann_filter_cols));
    } else {
      bool known = upper == "HASH" || upper == "GIST" || upper == "SPGIST" || upper == "BRIN" || upper == "BLOOM";
      return fail(SqlError::unsupported("index method " + (known ? upper : method->text) +
                                        "; supported: BTREE, GIN, FTS, ANN"));
    }
  }
  return Statement{std::move(s)};
}

}  // namespace dz::sql::conv
