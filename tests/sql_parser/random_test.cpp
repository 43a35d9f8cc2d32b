// Seeded random trees over every expression form and operator and over
// queries: the tree gets the parentheses the binding oracle asks for, is
// printed, parsed again, and must come back equal, with the grouping the
// oracle intended.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/chacha.hpp"
#include "grouping.hpp"

namespace dz::sql::parser {
namespace {

class Gen {
 public:
  Gen(uint64_t seed, Arena& arena) : state_(seed), a_(arena) {}

  uint64_t next() {
    uint64_t r = splitmix64(state_);
    state_ += 0x9E3779B97F4A7C15ull;
    return r;
  }
  size_t below(size_t n) { return static_cast<size_t>(next() % n); }
  bool coin() { return next() & 1; }
  template <size_t N>
  const char* pick(const char* const (&list)[N]) {
    return list[below(N)];
  }

  Node* make(NodeKind k, std::string text = {}, uint32_t flags = 0, std::vector<Node*> kids = {}) {
    Node* n = a_.make(k, std::move(text), flags);
    n->kids = std::move(kids);
    return n;
  }
  Node* ident() {
    static const char* const names[] = {"a", "b", "c", "t", "x", "col_1", "y$z", "données"};
    if (below(8) == 0) return make(NodeKind::Ident, pick(names) + std::string(coin() ? " Q\"uoted" : "Upper"),
                                   flag::kQuoted);
    return make(NodeKind::Ident, pick(names));
  }
  Node* name() { return make(NodeKind::Name, {}, 0, {ident()}); }

  Node* leaf() {
    switch (below(10)) {
      case 0: {
        static const char* const nums[] = {"0", "1", "42", "1.50", ".5e-3", "9223372036854775808", "1e10", "3."};
        return make(NodeKind::Number, pick(nums));
      }
      case 1: {
        static const char* const strs[] = {"", "it's", "a\\", "x;y", "--", "/*"};
        uint32_t kind = below(3) == 0 ? static_cast<uint32_t>(StrKind::Escape) : 0;
        const char* s = pick(strs);
        if (kind && std::string_view(s) == "it's") s = "a''b";  // raw escape-string text keeps doubled quotes
        return make(NodeKind::String, s, kind << kStrKindShift);
      }
      case 2: {
        bool tagged = coin();
        Node* n = make(NodeKind::String, tagged ? " a $$ b " : " a;b ", static_cast<uint32_t>(StrKind::Dollar) << kStrKindShift);
        n->kids = {make(NodeKind::Ident, tagged ? "q" : "")};
        return n;
      }
      case 3: {
        static const char* const ph[] = {"$1", "$02", "?", "$x", "$"};
        return make(NodeKind::Placeholder, pick(ph));
      }
      case 4: return coin() ? make(NodeKind::Bool, coin() ? "TRUE" : "FALSE") : make(NodeKind::Null);
      case 5: return make(NodeKind::CompoundIdent, {}, 0, {ident(), ident()});
      default: return ident();
    }
  }

  Node* type() {
    static const char* const plain[] = {"INT", "TEXT", "jsonb", "DATE", "MyType", "vector"};
    Node* t = make(NodeKind::DataType, {}, 0, {make(NodeKind::Name, {}, 0, {make(NodeKind::Ident, pick(plain))})});
    if (below(4) == 0) {
      t->flags |= flag::kParens;
      t->kids.push_back(make(NodeKind::Number, coin() ? "3" : "-1"));
    }
    if (below(6) == 0) t->flags |= 1u << flag::kArrayShift;
    return t;
  }

  Node* order_list(int depth) {
    Node* l = make(NodeKind::List);
    for (size_t i = 0, n = 1 + below(2); i < n; ++i) {
      static const uint32_t fl[] = {0, flag::kAsc, flag::kDesc, flag::kDesc | flag::kNullsFirst, flag::kNullsLast};
      l->kids.push_back(make(NodeKind::OrderByItem, {}, fl[below(5)], {expr(depth)}));
    }
    return l;
  }

