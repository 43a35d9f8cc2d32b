// Queries: WITH, set operations, SELECT blocks, FROM items and joins.
#include "sql/parser/parser_impl.hpp"

namespace dz::sql::parser {
namespace {

// Keywords that cannot be an alias written without AS after a select item.
bool excluded_column_alias(Kw kw) {
  switch (kw) {
    case Kw::ANALYZE: case Kw::CLUSTER: case Kw::DISTRIBUTE: case Kw::END: case Kw::EXCEPT: case Kw::EXCLUDE:
    case Kw::EXPLAIN: case Kw::FETCH: case Kw::FROM: case Kw::GROUP: case Kw::HAVING: case Kw::INTERSECT:
    case Kw::INTO: case Kw::LATERAL: case Kw::LIMIT: case Kw::MINUS: case Kw::OFFSET: case Kw::ORDER:
    case Kw::RETURNING: case Kw::SELECT: case Kw::SORT: case Kw::TOP: case Kw::UNION: case Kw::VIEW:
    case Kw::WHERE: case Kw::WITH:
      return true;
    default:
      return false;
  }
}

// Keywords that cannot be an alias written without AS after a table.
bool excluded_table_alias(Kw kw) {
  switch (kw) {
    case Kw::ANALYZE: case Kw::ANTI: case Kw::ASOF: case Kw::CLUSTER: case Kw::CONNECT: case Kw::CROSS:
    case Kw::DISTRIBUTE: case Kw::END: case Kw::EXCEPT: case Kw::EXPLAIN: case Kw::FETCH: case Kw::FOR:
    case Kw::FORMAT: case Kw::FROM: case Kw::FULL: case Kw::GLOBAL: case Kw::GROUP: case Kw::HAVING:
    case Kw::INNER: case Kw::INTERSECT: case Kw::JOIN: case Kw::LATERAL: case Kw::LEFT: case Kw::LIMIT:
    case Kw::MATCH_CONDITION: case Kw::MATCH_RECOGNIZE: case Kw::MINUS: case Kw::NATURAL: case Kw::OFFSET:
    case Kw::ON: case Kw::OPEN: case Kw::ORDER: case Kw::OUTER: case Kw::PARTITION: case Kw::PIVOT:
    case Kw::PREWHERE: case Kw::QUALIFY: case Kw::RETURNING: case Kw::RIGHT: case Kw::SAMPLE: case Kw::SELECT:
    case Kw::SEMI: case Kw::SET: case Kw::SETTINGS: case Kw::SORT: case Kw::START: case Kw::TABLESAMPLE:
    case Kw::TOP: case Kw::UNION: case Kw::UNPIVOT: case Kw::USING: case Kw::VIEW: case Kw::WHERE:
    case Kw::WINDOW: case Kw::WITH:
      return true;
    default:
      return false;
  }
}

}  // namespace

bool Parser::starts_query(size_t k) const {
  return is_kw(Kw::SELECT, k) || is_kw(Kw::WITH, k) || is_kw(Kw::VALUES, k);
}

Parser::R Parser::query(bool allow_dml) {
  DZ_NEST();
  Node* n = make(NodeKind::Query);
  n->kids.assign(8, nullptr);
  if (is_kw(Kw::WITH)) {
    n->kids[0] = DZ_TRY(with_clause());
    allow_dml = true;
  }
  n->kids[1] = DZ_TRY(set_expr(0, allow_dml));
  if (eat_kws({Kw::ORDER, Kw::BY})) {
    if (generic_ && is_kw(Kw::ALL) && !is(TokKind::LParen, 1)) {
      next();
      n->flags |= flag::kOrderByAll;
    } else {
      n->kids[2] = DZ_TRY(order_by_list());
    }
  }
  // LIMIT and OFFSET in either order.
  for (int round = 0; round < 2; ++round) {
    if (!n->kids[3] && !n->has(flag::kLimitAll) && eat_kw(Kw::LIMIT)) {
      if (eat_kw(Kw::ALL)) {
        n->flags |= flag::kLimitAll;
      } else {
        Node* first = DZ_TRY(expr(0));
        if (generic_ && !n->kids[4] && eat(TokKind::Comma)) {
          n->flags |= flag::kLimitComma;
          n->kids[4] = first;
          n->kids[3] = DZ_TRY(expr(0));
        } else {
          n->kids[3] = first;
        }
      }
    }
    if (!n->kids[4] && eat_kw(Kw::OFFSET)) {
      n->kids[4] = DZ_TRY(expr(0));
      if (eat_kw(Kw::ROW)) {
        n->flags |= flag::kOffsetRow;
      } else if (eat_kw(Kw::ROWS)) {
        n->flags |= flag::kOffsetRows;
      }
    }
  }
  if (is_kw(Kw::FETCH)) {
    next();
    Node* f;
    if (eat_kw(Kw::FIRST)) {
      f = make(NodeKind::Fetch, "FIRST");
    } else if (eat_kw(Kw::NEXT)) {
      f = make(NodeKind::Fetch, "NEXT");
    } else {
      return fail(expected("FIRST or NEXT"));
    }
    f->kids = {nullptr};
    if (!is_kw(Kw::ROW) && !is_kw(Kw::ROWS)) {
      f->kids[0] = DZ_TRY(expr(0));
      if (eat_kw(Kw::PERCENT)) f->flags |= flag::kPercent;
    }
    if (eat_kw(Kw::ROWS)) {
      f->flags |= flag::kRowsWord;
    } else {
      DZ_CHECK(expect_kw(Kw::ROW));
    }
    if (eat_kws({Kw::WITH, Kw::TIES})) {
      f->flags |= flag::kWithTies;
    } else {
      DZ_CHECK(expect_kw(Kw::ONLY));
    }
    n->kids[5] = f;
  }
  while (is_kw(Kw::FOR)) {
    next();
    Node* lock;
    if (eat_kw(Kw::UPDATE)) {
      lock = make(NodeKind::Lock, "UPDATE");
    } else if (eat_kw(Kw::SHARE)) {
      lock = make(NodeKind::Lock, "SHARE");
    } else if (eat_kws({Kw::NO, Kw::KEY, Kw::UPDATE})) {
      lock = make(NodeKind::Lock, "NO KEY UPDATE");
    } else if (eat_kws({Kw::KEY, Kw::SHARE})) {
      lock = make(NodeKind::Lock, "KEY SHARE");
    } else {
      return fail(expected("UPDATE, SHARE, NO KEY UPDATE or KEY SHARE"));
    }
    if (eat_kw(Kw::OF)) {
      do {
        lock->kids.push_back(DZ_TRY(object_name()));
      } while (eat(TokKind::Comma));
    }
    if (eat_kw(Kw::NOWAIT)) {
      lock->flags |= flag::kNowait;
    } else if (eat_kws({Kw::SKIP, Kw::LOCKED})) {
      lock->flags |= flag::kSkipLocked;
    }
    if (!n->kids[6]) n->kids[6] = make(NodeKind::List);
    n->kids[6]->kids.push_back(lock);
  }
  if (generic_ && eat_kw(Kw::SETTINGS)) {
    Node* list = make(NodeKind::List);
    do {
      Node* s = make(NodeKind::Setting);
      Node* key = DZ_TRY(ident());
      if (!eat_op("=")) return fail(expected("="));
      Node* value = DZ_TRY(expr(0));
      s->kids = {key, value};
      list->kids.push_back(s);
    } while (eat(TokKind::Comma));
    n->kids[7] = list;
  }
  return n;
}

Parser::R Parser::with_clause() {
  Node* w = make(NodeKind::With);
  next();  // WITH
  if (eat_kw(Kw::RECURSIVE)) w->flags |= flag::kRecursive;
  do {
    Node* cte = make(NodeKind::Cte);
    Node* name = DZ_TRY(ident());
    Node* cols = nullptr;
    if (is(TokKind::LParen)) cols = DZ_TRY(ident_list_in_parens());
    DZ_CHECK(expect_kw(Kw::AS));
    if (eat_kw(Kw::MATERIALIZED)) {
      cte->text = "MATERIALIZED";
    } else if (eat_kws({Kw::NOT, Kw::MATERIALIZED})) {
      cte->text = "NOT MATERIALIZED";
    }
    DZ_CHECK(expect(TokKind::LParen, "("));
    Node* q = DZ_TRY(query(true));
    DZ_CHECK(expect(TokKind::RParen, ")"));
    cte->kids = {name, cols, q};
    w->kids.push_back(cte);
  } while (eat(TokKind::Comma));
  return w;
}

Parser::R Parser::set_expr(int min_prec, bool allow_dml) {
  Node* left = DZ_TRY(set_primary(allow_dml));
  if (left->kind == NodeKind::Insert || left->kind == NodeKind::Update || left->kind == NodeKind::Delete)
    return left;
  while (true) {
    std::string op;
    int p;
    if (is_kw(Kw::UNION)) {
      op = "UNION";
      p = 10;
    } else if (is_kw(Kw::EXCEPT)) {
      op = "EXCEPT";
      p = 10;
    } else if (generic_ && is_kw(Kw::MINUS)) {
      op = "MINUS";
      p = 10;
    } else if (is_kw(Kw::INTERSECT)) {
      op = "INTERSECT";
      p = 20;
    } else {
      break;
    }
    if (p <= min_prec) break;
    uint32_t pos = peek().pos;
    next();
    uint32_t f = 0;
    if (eat_kw(Kw::ALL)) {
      f |= flag::kAll;
    } else if (eat_kw(Kw::DISTINCT)) {
      f |= flag::kDistinct;
    }
    if (generic_ && eat_kws({Kw::BY, Kw::NAME})) f |= flag::kByName;
    Node* right = DZ_TRY(set_expr(p, false));
    Node* n = make(NodeKind::SetOp, op, f);
    n->pos = pos;
    n->kids = {left, right};
    left = n;
  }
  return left;
}

Parser::R Parser::set_primary(bool allow_dml) {
  if (is_kw(Kw::SELECT)) return select();
  if (is(TokKind::LParen)) {
    Node* n = make(NodeKind::ParenQuery);
    next();
    Node* q = DZ_TRY(query());
    DZ_CHECK(expect(TokKind::RParen, ")"));
    n->kids = {q};
    return n;
  }
  if (is_kw(Kw::VALUES)) return values();
  if (is_kw(Kw::TABLE)) {
    Node* n = make(NodeKind::TableBody);
    next();
    n->kids = {DZ_TRY(object_name())};
    return n;
  }
  if (allow_dml && (is_kw(Kw::INSERT) || is_kw(Kw::UPDATE) || is_kw(Kw::DELETE))) return statement();
  return fail(expected("SELECT, VALUES, or a subquery in the query body"));
}

Parser::R Parser::values() {
  Node* n = make(NodeKind::Values);
  next();  // VALUES
  do {
    if (eat_kw(Kw::ROW)) n->flags |= flag::kExplicitRow;
    DZ_CHECK(expect(TokKind::LParen, "("));
    Node* row = make(NodeKind::List);
    if (!is(TokKind::RParen)) {
      do {
        row->kids.push_back(DZ_TRY(expr(0)));
      } while (eat(TokKind::Comma));
    }
    DZ_CHECK(expect(TokKind::RParen, ")"));
    n->kids.push_back(row);
  } while (eat(TokKind::Comma));
  return n;
}

Parser::R Parser::select() {
  Node* n = make(NodeKind::Select);
  next();  // SELECT
  n->kids.assign(11, nullptr);
  if (eat_kw(Kw::ALL)) {
    n->flags |= flag::kAll;
  } else if (eat_kw(Kw::DISTINCT)) {
    n->flags |= flag::kDistinct;
    if (eat_kw(Kw::ON)) {
      DZ_CHECK(expect(TokKind::LParen, "("));
      Node* list = make(NodeKind::List);
      do {
        list->kids.push_back(DZ_TRY(expr(0)));
      } while (eat(TokKind::Comma));
      DZ_CHECK(expect(TokKind::RParen, ")"));
      n->kids[0] = list;
    }
  }
  // TOP n; "TOP (n)" stays the call it is in the system's dialect.
  if (generic_ && is_kw(Kw::TOP) && is(TokKind::Number, 1)) {
    next();
    n->kids[1] = make(NodeKind::Number, peek().value);
    next();
    if (eat_kw(Kw::PERCENT)) n->flags |= flag::kTopPercent;
  }
  Node* projection = make(NodeKind::List);
  do {
    projection->kids.push_back(DZ_TRY(select_item()));
  } while (eat(TokKind::Comma));
  n->kids[2] = projection;
  if (eat_kw(Kw::INTO)) {
    if (eat_kw(Kw::TEMPORARY) || eat_kw(Kw::TEMP)) n->flags |= flag::kIntoTemp;
    eat_kw(Kw::TABLE);
    n->kids[3] = DZ_TRY(object_name());
  }
  if (eat_kw(Kw::FROM)) {
    Node* from = make(NodeKind::List);
    do {
      from->kids.push_back(DZ_TRY(table_with_joins()));
    } while (eat(TokKind::Comma));
    n->kids[4] = from;
  }
  if (generic_ && eat_kw(Kw::PREWHERE)) n->kids[10] = DZ_TRY(expr(0));
  if (eat_kw(Kw::WHERE)) n->kids[5] = DZ_TRY(expr(0));
  if (eat_kws({Kw::GROUP, Kw::BY})) {
    if (generic_ && is_kw(Kw::ALL) && !is(TokKind::LParen, 1)) {
      next();
      n->flags |= flag::kGroupByAll;
    } else {
      Node* list = make(NodeKind::List);
      do {
        list->kids.push_back(DZ_TRY(expr(0)));
      } while (eat(TokKind::Comma));
      n->kids[6] = list;
    }
    if (generic_) {
      if (eat_kws({Kw::WITH, Kw::ROLLUP})) {
        n->text = "WITH ROLLUP";
      } else if (eat_kws({Kw::WITH, Kw::CUBE})) {
        n->text = "WITH CUBE";
      } else if (is_kw(Kw::WITH) && is(TokKind::Word, 1) && !peek(1).quoted &&
                 (peek(1).value == "TOTALS" || peek(1).value == "totals")) {
        next();
        next();
        n->text = "WITH TOTALS";
      }
    }
  }
  if (eat_kw(Kw::HAVING)) n->kids[7] = DZ_TRY(expr(0));
  if (eat_kw(Kw::WINDOW)) {
    Node* list = make(NodeKind::List);
    do {
      Node* w = make(NodeKind::NamedWindow);
      Node* name = DZ_TRY(ident());
      DZ_CHECK(expect_kw(Kw::AS));
      Node* spec = DZ_TRY(window_spec());
      w->kids = {name, spec};
      list->kids.push_back(w);
    } while (eat(TokKind::Comma));
    n->kids[8] = list;
  }
  if (generic_ && eat_kw(Kw::QUALIFY)) n->kids[9] = DZ_TRY(expr(0));
  return n;
}

Parser::R Parser::select_item() {
  Node* item = make(NodeKind::SelectItem);
  Node* e;
  if (is_op("*")) {
    e = make(NodeKind::Wildcard);
    next();
  } else {
    e = DZ_TRY(expr(0));
  }
  item->kids = {e, nullptr, nullptr};
  if (e->kind == NodeKind::Wildcard || e->kind == NodeKind::QualifiedWildcard) {
    if (generic_) {
      Node* opts = make(NodeKind::WildcardOptions);
      opts->kids.assign(5, nullptr);
      bool any = false;
      if (eat_kw(Kw::ILIKE)) {
        opts->kids[0] = DZ_TRY(string_token());
        any = true;
      }
      if (is_kw(Kw::EXCLUDE)) {
        next();
        if (is(TokKind::LParen)) {
          opts->kids[1] = DZ_TRY(ident_list_in_parens());
        } else {
          Node* list = make(NodeKind::List);
          list->kids.push_back(DZ_TRY(ident()));
          opts->kids[1] = list;
        }
        any = true;
      }
      // EXCEPT (columns), not EXCEPT (query), which is a set operation.
      if (is_kw(Kw::EXCEPT) && is(TokKind::LParen, 1) && is(TokKind::Word, 2) && !starts_query(2) &&
          !is_kw(Kw::TABLE, 2)) {
        next();
        opts->kids[2] = DZ_TRY(ident_list_in_parens());
        any = true;
      }
      if (is_kw(Kw::REPLACE) && is(TokKind::LParen, 1)) {
        next();
        next();
        Node* list = make(NodeKind::List);
        do {
          Node* r = make(NodeKind::ReplaceItem);
          Node* re = DZ_TRY(expr(0));
          DZ_CHECK(expect_kw(Kw::AS));
          Node* rn = DZ_TRY(ident());
          r->kids = {re, rn};
          list->kids.push_back(r);
        } while (eat(TokKind::Comma));
        DZ_CHECK(expect(TokKind::RParen, ")"));
        opts->kids[3] = list;
        any = true;
      }
      if (is_kw(Kw::RENAME) && is(TokKind::LParen, 1)) {
        next();
        next();
        Node* list = make(NodeKind::List);
        do {
          Node* r = make(NodeKind::RenameItem);
          Node* from = DZ_TRY(ident());
          DZ_CHECK(expect_kw(Kw::AS));
          Node* to = DZ_TRY(ident());
          r->kids = {from, to};
          list->kids.push_back(r);
        } while (eat(TokKind::Comma));
        DZ_CHECK(expect(TokKind::RParen, ")"));
        opts->kids[4] = list;
        any = true;
      }
      if (any) item->kids[2] = opts;
    }
    return item;
  }
  if (eat_kw(Kw::AS)) {
    item->kids[1] = DZ_TRY(ident());
  } else if (is(TokKind::Word)) {
    const Token& t = peek();
    // ON CONFLICT / ON DUPLICATE after the last item of an INSERT's query
    // belongs to the INSERT.
    bool conflict_clause = is_kw(Kw::ON) && (is_kw(Kw::CONFLICT, 1) || is_kw(Kw::DUPLICATE, 1));
    if (t.quoted || (!excluded_column_alias(t.kw) && !conflict_clause)) item->kids[1] = DZ_TRY(ident());
  }
  return item;
}

Parser::R Parser::table_alias(bool required_as) {
  bool as = eat_kw(Kw::AS);
  if (!as) {
    if (required_as || !is(TokKind::Word)) return nullptr;
    const Token& t = peek();
    if (!t.quoted && excluded_table_alias(t.kw)) return nullptr;
  }
  Node* alias = make(NodeKind::TableAlias);
  alias->kids.push_back(DZ_TRY(ident()));
  if (is(TokKind::LParen)) {
    next();
    do {
      alias->kids.push_back(DZ_TRY(ident()));
    } while (eat(TokKind::Comma));
    DZ_CHECK(expect(TokKind::RParen, ")"));
  }
  return alias;
}

Parser::R Parser::table_with_joins() {
  Node* twj = make(NodeKind::TableWithJoins);
  twj->kids.push_back(DZ_TRY(table_factor()));
  while (true) {
    uint32_t f = 0;
    size_t save = i_;
    if (generic_ && eat_kw(Kw::GLOBAL)) f |= flag::kGlobal;
    if (eat_kw(Kw::NATURAL)) f |= flag::kNatural;
    std::string kind;
    if (eat_kw(Kw::JOIN) || eat_kws({Kw::INNER, Kw::JOIN})) {
      kind = "JOIN";
    } else if (eat_kws({Kw::LEFT, Kw::JOIN}) || eat_kws({Kw::LEFT, Kw::OUTER, Kw::JOIN})) {
      kind = "LEFT JOIN";
    } else if (eat_kws({Kw::RIGHT, Kw::JOIN}) || eat_kws({Kw::RIGHT, Kw::OUTER, Kw::JOIN})) {
      kind = "RIGHT JOIN";
    } else if (eat_kws({Kw::FULL, Kw::JOIN}) || eat_kws({Kw::FULL, Kw::OUTER, Kw::JOIN})) {
      kind = "FULL JOIN";
    } else if (eat_kws({Kw::CROSS, Kw::JOIN})) {
      kind = "CROSS JOIN";
    } else if (generic_ && eat_kws({Kw::SEMI, Kw::JOIN})) {
      kind = "SEMI JOIN";
    } else if (generic_ && eat_kws({Kw::LEFT, Kw::SEMI, Kw::JOIN})) {
      kind = "LEFT SEMI JOIN";
    } else if (generic_ && eat_kws({Kw::RIGHT, Kw::SEMI, Kw::JOIN})) {
      kind = "RIGHT SEMI JOIN";
    } else if (generic_ && eat_kws({Kw::ANTI, Kw::JOIN})) {
      kind = "ANTI JOIN";
    } else if (generic_ && eat_kws({Kw::LEFT, Kw::ANTI, Kw::JOIN})) {
      kind = "LEFT ANTI JOIN";
    } else if (generic_ && eat_kws({Kw::RIGHT, Kw::ANTI, Kw::JOIN})) {
      kind = "RIGHT ANTI JOIN";
    } else if (generic_ && eat_kws({Kw::ASOF, Kw::JOIN})) {
      kind = "ASOF JOIN";
    } else {
      if (f) return fail(expected("JOIN"));
      i_ = save;
      break;
    }
    Node* j = make(NodeKind::Join, kind, f);
    Node* rel = DZ_TRY(table_factor());
    j->kids = {rel, nullptr, nullptr};
    if (kind != "CROSS JOIN" && !(f & flag::kNatural)) {
      if (eat_kw(Kw::ON)) {
        j->kids[1] = DZ_TRY(expr(0));
      } else if (eat_kw(Kw::USING)) {
        j->kids[2] = DZ_TRY(ident_list_in_parens());
      }
    }
    twj->kids.push_back(j);
  }
  return twj;
}

Parser::R Parser::table_factor() {
  uint32_t pos = peek().pos;
  if (is_kw(Kw::LATERAL) && is(TokKind::LParen, 1)) {
    next();
    next();
    Node* n = make(NodeKind::Derived, {}, flag::kLateral);
    n->pos = pos;
    Node* q = DZ_TRY(query());
    DZ_CHECK(expect(TokKind::RParen, ")"));
    n->kids = {q, DZ_TRY(table_alias(false)), nullptr};
    return n;
  }
  if (is(TokKind::LParen)) {
    next();
    // A parenthesised query, or a parenthesised join: try the query first.
    if (starts_query() || is(TokKind::LParen)) {
      size_t save = i_;
      bool plain_query = starts_query();
      auto q = query();
      if (q && is(TokKind::RParen)) {
        next();
        Node* n = make(NodeKind::Derived);
        n->pos = pos;
        n->kids = {*q, DZ_TRY(table_alias(false)), nullptr};
        if (eat_kw(Kw::TABLESAMPLE)) {
          Node* ts = make(NodeKind::TableSample);
          Node* method = DZ_TRY(ident());
          DZ_CHECK(expect(TokKind::LParen, "("));
          Node* args = make(NodeKind::List);
          do {
            args->kids.push_back(DZ_TRY(expr(0)));
          } while (eat(TokKind::Comma));
          DZ_CHECK(expect(TokKind::RParen, ")"));
          ts->kids = {method, args, nullptr};
          n->kids[2] = ts;
        }
        return n;
      }
      // Only a text opening with "((" may still be a parenthesised join.
      if (!q && (plain_query || q.error().is_recursion_limit())) return fail(q.error());
      if (q && plain_query) return fail(expected(")"));
      i_ = save;
    }
    DZ_NEST();
    Node* inner = DZ_TRY(table_with_joins());
    DZ_CHECK(expect(TokKind::RParen, ")"));
    Node* n = make(NodeKind::NestedJoin);
    n->pos = pos;
    n->kids = {inner, DZ_TRY(table_alias(false))};
    return n;
  }
  if (is_kw(Kw::JSON_TABLE) && is(TokKind::LParen, 1)) return json_table();
  Node* n = make(NodeKind::TableRef);
  n->pos = pos;
  if (eat_kw(Kw::ONLY)) n->flags |= flag::kOnly;
  Node* name = DZ_TRY(object_name());
  n->kids = {name, nullptr, nullptr, nullptr, nullptr};
  if (is(TokKind::LParen)) {
    next();
    Node* args = make(NodeKind::List);
    if (!is(TokKind::RParen)) {
      do {
        if (is(TokKind::Word) && is_op("=>", 1)) {
          Node* arg_name = DZ_TRY(ident());
          next();
          Node* value = DZ_TRY(expr(0));
          Node* a = make(NodeKind::NamedArg, "=>");
          a->kids = {arg_name, value};
          args->kids.push_back(a);
        } else if (is_op("*")) {
          args->kids.push_back(make(NodeKind::Wildcard));
          next();
        } else {
          args->kids.push_back(DZ_TRY(expr(0)));
        }
      } while (eat(TokKind::Comma));
    }
    DZ_CHECK(expect(TokKind::RParen, ")"));
    n->kids[1] = args;
  }
  if (eat_kws({Kw::WITH, Kw::ORDINALITY})) n->flags |= flag::kWithOrdinality;
  n->kids[2] = DZ_TRY(table_alias(false));
  if (generic_ && is_kw(Kw::WITH) && is(TokKind::LParen, 1)) {
    next();
    next();
    Node* hints = make(NodeKind::List);
    do {
      hints->kids.push_back(DZ_TRY(expr(0)));
    } while (eat(TokKind::Comma));
    DZ_CHECK(expect(TokKind::RParen, ")"));
    n->kids[3] = hints;
  }
  if (eat_kw(Kw::TABLESAMPLE)) {
    Node* ts = make(NodeKind::TableSample);
    Node* method = DZ_TRY(ident());
    DZ_CHECK(expect(TokKind::LParen, "("));
    Node* args = make(NodeKind::List);
    do {
      args->kids.push_back(DZ_TRY(expr(0)));
    } while (eat(TokKind::Comma));
    DZ_CHECK(expect(TokKind::RParen, ")"));
    Node* repeatable = nullptr;
    if (eat_kw(Kw::REPEATABLE)) {
      DZ_CHECK(expect(TokKind::LParen, "("));
      repeatable = DZ_TRY(expr(0));
      DZ_CHECK(expect(TokKind::RParen, ")"));
    }
    ts->kids = {method, args, repeatable};
    n->kids[4] = ts;
  }
  return n;
}

Parser::R Parser::json_table() {
  Node* n = make(NodeKind::JsonTable);
  next();
  next();  // JSON_TABLE (
  Node* source = DZ_TRY(expr(0));
  DZ_CHECK(expect(TokKind::Comma, ","));
  Node* path = DZ_TRY(expr(0));
  DZ_CHECK(expect_kw(Kw::COLUMNS));
  // Columns, recursively through NESTED.
  struct Cols {
    Parser& p;
    R operator()() {
      DZ_CHECK(p.enter());
      Parser::Leave leave{p.depth_};
      DZ_CHECK(p.expect(TokKind::LParen, "("));
      Node* list = p.make(NodeKind::List);
      do {
        if (p.eat_kw(Kw::NESTED)) {
          p.eat_kw(Kw::PATH);
          Node* c = p.make(NodeKind::JtNested);
          Node* cpath = DZ_TRY(p.expr(0));
          DZ_CHECK(p.expect_kw(Kw::COLUMNS));
          Node* inner = DZ_TRY((*this)());
          c->kids = {cpath, inner};
          list->kids.push_back(c);
          continue;
        }
        Node* name = DZ_TRY(p.ident());
        if (p.eat_kws({Kw::FOR, Kw::ORDINALITY})) {
          Node* c = p.make(NodeKind::JtOrdinality);
          c->kids = {name};
          list->kids.push_back(c);
          continue;
        }
        Node* c = p.make(NodeKind::JtColumn);
        Node* type = DZ_TRY(p.data_type());
        if (p.eat_kw(Kw::EXISTS)) c->flags |= flag::kExists;
        Node* cpath = nullptr;
        if (p.eat_kw(Kw::PATH)) cpath = DZ_TRY(p.expr(0));
        c->kids = {name, type, cpath};
        list->kids.push_back(c);
      } while (p.eat(TokKind::Comma));
      DZ_CHECK(p.expect(TokKind::RParen, ")"));
      return list;
    }
  };
  Node* cols = DZ_TRY(Cols{*this}());
  DZ_CHECK(expect(TokKind::RParen, ")"));
  n->kids = {source, path, cols, DZ_TRY(table_alias(false))};
  return n;
}

Result<Node*, ParseError> Parser::ident_list_in_parens() {
  DZ_CHECK(expect(TokKind::LParen, "("));
  Node* list = make(NodeKind::List);
  do {
    list->kids.push_back(DZ_TRY(ident()));
  } while (eat(TokKind::Comma));
  DZ_CHECK(expect(TokKind::RParen, ")"));
  return list;
}

}  // namespace dz::sql::parser
