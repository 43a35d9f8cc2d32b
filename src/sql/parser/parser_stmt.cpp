// Statements: DML, DDL, transaction control, SET, EXPLAIN, and the opaque
// statements kept as their tokens.
#include "sql/parser/parser_impl.hpp"

namespace dz::sql::parser {
namespace {

// Statements that are kept as tokens: the conversion refuses them by kind.
bool is_opaque_start(Kw kw) {
  switch (kw) {
    case Kw::ANALYZE: case Kw::ANALYSE: case Kw::GRANT: case Kw::REVOKE: case Kw::COPY: case Kw::VACUUM:
    case Kw::SHOW: case Kw::USE: case Kw::MERGE: case Kw::PREPARE: case Kw::EXECUTE: case Kw::DEALLOCATE:
    case Kw::LISTEN: case Kw::NOTIFY: case Kw::UNLISTEN: case Kw::COMMENT: case Kw::LOCK: case Kw::DISCARD:
    case Kw::RESET: case Kw::CHECKPOINT: case Kw::CALL: case Kw::DO: case Kw::DECLARE: case Kw::FETCH:
    case Kw::CLOSE: case Kw::MOVE: case Kw::CLUSTER: case Kw::REFRESH: case Kw::REINDEX: case Kw::LOAD:
    case Kw::SECURITY: case Kw::IMPORT:
      return true;
    default:
      return false;
  }
}

}  // namespace

Result<std::vector<Node*>, ParseError> Parser::statement_list() {
  std::vector<Node*> out;
  while (true) {
    while (eat(TokKind::Semicolon)) {
    }
    if (is(TokKind::Eof)) break;
    out.push_back(DZ_TRY(statement()));
    if (!is(TokKind::Semicolon) && !is(TokKind::Eof)) return fail(expected("end of statement"));
  }
  return out;
}

Parser::R Parser::statement() {
  DZ_NEST();
  const Token& t = peek();
  size_t start = i_;
  if (t.kind == TokKind::LParen) return query();
  if (t.kind != TokKind::Word || t.quoted) return fail(expected("an SQL statement"));
  switch (t.kw) {
    case Kw::SELECT: case Kw::WITH: case Kw::VALUES: case Kw::TABLE:
      return query();
    case Kw::INSERT:
      return insert();
    case Kw::REPLACE:
      if (generic_ && is_kw(Kw::INTO, 1)) return insert();
      break;
    case Kw::UPDATE:
      return update();
    case Kw::DELETE:
      return delete_stmt();
    case Kw::CREATE:
      return create();
    case Kw::ALTER:
      if (is_kw(Kw::TABLE, 1)) return alter_table();
      return opaque(start);
    case Kw::DROP:
      return drop();
    case Kw::TRUNCATE:
      return truncate();
    case Kw::BEGIN: case Kw::START:
      return begin_stmt();
    case Kw::COMMIT: case Kw::END: case Kw::ROLLBACK:
      return commit_or_rollback();
    case Kw::SAVEPOINT: {
      Node* n = make(NodeKind::Savepoint);
      next();
      n->kids = {DZ_TRY(ident())};
      return n;
    }
    case Kw::RELEASE: {
      Node* n = make(NodeKind::Release);
      next();
      if (eat_kw(Kw::SAVEPOINT)) n->flags |= flag::kSavepointWord;
      n->kids = {DZ_TRY(ident())};
      return n;
    }
    case Kw::SET:
      return set_stmt();
    case Kw::EXPLAIN:
      return explain();
    default:
      if (is_opaque_start(t.kw)) return opaque(start);
      break;
  }
  return fail(expected("an SQL statement"));
}

Parser::R Parser::opaque(size_t start) {
  i_ = start;
  Node* n = make(NodeKind::Opaque);
  while (!is(TokKind::Semicolon) && !is(TokKind::Eof)) {
    const Token& t = peek();
    n->kids.push_back(arena_.make(NodeKind::Token, std::string(src_.substr(t.pos, t.len))));
    next();
  }
  return n;
}

Result<Node*, ParseError> Parser::returning_list() {
  if (!eat_kw(Kw::RETURNING)) return nullptr;
  Node* list = make(NodeKind::List);
  do {
    list->kids.push_back(DZ_TRY(select_item()));
  } while (eat(TokKind::Comma));
  return list;
}

Parser::R Parser::assignment() {
  Node* a = make(NodeKind::Assignment);
  Node* target;
  if (is(TokKind::LParen)) {
    next();
    target = make(NodeKind::Tuple);
    do {
      target->kids.push_back(DZ_TRY(object_name()));
    } while (eat(TokKind::Comma));
    DZ_CHECK(expect(TokKind::RParen, ")"));
  } else {
    target = DZ_TRY(object_name());
  }
  if (!eat_op("=")) return fail(expected("="));
  Node* value = DZ_TRY(expr(0));
  a->kids = {target, value};
  return a;
}

Result<Node*, ParseError> Parser::assignment_list() {
  Node* list = make(NodeKind::List);
  do {
    list->kids.push_back(DZ_TRY(assignment()));
  } while (eat(TokKind::Comma));
  return list;
}

Parser::R Parser::insert() {
  Node* n = make(NodeKind::Insert, "INSERT");
  n->kids.assign(8, nullptr);
  if (eat_kw(Kw::REPLACE)) {
    n->text = "REPLACE";
  } else {
    next();  // INSERT
    if (generic_ && is_kw(Kw::OR)) {
      next();
      if (!(is_kw(Kw::REPLACE) || is_kw(Kw::IGNORE) || is_kw(Kw::ABORT) || is_kw(Kw::ROLLBACK) ||
            (is(TokKind::Word) && (peek().value == "FAIL" || peek().value == "fail"))))
        return fail(expected("REPLACE, IGNORE, ABORT, FAIL or ROLLBACK"));
      n->kids[7] = make(NodeKind::Ident, peek().value);
      for (char& c : n->kids[7]->text)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
      next();
    }
    if (generic_ && eat_kw(Kw::IGNORE)) n->flags |= flag::kIgnore;
  }
  DZ_CHECK(expect_kw(Kw::INTO));
  n->kids[0] = DZ_TRY(object_name());
  if (eat_kw(Kw::AS)) n->kids[1] = DZ_TRY(ident());
  if (is(TokKind::LParen) && !starts_query(1) && !is(TokKind::LParen, 1)) n->kids[2] = DZ_TRY(ident_list_in_parens());
  if (eat_kws({Kw::DEFAULT, Kw::VALUES})) {
    n->flags |= flag::kDefaultValues;
  } else if (generic_ && eat_kw(Kw::SET)) {
    n->kids[4] = DZ_TRY(assignment_list());
  } else {
    n->kids[3] = DZ_TRY(query());
  }
  if (is_kw(Kw::ON) && is_kw(Kw::CONFLICT, 1)) {
    next();
    next();
    Node* oc = make(NodeKind::OnConflict);
    oc->kids.assign(4, nullptr);
    if (eat_kws({Kw::ON, Kw::CONSTRAINT})) {
      oc->kids[1] = DZ_TRY(object_name());
    } else if (is(TokKind::LParen)) {
      oc->kids[0] = DZ_TRY(ident_list_in_parens());
    }
    DZ_CHECK(expect_kw(Kw::DO));
    if (eat_kw(Kw::NOTHING)) {
      oc->flags |= flag::kDoNothing;
    } else {
      DZ_CHECK(expect_kw(Kw::UPDATE));
      DZ_CHECK(expect_kw(Kw::SET));
      oc->kids[2] = DZ_TRY(assignment_list());
      if (eat_kw(Kw::WHERE)) oc->kids[3] = DZ_TRY(expr(0));
    }
    n->kids[5] = oc;
  } else if (generic_ && eat_kws({Kw::ON, Kw::DUPLICATE, Kw::KEY, Kw::UPDATE})) {
    Node* od = make(NodeKind::OnDuplicate);
    od->kids = {DZ_TRY(assignment_list())};
    n->kids[5] = od;
  }
  n->kids[6] = DZ_TRY(returning_list());
  return n;
}

Parser::R Parser::update() {
  Node* n = make(NodeKind::Update);
  next();  // UPDATE
  n->kids.assign(7, nullptr);
  if (generic_ && eat_kw(Kw::OR)) {
    n->kids[6] = DZ_TRY(ident());
    for (char& c : n->kids[6]->text)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  n->kids[0] = DZ_TRY(table_with_joins());
  DZ_CHECK(expect_kw(Kw::SET));
  n->kids[1] = DZ_TRY(assignment_list());
  if (eat_kw(Kw::FROM)) {
    Node* from = make(NodeKind::List);
    do {
      from->kids.push_back(DZ_TRY(table_with_joins()));
    } while (eat(TokKind::Comma));
    n->kids[2] = from;
  }
  if (eat_kw(Kw::WHERE)) n->kids[3] = DZ_TRY(expr(0));
  n->kids[4] = DZ_TRY(returning_list());
  if (generic_ && eat_kw(Kw::LIMIT)) n->kids[5] = DZ_TRY(expr(0));
  return n;
}

Parser::R Parser::delete_stmt() {
  Node* n = make(NodeKind::Delete);
  next();  // DELETE
  n->kids.assign(7, nullptr);
  auto from_list = [&]() -> R {
    Node* list = make(NodeKind::List);
    do {
      list->kids.push_back(DZ_TRY(table_with_joins()));
    } while (eat(TokKind::Comma));
    return list;
  };
  if (eat_kw(Kw::FROM)) {
    n->flags |= flag::kFromWord;
    n->kids[1] = DZ_TRY(from_list());
  } else if (generic_) {
    Node* first = DZ_TRY(from_list());
    if (eat_kw(Kw::FROM)) {
      n->flags |= flag::kFromWord;
      n->kids[0] = first;
      n->kids[1] = DZ_TRY(from_list());
    } else {
      n->kids[1] = first;
    }
  } else {
    return fail(expected("FROM"));
  }
  if (eat_kw(Kw::USING)) n->kids[2] = DZ_TRY(from_list());
  if (eat_kw(Kw::WHERE)) n->kids[3] = DZ_TRY(expr(0));
  n->kids[4] = DZ_TRY(returning_list());
  if (generic_ && eat_kws({Kw::ORDER, Kw::BY})) n->kids[5] = DZ_TRY(order_by_list());
  if (generic_ && eat_kw(Kw::LIMIT)) n->kids[6] = DZ_TRY(expr(0));
  return n;
}

Parser::R Parser::create() {
  size_t start = i_;
  next();  // CREATE
  uint32_t f = 0;
  if (eat_kws({Kw::OR, Kw::REPLACE})) f |= flag::kOrReplace;
  if (eat_kw(Kw::TEMP) || eat_kw(Kw::TEMPORARY)) f |= flag::kTemporary;
  if (is_kw(Kw::TABLE)) return create_table(f);
  if (is_kw(Kw::VIEW)) return create_view(f);
  if (is_kw(Kw::MATERIALIZED) && is_kw(Kw::VIEW, 1)) {
    next();
    return create_view(f | flag::kMaterialized);
  }
  if (!(f & flag::kTemporary)) {
    if (eat_kw(Kw::CONSTRAINT)) f |= flag::kConstraint;
    if (is_kw(Kw::TRIGGER)) return create_trigger(f);
    if (!(f & (flag::kConstraint | flag::kOrReplace)) && (is_kw(Kw::INDEX) || (is_kw(Kw::UNIQUE) && is_kw(Kw::INDEX, 1))))
      return create_index();
  }
  return opaque(start);
}

Parser::R Parser::create_table(uint32_t flags) {
  Node* n = make(NodeKind::CreateTable, {}, flags);
  next();  // TABLE
  if (eat_kws({Kw::IF, Kw::NOT, Kw::EXISTS})) n->flags |= flag::kIfNotExists;
  n->kids = {DZ_TRY(object_name()), nullptr, nullptr};
  if (is(TokKind::LParen)) {
    next();
    Node* list = make(NodeKind::List);
    if (!is(TokKind::RParen)) {
      do {
        if (eat_kw(Kw::LIKE)) {
          Node* like = make(NodeKind::TableLike);
          like->kids = {DZ_TRY(object_name())};
          list->kids.push_back(like);
        } else if (is_kw(Kw::CONSTRAINT) || is_kw(Kw::UNIQUE) || is_kw(Kw::PRIMARY) || is_kw(Kw::FOREIGN) ||
                   is_kw(Kw::CHECK)) {
          list->kids.push_back(DZ_TRY(table_constraint()));
        } else {
          list->kids.push_back(DZ_TRY(column_def()));
        }
      } while (eat(TokKind::Comma));
    }
    DZ_CHECK(expect(TokKind::RParen, ")"));
    n->kids[1] = list;
    if (eat_kw(Kw::STRICT)) n->flags |= flag::kStrict;
  }
  if (eat_kw(Kw::AS)) {
    n->kids[2] = DZ_TRY(query());
  } else if (!n->kids[1]) {
    return fail(expected("( or AS"));
  }
  return n;
}

Parser::R Parser::column_def() {
  Node* n = make(NodeKind::ColumnDef);
  Node* name = DZ_TRY(ident());
  Node* type = DZ_TRY(data_type());
  n->kids = {name, type};
  while (!is(TokKind::Comma) && !is(TokKind::RParen) && !is(TokKind::Eof) && !is(TokKind::Semicolon))
    n->kids.push_back(DZ_TRY(column_option()));
  return n;
}

Parser::R Parser::column_option() {
  Node* constraint = nullptr;
  if (eat_kw(Kw::CONSTRAINT)) constraint = DZ_TRY(ident());
  Node* n = make(NodeKind::ColumnOption);
  n->kids = {constraint};
  if (eat_kws({Kw::NOT, Kw::NULL_})) {
    n->text = "NOT NULL";
  } else if (eat_kw(Kw::NULL_)) {
    n->text = "NULL";
  } else if (eat_kw(Kw::DEFAULT)) {
    n->text = "DEFAULT";
    bool saved = in_column_def_;
    in_column_def_ = true;
    auto e = expr(0);
    in_column_def_ = saved;
    n->kids.push_back(DZ_TRY(std::move(e)));
  } else if (eat_kw(Kw::UNIQUE)) {
    n->text = "UNIQUE";
    if (eat_kws({Kw::NULLS, Kw::NOT, Kw::DISTINCT})) {
      n->flags |= flag::kNullsNotDistinct;
    } else if (eat_kws({Kw::NULLS, Kw::DISTINCT})) {
      n->flags |= flag::kNullsDistinct;
    }
  } else if (eat_kws({Kw::PRIMARY, Kw::KEY})) {
    n->text = "PRIMARY KEY";
  } else if (eat_kw(Kw::CHECK)) {
    n->text = "CHECK";
    DZ_CHECK(expect(TokKind::LParen, "("));
    n->kids.push_back(DZ_TRY(expr(0)));
    DZ_CHECK(expect(TokKind::RParen, ")"));
  } else if (is_kw(Kw::REFERENCES)) {
    n->text = "REFERENCES";
    n->kids.push_back(DZ_TRY(references()));
  } else if (eat_kw(Kw::COLLATE)) {
    n->text = "COLLATE";
    n->kids.push_back(DZ_TRY(object_name()));
  } else if (eat_kw(Kw::GENERATED)) {
    if (eat_kws({Kw::BY, Kw::DEFAULT})) {
      n->flags |= flag::kByDefault;
    } else {
      DZ_CHECK(expect_kw(Kw::ALWAYS));
    }
    DZ_CHECK(expect_kw(Kw::AS));
    if (eat_kw(Kw::IDENTITY)) {
      n->text = "IDENTITY";
      if (is(TokKind::LParen)) {
        // Sequence options are kept as tokens: nothing reads them.
        int depth = 0;
        do {
          if (is(TokKind::LParen)) ++depth;
          if (is(TokKind::RParen)) --depth;
          if (is(TokKind::Eof)) return fail(expected(")"));
          n->kids.push_back(arena_.make(NodeKind::Token, token_text(peek())));
          next();
        } while (depth > 0);
      }
    } else {
      n->text = "GENERATED";
      DZ_CHECK(expect(TokKind::LParen, "("));
      n->kids.push_back(DZ_TRY(expr(0)));
      DZ_CHECK(expect(TokKind::RParen, ")"));
      if (eat_kw(Kw::STORED)) {
        n->flags |= flag::kStored;
      } else if (eat_kw(Kw::VIRTUAL)) {
        n->flags |= flag::kVirtual;
      }
    }
  } else {
    return fail(expected("a column option"));
  }
  return n;
}

Parser::R Parser::references() {
  Node* n = make(NodeKind::References);
  next();  // REFERENCES
  n->kids = {DZ_TRY(object_name()), nullptr, nullptr, nullptr};
  if (is(TokKind::LParen)) n->kids[1] = DZ_TRY(ident_list_in_parens());
  auto action = [&]() -> R {
    std::string a;
    if (eat_kws({Kw::NO, Kw::ACTION})) {
      a = "NO ACTION";
    } else if (eat_kw(Kw::RESTRICT)) {
      a = "RESTRICT";
    } else if (eat_kw(Kw::CASCADE)) {
      a = "CASCADE";
    } else if (eat_kws({Kw::SET, Kw::NULL_})) {
      a = "SET NULL";
    } else if (eat_kws({Kw::SET, Kw::DEFAULT})) {
      a = "SET DEFAULT";
    } else {
      return fail(expected("NO ACTION, RESTRICT, CASCADE, SET NULL or SET DEFAULT"));
    }
    return make(NodeKind::Ident, a);
  };
  while (is_kw(Kw::ON) && (is_kw(Kw::DELETE, 1) || is_kw(Kw::UPDATE, 1))) {
    next();
    bool del = is_kw(Kw::DELETE);
    next();
    Node* a = DZ_TRY(action());
    n->kids[del ? 2 : 3] = a;
  }
  if (eat_kw(Kw::DEFERRABLE)) {
    n->text = "DEFERRABLE";
  } else if (eat_kws({Kw::NOT, Kw::DEFERRABLE})) {
    n->text = "NOT DEFERRABLE";
  }
  if (eat_kws({Kw::INITIALLY, Kw::DEFERRED})) {
    n->text += n->text.empty() ? "INITIALLY DEFERRED" : " INITIALLY DEFERRED";
  } else if (eat_kws({Kw::INITIALLY, Kw::IMMEDIATE})) {
    n->text += n->text.empty() ? "INITIALLY IMMEDIATE" : " INITIALLY IMMEDIATE";
  }
  return n;
}

Parser::R Parser::table_constraint() {
  Node* name = nullptr;
  if (eat_kw(Kw::CONSTRAINT)) name = DZ_TRY(ident());
  Node* n = make(NodeKind::TableConstraint);
  n->kids = {name};
  auto entries = [&]() -> R {
    DZ_CHECK(expect(TokKind::LParen, "("));
    Node* list = make(NodeKind::List);
    do {
      list->kids.push_back(DZ_TRY(expr(0)));
    } while (eat(TokKind::Comma));
    DZ_CHECK(expect(TokKind::RParen, ")"));
    return list;
  };
  if (eat_kw(Kw::UNIQUE)) {
    n->text = "UNIQUE";
    if (eat_kws({Kw::NULLS, Kw::NOT, Kw::DISTINCT})) {
      n->flags |= flag::kNullsNotDistinct;
    } else if (eat_kws({Kw::NULLS, Kw::DISTINCT})) {
      n->flags |= flag::kNullsDistinct;
    }
    n->kids.push_back(DZ_TRY(entries()));
  } else if (eat_kws({Kw::PRIMARY, Kw::KEY})) {
    n->text = "PRIMARY KEY";
    n->kids.push_back(DZ_TRY(entries()));
  } else if (eat_kws({Kw::FOREIGN, Kw::KEY})) {
    n->text = "FOREIGN KEY";
    n->kids.push_back(DZ_TRY(ident_list_in_parens()));
    if (!is_kw(Kw::REFERENCES)) return fail(expected("REFERENCES"));
    n->kids.push_back(DZ_TRY(references()));
  } else if (eat_kw(Kw::CHECK)) {
    n->text = "CHECK";
    DZ_CHECK(expect(TokKind::LParen, "("));
    n->kids.push_back(DZ_TRY(expr(0)));
    DZ_CHECK(expect(TokKind::RParen, ")"));
  } else {
    return fail(expected("UNIQUE, PRIMARY KEY, FOREIGN KEY or CHECK"));
  }
  return n;
}

Parser::R Parser::create_index() {
  Node* n = make(NodeKind::CreateIndex);
  if (eat_kw(Kw::UNIQUE)) n->flags |= flag::kUnique;
  next();  // INDEX
  if (eat_kw(Kw::CONCURRENTLY)) n->flags |= flag::kConcurrently;
  if (eat_kws({Kw::IF, Kw::NOT, Kw::EXISTS})) n->flags |= flag::kIfNotExists;
  n->kids.assign(7, nullptr);
  if (!is_kw(Kw::ON)) n->kids[0] = DZ_TRY(object_name());
  DZ_CHECK(expect_kw(Kw::ON));
  if (eat_kw(Kw::ONLY)) n->flags |= flag::kOnly;
  n->kids[1] = DZ_TRY(object_name());
  if (eat_kw(Kw::USING)) n->kids[2] = DZ_TRY(ident());
  DZ_CHECK(expect(TokKind::LParen, "("));
  Node* keys = make(NodeKind::List);
  do {
    Node* key = make(NodeKind::IndexKey);
    Node* e = DZ_TRY(expr(0));
    key->kids = {e, nullptr};
    if (is(TokKind::Word) && !is_kw(Kw::ASC) && !is_kw(Kw::DESC) && !is_kw(Kw::NULLS))
      key->kids[1] = DZ_TRY(object_name());
    if (eat_kw(Kw::ASC)) {
      key->flags |= flag::kAsc;
    } else if (eat_kw(Kw::DESC)) {
      key->flags |= flag::kDesc;
    }
    if (eat_kws({Kw::NULLS, Kw::FIRST})) {
      key->flags |= flag::kNullsFirst;
    } else if (eat_kws({Kw::NULLS, Kw::LAST})) {
      key->flags |= flag::kNullsLast;
    }
    keys->kids.push_back(key);
  } while (eat(TokKind::Comma));
  DZ_CHECK(expect(TokKind::RParen, ")"));
  n->kids[3] = keys;
  if (eat_kw(Kw::INCLUDE)) n->kids[4] = DZ_TRY(ident_list_in_parens());
  if (eat_kws({Kw::NULLS, Kw::NOT, Kw::DISTINCT})) {
    n->flags |= flag::kNullsNotDistinct;
  } else if (eat_kws({Kw::NULLS, Kw::DISTINCT})) {
    n->flags |= flag::kNullsDistinct;
  }
  if (eat_kw(Kw::WITH)) {
    DZ_CHECK(expect(TokKind::LParen, "("));
    Node* list = make(NodeKind::List);
    do {
      list->kids.push_back(DZ_TRY(expr(0)));
    } while (eat(TokKind::Comma));
    DZ_CHECK(expect(TokKind::RParen, ")"));
    n->kids[5] = list;
  }
  if (eat_kw(Kw::WHERE)) n->kids[6] = DZ_TRY(expr(0));
  return n;
}

Parser::R Parser::create_view(uint32_t flags) {
  Node* n = make(NodeKind::CreateView, {}, flags);
  next();  // VIEW
  if (eat_kws({Kw::IF, Kw::NOT, Kw::EXISTS})) n->flags |= flag::kIfNotExists;
  n->kids = {DZ_TRY(object_name()), nullptr, nullptr};
  if (is(TokKind::LParen)) n->kids[1] = DZ_TRY(ident_list_in_parens());
  DZ_CHECK(expect_kw(Kw::AS));
  n->kids[2] = DZ_TRY(query());
  if (eat_kws({Kw::WITH, Kw::DATA})) {
    n->flags |= flag::kWithData;
  } else if (eat_kws({Kw::WITH, Kw::NO, Kw::DATA})) {
    n->flags |= flag::kWithNoData;
  }
  return n;
}

Parser::R Parser::create_trigger(uint32_t flags) {
  Node* n = make(NodeKind::CreateTrigger, {}, flags);
  next();  // TRIGGER
  n->kids.assign(8, nullptr);
  n->kids[0] = DZ_TRY(ident());
  if (eat_kw(Kw::BEFORE)) {
    n->text = "BEFORE";
  } else if (eat_kw(Kw::AFTER)) {
    n->text = "AFTER";
  } else if (eat_kws({Kw::INSTEAD, Kw::OF})) {
    n->text = "INSTEAD OF";
  }
  Node* events = make(NodeKind::List);
  if (!is_kw(Kw::ON)) {
    do {
      Node* ev;
      if (eat_kw(Kw::INSERT)) {
        ev = make(NodeKind::TriggerEvent, "INSERT");
      } else if (eat_kw(Kw::DELETE)) {
        ev = make(NodeKind::TriggerEvent, "DELETE");
      } else if (eat_kw(Kw::TRUNCATE)) {
        ev = make(NodeKind::TriggerEvent, "TRUNCATE");
      } else if (eat_kw(Kw::UPDATE)) {
        ev = make(NodeKind::TriggerEvent, "UPDATE");
        if (eat_kw(Kw::OF)) {
          do {
            ev->kids.push_back(DZ_TRY(ident()));
          } while (eat(TokKind::Comma));
        }
      } else {
        return fail(expected("INSERT, UPDATE, DELETE or TRUNCATE"));
      }
      events->kids.push_back(ev);
    } while (eat_kw(Kw::OR));
  }
  n->kids[1] = events;
  DZ_CHECK(expect_kw(Kw::ON));
  n->kids[2] = DZ_TRY(object_name());
  if (eat_kw(Kw::REFERENCING)) {
    Node* list = make(NodeKind::List);
    while (is_kw(Kw::NEW) || is_kw(Kw::OLD)) {
      Node* r = make(NodeKind::Referencing, is_kw(Kw::NEW) ? "NEW" : "OLD");
      next();
      DZ_CHECK(expect_kw(Kw::TABLE));
      eat_kw(Kw::AS);
      r->kids = {DZ_TRY(ident())};
      list->kids.push_back(r);
    }
    if (list->kids.empty()) return fail(expected("NEW TABLE or OLD TABLE"));
    n->kids[3] = list;
  }
  if (eat_kw(Kw::FOR)) {
    if (eat_kw(Kw::EACH)) n->flags |= flag::kEachWord;
    if (eat_kw(Kw::ROW)) {
      n->kids[4] = make(NodeKind::Ident, "ROW");
    } else if (eat_kw(Kw::STATEMENT)) {
      n->kids[4] = make(NodeKind::Ident, "STATEMENT");
    } else {
      return fail(expected("ROW or STATEMENT"));
    }
  }
  if (eat_kw(Kw::WHEN)) {
    DZ_CHECK(expect(TokKind::LParen, "("));
    n->kids[5] = DZ_TRY(expr(0));
    DZ_CHECK(expect(TokKind::RParen, ")"));
  }
  if (eat_kw(Kw::EXECUTE)) {
    if (!eat_kw(Kw::FUNCTION) && !eat_kw(Kw::PROCEDURE)) return fail(expected("FUNCTION or PROCEDURE"));
    Node* fname = DZ_TRY(object_name());
    if (!is(TokKind::LParen)) return fail(expected("("));
    n->kids[7] = DZ_TRY(function_call(fname));
    return n;
  }
  Node* body = make(NodeKind::List);
  if (eat_kw(Kw::BEGIN)) {
    n->flags |= flag::kBeginEnd;
    while (true) {
      while (eat(TokKind::Semicolon)) {
      }
      if (eat_kw(Kw::END)) break;
      body->kids.push_back(DZ_TRY(statement()));
      if (!is(TokKind::Semicolon) && !is_kw(Kw::END)) return fail(expected("; or END"));
    }
  } else {
    body->kids.push_back(DZ_TRY(statement()));
  }
  n->kids[6] = body;
  return n;
}

Parser::R Parser::alter_table() {
  Node* n = make(NodeKind::AlterTable);
  next();
  next();  // ALTER TABLE
  if (eat_kws({Kw::IF, Kw::EXISTS})) n->flags |= flag::kIfExists;
  if (eat_kw(Kw::ONLY)) n->flags |= flag::kOnly;
  n->kids.push_back(DZ_TRY(object_name()));
  do {
    n->kids.push_back(DZ_TRY(alter_op()));
  } while (eat(TokKind::Comma));
  return n;
}

Parser::R Parser::alter_op() {
  Node* n = make(NodeKind::AlterOp);
  auto cascade = [&] {
    if (eat_kw(Kw::CASCADE)) {
      n->flags |= flag::kCascade;
    } else if (eat_kw(Kw::RESTRICT)) {
      n->flags |= flag::kRestrict;
    }
  };
  auto action_start = [&](size_t k) {
    return is_kw(Kw::ADD, k) || is_kw(Kw::DROP, k) || is_kw(Kw::RENAME, k) || is_kw(Kw::ALTER, k) ||
           is_kw(Kw::ENABLE, k) || is_kw(Kw::DISABLE, k) || is_kw(Kw::OWNER, k);
  };
  if (eat_kw(Kw::ADD)) {
    if (is_kw(Kw::CONSTRAINT) || is_kw(Kw::UNIQUE) || is_kw(Kw::PRIMARY) || is_kw(Kw::FOREIGN) || is_kw(Kw::CHECK)) {
      n->text = "ADD CONSTRAINT";
      n->kids.push_back(DZ_TRY(table_constraint()));
      return n;
    }
    n->text = eat_kw(Kw::COLUMN) ? "ADD COLUMN" : "ADD";
    if (eat_kws({Kw::IF, Kw::NOT, Kw::EXISTS})) n->flags |= flag::kIfNotExists;
    n->kids.push_back(DZ_TRY(column_def()));
    return n;
  }
  if (eat_kw(Kw::DROP)) {
    if (eat_kw(Kw::CONSTRAINT)) {
      n->text = "DROP CONSTRAINT";
      if (eat_kws({Kw::IF, Kw::EXISTS})) n->flags |= flag::kIfExists;
      n->kids.push_back(DZ_TRY(ident()));
      cascade();
      return n;
    }
    n->text = eat_kw(Kw::COLUMN) ? "DROP COLUMN" : "DROP";
    if (eat_kws({Kw::IF, Kw::EXISTS})) n->flags |= flag::kIfExists;
    n->kids.push_back(DZ_TRY(ident()));
    // DROP COLUMN a, b: a comma not followed by an action names a column.
    while (is(TokKind::Comma) && is(TokKind::Word, 1) && !action_start(1)) {
      next();
      n->kids.push_back(DZ_TRY(ident()));
    }
    cascade();
    return n;
  }
  if (eat_kw(Kw::RENAME)) {
    if (eat_kw(Kw::TO) || eat_kw(Kw::AS)) {
      n->text = "RENAME TO";
      n->kids.push_back(DZ_TRY(object_name()));
      return n;
    }
    if (eat_kw(Kw::CONSTRAINT)) {
      n->text = "RENAME CONSTRAINT";
    } else {
      n->text = eat_kw(Kw::COLUMN) ? "RENAME COLUMN" : "RENAME";
    }
    n->kids.push_back(DZ_TRY(ident()));
    DZ_CHECK(expect_kw(Kw::TO));
    n->kids.push_back(DZ_TRY(ident()));
    return n;
  }
  if (eat_kw(Kw::ALTER)) {
    eat_kw(Kw::COLUMN);
    n->text = "ALTER COLUMN";
    n->kids.push_back(DZ_TRY(ident()));
    Node* a = make(NodeKind::AlterColumnAction);
    if (eat_kws({Kw::SET, Kw::NOT, Kw::NULL_})) {
      a->text = "SET NOT NULL";
    } else if (eat_kws({Kw::DROP, Kw::NOT, Kw::NULL_})) {
      a->text = "DROP NOT NULL";
    } else if (eat_kws({Kw::SET, Kw::DEFAULT})) {
      a->text = "SET DEFAULT";
      a->kids.push_back(DZ_TRY(expr(0)));
    } else if (eat_kws({Kw::DROP, Kw::DEFAULT})) {
      a->text = "DROP DEFAULT";
    } else if (eat_kws({Kw::SET, Kw::DATA, Kw::TYPE})) {
      a->text = "SET DATA TYPE";
      a->kids.push_back(DZ_TRY(data_type()));
    } else if (eat_kw(Kw::TYPE)) {
      a->text = "TYPE";
      a->kids.push_back(DZ_TRY(data_type()));
    } else {
      return fail(expected("SET NOT NULL, DROP NOT NULL, SET DEFAULT, DROP DEFAULT or TYPE"));
    }
    n->kids.push_back(a);
    return n;
  }
  if (eat_kw(Kw::ENABLE)) {
    if (eat_kws({Kw::ALWAYS, Kw::TRIGGER})) {
      n->text = "ENABLE ALWAYS TRIGGER";
    } else if (eat_kws({Kw::REPLICA, Kw::TRIGGER})) {
      n->text = "ENABLE REPLICA TRIGGER";
    } else {
      DZ_CHECK(expect_kw(Kw::TRIGGER));
      n->text = "ENABLE TRIGGER";
    }
    n->kids.push_back(DZ_TRY(ident()));
    return n;
  }
  if (eat_kw(Kw::DISABLE)) {
    DZ_CHECK(expect_kw(Kw::TRIGGER));
    n->text = "DISABLE TRIGGER";
    n->kids.push_back(DZ_TRY(ident()));
    return n;
  }
  if (eat_kws({Kw::OWNER, Kw::TO})) {
    n->text = "OWNER TO";
    n->kids.push_back(DZ_TRY(ident()));
    return n;
  }
  return fail(expected("an ALTER TABLE operation"));
}

Parser::R Parser::drop() {
  size_t start = i_;
  next();  // DROP
  if (is_kw(Kw::TRIGGER)) {
    next();
    Node* n = make(NodeKind::DropTrigger);
    if (eat_kws({Kw::IF, Kw::EXISTS})) n->flags |= flag::kIfExists;
    n->kids = {DZ_TRY(object_name()), nullptr};
    if (eat_kw(Kw::ON)) n->kids[1] = DZ_TRY(object_name());
    if (eat_kw(Kw::CASCADE)) {
      n->flags |= flag::kCascade;
    } else if (eat_kw(Kw::RESTRICT)) {
      n->flags |= flag::kRestrict;
    }
    return n;
  }
  Node* n = make(NodeKind::Drop);
  if (eat_kw(Kw::TABLE)) {
    n->text = "TABLE";
  } else if (eat_kw(Kw::VIEW)) {
    n->text = "VIEW";
  } else if (eat_kws({Kw::MATERIALIZED, Kw::VIEW})) {
    n->text = "MATERIALIZED VIEW";
  } else if (eat_kw(Kw::INDEX)) {
    n->text = "INDEX";
    if (eat_kw(Kw::CONCURRENTLY)) n->flags |= flag::kConcurrently;
  } else {
    return opaque(start);
  }
  if (eat_kws({Kw::IF, Kw::EXISTS})) n->flags |= flag::kIfExists;
  do {
    n->kids.push_back(DZ_TRY(object_name()));
  } while (eat(TokKind::Comma));
  if (eat_kw(Kw::CASCADE)) {
    n->flags |= flag::kCascade;
  } else if (eat_kw(Kw::RESTRICT)) {
    n->flags |= flag::kRestrict;
  }
  return n;
}

Parser::R Parser::truncate() {
  Node* n = make(NodeKind::Truncate);
  next();  // TRUNCATE
  if (eat_kw(Kw::TABLE)) n->flags |= flag::kTableWord;
  if (eat_kw(Kw::ONLY)) n->flags |= flag::kOnly;
  do {
    Node* name = DZ_TRY(object_name());
    if (eat_op("*")) name->flags |= flag::kStar;
    n->kids.push_back(name);
  } while (eat(TokKind::Comma));
  if (eat_kws({Kw::RESTART, Kw::IDENTITY})) {
    n->text = "RESTART IDENTITY";
  } else if (eat_kws({Kw::CONTINUE, Kw::IDENTITY})) {
    n->text = "CONTINUE IDENTITY";
  }
  if (eat_kw(Kw::CASCADE)) {
    n->flags |= flag::kCascade;
  } else if (eat_kw(Kw::RESTRICT)) {
    n->flags |= flag::kRestrict;
  }
  return n;
}

Parser::R Parser::begin_stmt() {
  Node* n = make(NodeKind::Begin);
  if (eat_kw(Kw::START)) {
    DZ_CHECK(expect_kw(Kw::TRANSACTION));
    n->text = "START TRANSACTION";
  } else {
    next();  // BEGIN
    n->text = "BEGIN";
    if (eat_kw(Kw::WORK)) {
      n->text = "BEGIN WORK";
    } else if (eat_kw(Kw::TRANSACTION)) {
      n->text = "BEGIN TRANSACTION";
    }
  }
  while (true) {
    std::string mode;
    if (eat_kws({Kw::READ, Kw::ONLY})) {
      mode = "READ ONLY";
    } else if (eat_kws({Kw::READ, Kw::WRITE})) {
      mode = "READ WRITE";
    } else if (eat_kws({Kw::NOT, Kw::DEFERRABLE})) {
      mode = "NOT DEFERRABLE";
    } else if (eat_kw(Kw::DEFERRABLE)) {
      mode = "DEFERRABLE";
    } else if (eat_kws({Kw::ISOLATION, Kw::LEVEL})) {
      if (eat_kw(Kw::SERIALIZABLE)) {
        mode = "ISOLATION LEVEL SERIALIZABLE";
      } else if (eat_kws({Kw::REPEATABLE, Kw::READ})) {
        mode = "ISOLATION LEVEL REPEATABLE READ";
      } else if (eat_kws({Kw::READ, Kw::COMMITTED})) {
        mode = "ISOLATION LEVEL READ COMMITTED";
      } else if (eat_kws({Kw::READ, Kw::UNCOMMITTED})) {
        mode = "ISOLATION LEVEL READ UNCOMMITTED";
      } else {
        return fail(expected("an isolation level"));
      }
    } else {
      if (!n->kids.empty()) return fail(expected("a transaction mode"));
      break;
    }
    n->kids.push_back(make(NodeKind::Ident, mode));
    if (!eat(TokKind::Comma)) {
      if (!(is_kw(Kw::READ) || is_kw(Kw::ISOLATION) || is_kw(Kw::DEFERRABLE) || is_kw(Kw::NOT))) break;
    }
  }
  return n;
}

Parser::R Parser::commit_or_rollback() {
  bool rollback = is_kw(Kw::ROLLBACK);
  Node* n = make(rollback ? NodeKind::Rollback : NodeKind::Commit);
  if (!rollback) n->text = is_kw(Kw::END) ? "END" : "COMMIT";
  next();
  if (!eat_kw(Kw::WORK)) eat_kw(Kw::TRANSACTION);
  if (eat_kws({Kw::AND, Kw::NO, Kw::CHAIN})) {
    n->flags |= flag::kNoChain;
  } else if (eat_kws({Kw::AND, Kw::CHAIN})) {
    n->flags |= flag::kChain;
  }
  if (rollback && eat_kw(Kw::TO)) {
    if (eat_kw(Kw::SAVEPOINT)) n->flags |= flag::kSavepointWord;
    n->kids = {DZ_TRY(ident())};
  }
  return n;
}

Parser::R Parser::set_stmt() {
  size_t start = i_;
  next();  // SET
  uint32_t f = 0;
  std::string scope;
  if (eat_kw(Kw::LOCAL)) {
    f |= flag::kLocal;
    scope = "LOCAL";
  } else if (eat_kw(Kw::SESSION)) {
    f |= flag::kSession;
    scope = "SESSION";
  } else if (is_kw(Kw::GLOBAL) && is(TokKind::Word, 1)) {
    next();
    scope = "GLOBAL";
  }
  // DEFAULT and LOCAL stand as words where a value is expected.
  auto value = [&]() -> R {
    if (is(TokKind::Word) && !peek().quoted && (is_kw(Kw::DEFAULT) || is_kw(Kw::LOCAL) || is_kw(Kw::ON)) &&
        (is(TokKind::Comma, 1) || is(TokKind::Semicolon, 1) || is(TokKind::Eof, 1) || is_kw(Kw::END, 1)))
      return ident();
    return expr(0);
  };
  if (is_kw(Kw::TIME) && is_kw(Kw::ZONE, 1) && scope != "GLOBAL") {
    next();
    next();
    Node* n = make(NodeKind::SetTimeZone, {}, f);
    n->kids = {DZ_TRY(value())};
    return n;
  }
  if (is(TokKind::Word)) {
    size_t save = i_;
    auto name = object_name();
    if (name && (is_op("=") || is_kw(Kw::TO))) {
      Node* n = make(NodeKind::SetVariable, scope);
      if (eat_kw(Kw::TO)) {
        n->flags |= flag::kTo;
      } else {
        next();
      }
      n->kids.push_back(*name);
      do {
        n->kids.push_back(DZ_TRY(value()));
      } while (eat(TokKind::Comma));
      return n;
    }
    i_ = save;
  }
  return opaque(start);
}

Parser::R Parser::explain() {
  Node* n = make(NodeKind::Explain);
  next();  // EXPLAIN
  n->kids = {nullptr, nullptr, nullptr};
  if (eat_kw(Kw::ANALYZE) || eat_kw(Kw::ANALYSE)) n->flags |= flag::kAnalyze;
  if (eat_kw(Kw::VERBOSE)) n->flags |= flag::kVerbose;
  if (generic_ && eat_kws({Kw::QUERY, Kw::PLAN})) n->flags |= flag::kQueryPlan;
  if (generic_ && eat_kw(Kw::ESTIMATE)) n->flags |= flag::kEstimate;
  if (generic_ && is_kw(Kw::FORMAT)) {
    next();
    n->text = eat_op("=") ? "FORMAT=" : "FORMAT";
    n->kids[2] = DZ_TRY(ident());
  }
  if (is(TokKind::LParen) && !starts_query(1) && !is(TokKind::LParen, 1)) {
    next();
    Node* list = make(NodeKind::List);
    do {
      Node* opt = make(NodeKind::ExplainOption);
      Node* name = DZ_TRY(ident());
      Node* v = nullptr;
      if (!is(TokKind::Comma) && !is(TokKind::RParen)) {
        if (is(TokKind::Word) && (is(TokKind::Comma, 1) || is(TokKind::RParen, 1)) && !is_kw(Kw::TRUE) &&
            !is_kw(Kw::FALSE)) {
          v = DZ_TRY(ident());
        } else {
          v = DZ_TRY(expr(0));
        }
      }
      opt->kids = {name, v};
      list->kids.push_back(opt);
    } while (eat(TokKind::Comma));
    DZ_CHECK(expect(TokKind::RParen, ")"));
    n->kids[1] = list;
  }
  n->kids[0] = DZ_TRY(statement());
  return n;
}

}  // namespace dz::sql::parser