  Node* function(int depth) {
    static const char* const names[] = {"f", "count", "sum", "lag", "coalesce"};
    Node* args = make(NodeKind::FuncArgs, {}, 0, {make(NodeKind::List), nullptr, nullptr});
    if (below(6) == 0) {
      args->kids[0]->kids.push_back(make(NodeKind::Wildcard));
    } else {
      for (size_t i = 0, n = below(3); i < n; ++i) args->kids[0]->kids.push_back(expr(depth));
      if (!args->kids[0]->kids.empty() && below(4) == 0) args->flags |= flag::kDistinct;
      if (!args->kids[0]->kids.empty() && below(6) == 0) args->kids[1] = order_list(depth);
    }
    Node* f = make(NodeKind::Function, {}, 0,
                   {make(NodeKind::Name, {}, 0, {make(NodeKind::Ident, pick(names))}), args, nullptr, nullptr,
                    nullptr});
    if (below(5) == 0) f->kids[2] = expr(depth);
    if (below(4) == 0) {
      Node* spec = make(NodeKind::WindowSpec, {}, 0, {nullptr, nullptr, nullptr, nullptr});
      if (coin()) spec->kids[1] = make(NodeKind::List, {}, 0, {expr(depth)});
      if (coin()) spec->kids[2] = order_list(depth);
      if (coin()) {
        static const char* const units[] = {"ROWS", "RANGE", "GROUPS"};
        auto bound = [&]() {
          static const char* const b[] = {"UNBOUNDED PRECEDING", "PRECEDING", "CURRENT ROW", "FOLLOWING",
                                          "UNBOUNDED FOLLOWING"};
          Node* fb = make(NodeKind::FrameBound, pick(b));
          if (fb->text == "PRECEDING" || fb->text == "FOLLOWING") fb->kids = {leaf()};
          return fb;
        };
        Node* frame = make(NodeKind::WindowFrame, pick(units), 0, {bound(), nullptr});
        if (coin()) {
          frame->flags |= flag::kBetween;
          frame->kids[1] = bound();
        }
        spec->kids[3] = frame;
      }
      f->kids[3] = spec;
    }
    return f;
  }

  Node* binary(int depth) {
    static const char* const ops[] = {"+", "-", "*", "/", "%", "^", "=", "<>", "!=", "<", ">", "<=", ">=", "||",
                                      "->", "->>", "#>", "#>>", "@>", "<@", "?", "?|", "?&", "#-", "@?", "@@",
                                      "@?_tz", "@@_tz", "<->", "<#>", "<=>", "AND", "OR", "XOR", "DIV", "~", "!~*",
                                      "&", "|", "<<"};
    const char* op = pick(ops);
    uint32_t flags = std::string_view(op) == "<#>" && coin() ? flag::kSpaced : 0;
    return make(NodeKind::Binary, op, flags, {expr(depth), expr(depth)});
  }

  Node* query_expr(int depth) {
    Node* sel = select(depth);
    return make(NodeKind::Query, {}, 0, {nullptr, sel, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr});
  }

  Node* expr(int depth) {
    if (depth <= 0) return leaf();
    --depth;
    switch (below(26)) {
      case 0: case 1: case 2: case 3: case 4: return binary(depth);
      case 5: {
        static const char* const ops[] = {"-", "+", "NOT", "~", "|/", "@"};
        return make(NodeKind::Unary, pick(ops), 0, {expr(depth)});
      }
      case 6: {
        static const char* const tests[] = {"NULL", "NOT NULL", "TRUE", "NOT FALSE", "UNKNOWN", "DISTINCT FROM",
                                            "NOT DISTINCT FROM"};
        const char* t = pick(tests);
        bool right = std::string_view(t).find("DISTINCT") != std::string_view::npos;
        return make(NodeKind::IsTest, t, 0, {expr(depth), right ? expr(depth) : nullptr});
      }
      case 7: return make(NodeKind::Between, {}, coin() ? flag::kNegated : 0, {expr(depth), expr(depth), expr(depth)});
      case 8: {
        Node* n = make(NodeKind::InList, {}, coin() ? flag::kNegated : 0, {expr(depth)});
        for (size_t i = 0, k = 1 + below(3); i < k; ++i) n->kids.push_back(expr(depth));
        return n;
      }
      case 9: {
        static const char* const kinds[] = {"LIKE", "ILIKE", "SIMILAR TO"};
        return make(NodeKind::Like, pick(kinds), coin() ? flag::kNegated : 0,
                    {expr(depth), expr(depth), coin() ? leaf() : nullptr});
      }
      case 10: {
        static const char* const kinds[] = {"::", "CAST", "TRY_CAST"};
        return make(NodeKind::Cast, pick(kinds), 0, {expr(depth), type(), nullptr});
      }
      case 11: return make(NodeKind::Collate, {}, 0, {expr(depth), name()});
      case 12: return make(NodeKind::AtTimeZone, {}, 0, {expr(depth), expr(depth)});
      case 13: return make(NodeKind::Subscript, {}, 0, {expr(depth), expr(depth)});
      case 14: {
        static const char* const ops[] = {"=", "<>", "<", "+", "||"};
        static const uint32_t q[] = {0, flag::kAll, flag::kSome};
        return make(NodeKind::Quantified, pick(ops), q[below(3)], {expr(depth), coin() ? expr(depth) : query_expr(depth)});
      }
      case 15: return function(depth);
      case 16: {
        Node* c = make(NodeKind::Case, {}, 0, {coin() ? expr(depth) : nullptr, coin() ? expr(depth) : nullptr});
        for (size_t i = 0, k = 1 + below(2); i < k; ++i) {
          c->kids.push_back(expr(depth));
          c->kids.push_back(expr(depth));
        }
        return c;
      }
      case 17: {
        Node* a = make(NodeKind::Array, {}, coin() ? flag::kNamed : 0);
        for (size_t i = 0, k = below(3); i < k; ++i) a->kids.push_back(expr(depth));
        return a;
      }
      case 18: return make(NodeKind::Exists, {}, coin() ? flag::kNegated : 0, {query_expr(depth)});
      case 19: return make(NodeKind::Subquery, {}, 0, {query_expr(depth)});
      case 20: return make(NodeKind::InSubquery, {}, coin() ? flag::kNegated : 0, {expr(depth), query_expr(depth)});
      case 21: {
        switch (below(5)) {
          case 0: return make(NodeKind::Extract, {}, 0, {make(NodeKind::Ident, "YEAR"), expr(depth)});
          case 1: return make(NodeKind::Substring, {}, coin() ? flag::kSpecial : 0, {expr(depth), expr(depth), coin() ? expr(depth) : nullptr});
          case 2: return make(NodeKind::Trim, coin() ? "LEADING" : "", flag::kSpecial, {expr(depth), expr(depth)});
          case 3: return make(NodeKind::Position, {}, 0, {expr(depth), expr(depth)});
          default: return make(NodeKind::CeilFloor, coin() ? "CEIL" : "FLOOR", 0, {expr(depth), nullptr, nullptr});
        }
      }
      case 22: {
        Node* iv = make(NodeKind::Interval, {}, 0,
                        {make(NodeKind::String, "1 day"), nullptr, nullptr, nullptr, nullptr});
        if (coin()) iv->kids[1] = make(NodeKind::Ident, "DAY");
        return iv;
      }
      case 23: return make(NodeKind::TypedString, {}, 0, {type(), make(NodeKind::String, "2024-01-01")});
      case 24: return make(NodeKind::Tuple, {}, 0, {expr(depth), expr(depth)});
      default: return make(NodeKind::Nested, {}, 0, {expr(depth)});
    }
  }

  Node* table(int depth) {
    Node* alias = coin() ? make(NodeKind::TableAlias, {}, 0, {ident()}) : nullptr;
    Node* rel;
    if (depth > 0 && below(4) == 0) {
      rel = make(NodeKind::Derived, {}, coin() ? flag::kLateral : 0,
                 {query(depth - 1), make(NodeKind::TableAlias, {}, 0, {ident()}), nullptr});
    } else {
      rel = make(NodeKind::TableRef, {}, 0, {name(), nullptr, alias, nullptr, nullptr});
    }
    Node* twj = make(NodeKind::TableWithJoins, {}, 0, {rel});
    for (size_t i = 0, k = below(3); i < k; ++i) {
      static const char* const joins[] = {"JOIN", "LEFT JOIN", "RIGHT JOIN", "FULL JOIN", "CROSS JOIN"};
      const char* j = pick(joins);
      Node* on = std::string_view(j) == "CROSS JOIN" ? nullptr : expr(depth);
      twj->kids.push_back(make(NodeKind::Join, j, 0,
                               {make(NodeKind::TableRef, {}, 0, {name(), nullptr, nullptr, nullptr, nullptr}), on,
                                nullptr}));
    }
    return twj;
  }

  Node* select(int depth) {
    Node* s = make(NodeKind::Select);
    s->kids.assign(11, nullptr);
    if (below(5) == 0) s->flags |= flag::kDistinct;
    Node* proj = make(NodeKind::List);
    for (size_t i = 0, k = 1 + below(3); i < k; ++i) {
      Node* e = below(8) == 0 ? make(NodeKind::Wildcard) : expr(depth);
      Node* alias = e->kind != NodeKind::Wildcard && coin() ? ident() : nullptr;
      proj->kids.push_back(make(NodeKind::SelectItem, {}, 0, {e, alias, nullptr}));
    }
    s->kids[2] = proj;
    if (coin()) {
      s->kids[4] = make(NodeKind::List, {}, 0, {table(depth)});
      if (below(3) == 0) s->kids[4]->kids.push_back(table(depth));
    }
    if (coin()) s->kids[5] = expr(depth);
    if (below(4) == 0) s->kids[6] = make(NodeKind::List, {}, 0, {expr(depth)});
    if (below(6) == 0) s->kids[7] = expr(depth);
    return s;
  }

  // A body of SELECT blocks joined by set operations, with the parentheses
  // the operators' binding asks for.
  Node* body(int depth, int min_prec) {
    if (depth <= 0 || below(3) != 0) return select(depth);
    static const char* const ops[] = {"UNION", "EXCEPT", "INTERSECT"};
    const char* op = pick(ops);
    int p = std::string_view(op) == "INTERSECT" ? 20 : 10;
    Node* left = body(depth - 1, p - 1);
    Node* right = body(depth - 1, p);
    uint32_t f = below(3) == 0 ? flag::kAll : below(2) == 0 ? flag::kDistinct : 0;
    Node* n = make(NodeKind::SetOp, op, f, {left, right});
    if (p <= min_prec) {
      Node* q = make(NodeKind::Query, {}, 0, {nullptr, n, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr});
      return make(NodeKind::ParenQuery, {}, 0, {q});
    }
    return n;
  }

  Node* query(int depth) {
    Node* q = make(NodeKind::Query, {}, 0, {nullptr, body(depth, 0), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr});
    if (below(4) == 0) {
      Node* cte = make(NodeKind::Cte, {}, 0, {ident(), nullptr, query_expr(depth)});
      q->kids[0] = make(NodeKind::With, {}, coin() ? flag::kRecursive : 0, {cte});
    }
    if (below(3) == 0) q->kids[2] = order_list(depth);
    if (below(3) == 0) q->kids[3] = leaf();
    if (below(4) == 0) q->kids[4] = leaf();
    return q;
  }

 private:
  uint64_t state_;
  Arena& a_;
};

TEST(Random, ExpressionsPrintParseAndGroupAsTheOracleSays) {
  for (uint64_t seed = 1; seed <= 70000; ++seed) {
    Arena arena;
    Gen g(seed, arena);
    Node* tree = g.expr(static_cast<int>(1 + seed % 4));
    Node* intended = arena.clone(tree);
    testing::add_needed_parentheses(tree, arena);
    std::string text = print_sql(tree);
    auto parsed = parse_expression(text, Dialect::Vantrel);
    ASSERT_TRUE(parsed) << "seed " << seed << ": " << text << "\n  " << parsed.error().display();
    ASSERT_TRUE(same_tree(parsed->expr, tree))
        << "seed " << seed << ": " << text << "\n  built:  " << dump(tree) << "\n  parsed: " << dump(parsed->expr);
    // The grouping, parentheses aside, is the one the tree was built with.
    Node* grouping = arena.clone(parsed->expr);
    testing::strip_parentheses(grouping);
    testing::strip_parentheses(intended);
    ASSERT_TRUE(same_tree(grouping, intended))
        << "seed " << seed << ": " << text << "\n  intended: " << dump(intended) << "\n  parsed:   " << dump(grouping);
    ASSERT_EQ(print_sql(parsed->expr), text) << "seed " << seed;
    auto generic = parse_expression(text, Dialect::Generic);
    ASSERT_TRUE(generic && same_tree(generic->expr, tree)) << "seed " << seed << ": " << text;
  }
}

TEST(Random, QueriesPrintAndParseBack) {
  for (uint64_t seed = 1; seed <= 30000; ++seed) {
    Arena arena;
    Gen g(seed * 7919, arena);
    Node* tree = g.query(static_cast<int>(1 + seed % 3));
    testing::add_needed_parentheses(tree, arena);
    std::string text = print_sql(tree);
    auto parsed = parse_statements(text, Dialect::Vantrel);
    ASSERT_TRUE(parsed) << "seed " << seed << ": " << text << "\n  " << parsed.error().display();
    ASSERT_EQ(parsed->statements.size(), 1u) << "seed " << seed << ": " << text;
    ASSERT_TRUE(same_tree(parsed->statements[0], tree))
        << "seed " << seed << ": " << text << "\n  built:  " << dump(tree) << "\n  parsed: " << dump(parsed->statements[0]);
    auto generic = parse_statements(text, Dialect::Generic);
    ASSERT_TRUE(generic && same_tree(generic->statements[0], tree)) << "seed " << seed << ": " << text;
  }
}

}  // namespace
}  // namespace dz::sql::parser
