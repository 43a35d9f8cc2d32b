// SQL text from syntax trees. The tree keeps the written parentheses as
// Nested nodes, so the printer adds none: printing a parsed tree and parsing
// the text again gives the same tree. Keywords print in upper case; names,
// numbers, strings and the spellings the tree records ("< #>", CAST vs ::,
// NOT IN vs NOT ... IN) print as written.
#include "sql/parser/parser.hpp"

namespace dz::sql::parser {
namespace {

class Printer {
 public:
  explicit Printer(std::string& out) : o_(out) {}

  void node(const Node* n);

 private:
  void kw(std::string_view s) { o_ += s; }
  void sp() { o_ += ' '; }
  void list(const std::vector<Node*>& v, size_t from = 0, std::string_view sep = ", ") {
    for (size_t i = from; i < v.size(); ++i) {
      if (i > from) o_ += sep;
      node(v[i]);
    }
  }
  void paren_list(const Node* l) {
    o_ += '(';
    list(l->kids);
    o_ += ')';
  }
  void ident(const Node* n) {
    if (!n->has(flag::kQuoted)) {
      o_ += n->text;
      return;
    }
    o_ += '"';
    for (char c : n->text) {
      if (c == '"') o_ += '"';
      o_ += c;
    }
    o_ += '"';
  }
  void name(const Node* n) {
    if (n->kind == NodeKind::Ident) {
      ident(n);
      return;
    }
    for (size_t i = 0; i < n->kids.size(); ++i) {
      if (i) o_ += '.';
      ident(n->kids[i]);
    }
  }
  void string(const Node* n);
  void binary_chain(const Node* n);
  void set_op_chain(const Node* n);
  void query(const Node* n);
  void select(const Node* n);
  void function(const Node* n);
  void data_type(const Node* n);
  void window_spec(const Node* n);
  void statement(const Node* n);
  void column_option(const Node* n);
  void references(const Node* n);
  void table_constraint(const Node* n);
  void alter_op(const Node* n);
  void cascade(const Node* n) {
    if (n->has(flag::kCascade)) kw(" CASCADE");
    if (n->has(flag::kRestrict)) kw(" RESTRICT");
  }
  void opt(std::string_view prefix, const Node* n) {
    if (!n) return;
    o_ += prefix;
    node(n);
  }

  std::string& o_;
};

void Printer::string(const Node* n) {
  switch (n->str_kind()) {
    case StrKind::Plain:
      o_ += '\'';
      for (char c : n->text) {
        if (c == '\'') o_ += '\'';
        o_ += c;
      }
      o_ += '\'';
      return;
    case StrKind::Escape: o_ += "E'"; break;
    case StrKind::National: o_ += "N'"; break;
    case StrKind::Hex: o_ += "X'"; break;
    case StrKind::Bit: o_ += "B'"; break;
    case StrKind::Unicode: o_ += "U&'"; break;
    case StrKind::Dollar: {
      std::string tag = "$" + n->kids[0]->text + "$";
      o_ += tag;
      o_ += n->text;
      o_ += tag;
      return;
    }
  }
  o_ += n->text;
  o_ += '\'';
}

// A left-leaning chain (a + b + c + ...) prints without recursing down its
// left side, so that chains of any length print.
void Printer::binary_chain(const Node* n) {
  std::vector<const Node*> spine;
  const Node* cur = n;
  while (cur->kind == NodeKind::Binary) {
    spine.push_back(cur);
    cur = cur->kids[0];
  }
  node(cur);
  for (size_t i = spine.size(); i-- > 0;) {
    const Node* b = spine[i];
    sp();
    o_ += b->has(flag::kSpaced) ? std::string_view("< #>") : std::string_view(b->text);
    sp();
    node(b->kids[1]);
  }
}

void Printer::set_op_chain(const Node* n) {
  std::vector<const Node*> spine;
  const Node* cur = n;
  while (cur->kind == NodeKind::SetOp) {
    spine.push_back(cur);
    cur = cur->kids[0];
  }
  node(cur);
  for (size_t i = spine.size(); i-- > 0;) {
    const Node* s = spine[i];
    sp();
    o_ += s->text;
    if (s->has(flag::kAll)) kw(" ALL");
    if (s->has(flag::kDistinct)) kw(" DISTINCT");
    if (s->has(flag::kByName)) kw(" BY NAME");
    sp();
    node(s->kids[1]);
  }
}

void Printer::data_type(const Node* n) {
  name(n->kids[0]);
  bool before = n->has(flag::kWordsBeforeMods);
  if (before && !n->text.empty()) {
    sp();
    o_ += n->text;
  }
  if (n->has(flag::kParens)) {
    o_ += '(';
    for (size_t i = 1; i < n->kids.size(); ++i) {
      if (i > 1) o_ += ", ";
      const Node* m = n->kids[i];
      if (m->kind == NodeKind::Ident) {
        ident(m);
      } else if (m->kind == NodeKind::String) {
        string(m);
      } else {
        o_ += m->text;
      }
    }
    o_ += ')';
  }
  if (!before && !n->text.empty()) {
    sp();
    o_ += n->text;
  }
  for (uint32_t d = n->flags >> flag::kArrayShift; d > 0; --d) o_ += "[]";
}

void Printer::window_spec(const Node* n) {
  o_ += '(';
  bool first = true;
  auto gap = [&] {
    if (!first) sp();
    first = false;
  };
  if (n->kids[0]) {
    gap();
    ident(n->kids[0]);
  }
  if (n->kids[1]) {
    gap();
    kw("PARTITION BY ");
    list(n->kids[1]->kids);
  }
  if (n->kids[2]) {
    gap();
    kw("ORDER BY ");
    list(n->kids[2]->kids);
  }
  if (n->kids[3]) {
    gap();
    node(n->kids[3]);
  }
  o_ += ')';
}

void Printer::function(const Node* n) {
  name(n->kids[0]);
  if (n->kids[1]) node(n->kids[1]);
  if (n->kids[4]) {
    kw(" WITHIN GROUP (ORDER BY ");
    list(n->kids[4]->kids);
    o_ += ')';
  }
  if (n->kids[2]) {
    kw(" FILTER (WHERE ");
    node(n->kids[2]);
    o_ += ')';
  }
  if (!n->text.empty()) {
    sp();
    o_ += n->text;
  }
  if (const Node* over = n->kids[3]) {
    kw(" OVER ");
    if (over->kind == NodeKind::Ident) {
      ident(over);
    } else {
      window_spec(over);
    }
  }
}

void Printer::query(const Node* n) {
  if (n->kids[0]) {
    node(n->kids[0]);
    sp();
  }
  node(n->kids[1]);
  if (n->has(flag::kOrderByAll)) kw(" ORDER BY ALL");
  if (n->kids[2]) {
    kw(" ORDER BY ");
    list(n->kids[2]->kids);
  }
  if (n->has(flag::kLimitAll)) kw(" LIMIT ALL");
  if (n->has(flag::kLimitComma)) {
    kw(" LIMIT ");
    node(n->kids[4]);
    o_ += ", ";
    node(n->kids[3]);
  } else {
    opt(" LIMIT ", n->kids[3]);
    if (n->kids[4]) {
      opt(" OFFSET ", n->kids[4]);
      if (n->has(flag::kOffsetRow)) kw(" ROW");
      if (n->has(flag::kOffsetRows)) kw(" ROWS");
    }
  }
  opt(" ", n->kids[5]);
  if (n->kids[6]) {
    sp();
    list(n->kids[6]->kids, 0, " ");
  }
  if (n->kids[7]) {
    kw(" SETTINGS ");
    list(n->kids[7]->kids);
  }
}

void Printer::select(const Node* n) {
  kw("SELECT");
  if (n->has(flag::kAll)) kw(" ALL");
  if (n->has(flag::kDistinct)) {
    kw(" DISTINCT");
    if (n->kids[0]) {
      kw(" ON ");
      paren_list(n->kids[0]);
    }
  }
  if (n->kids[1]) {
    kw(" TOP ");
    node(n->kids[1]);
    if (n->has(flag::kTopPercent)) kw(" PERCENT");
  }
  sp();
  list(n->kids[2]->kids);
  if (n->kids[3]) {
    kw(n->has(flag::kIntoTemp) ? " INTO TEMPORARY " : " INTO ");
    name(n->kids[3]);
  }
  if (n->kids[4]) {
    kw(" FROM ");
    list(n->kids[4]->kids);
  }
  opt(" PREWHERE ", n->kids[10]);
  opt(" WHERE ", n->kids[5]);
  if (n->has(flag::kGroupByAll)) kw(" GROUP BY ALL");
  if (n->kids[6]) {
    kw(" GROUP BY ");
    list(n->kids[6]->kids);
  }
  if (!n->text.empty()) {
    sp();
    o_ += n->text;
  }
  opt(" HAVING ", n->kids[7]);
  if (n->kids[8]) {
    kw(" WINDOW ");
    list(n->kids[8]->kids);
  }
  opt(" QUALIFY ", n->kids[9]);
}

void Printer::references(const Node* n) {
  kw("REFERENCES ");
  name(n->kids[0]);
  if (n->kids[1]) {
    sp();
    paren_list(n->kids[1]);
  }
  if (n->kids[2]) {
    kw(" ON DELETE ");
    o_ += n->kids[2]->text;
  }
  if (n->kids[3]) {
    kw(" ON UPDATE ");
    o_ += n->kids[3]->text;
  }
  if (!n->text.empty()) {
    sp();
    o_ += n->text;
  }
}

void Printer::column_option(const Node* n) {
  if (n->kids[0]) {
    kw("CONSTRAINT ");
    ident(n->kids[0]);
    sp();
  }
  const std::string& t = n->text;
  if (t == "DEFAULT") {
    kw("DEFAULT ");
    node(n->kids[1]);
  } else if (t == "UNIQUE") {
    kw("UNIQUE");
    if (n->has(flag::kNullsNotDistinct)) kw(" NULLS NOT DISTINCT");
    if (n->has(flag::kNullsDistinct)) kw(" NULLS DISTINCT");
  } else if (t == "CHECK") {
    kw("CHECK (");
    node(n->kids[1]);
    o_ += ')';
  } else if (t == "REFERENCES") {
    references(n->kids[1]);
  } else if (t == "COLLATE") {
    kw("COLLATE ");
    name(n->kids[1]);
  } else if (t == "GENERATED" || t == "IDENTITY") {
    kw(n->has(flag::kByDefault) ? "GENERATED BY DEFAULT AS " : "GENERATED ALWAYS AS ");
    if (t == "IDENTITY") {
      kw("IDENTITY");
      if (n->kids.size() > 1) {
        sp();
        for (size_t i = 1; i < n->kids.size(); ++i) {
          if (i > 1) sp();
          o_ += n->kids[i]->text;
        }
      }
    } else {
      o_ += '(';
      node(n->kids[1]);
      o_ += ')';
      if (n->has(flag::kStored)) kw(" STORED");
      if (n->has(flag::kVirtual)) kw(" VIRTUAL");
    }
  } else {
    o_ += t;  // NULL, NOT NULL, PRIMARY KEY
  }
}

void Printer::table_constraint(const Node* n) {
  if (n->kids[0]) {
    kw("CONSTRAINT ");
    ident(n->kids[0]);
    sp();
  }
  o_ += n->text;
  if (n->has(flag::kNullsNotDistinct)) kw(" NULLS NOT DISTINCT");
  if (n->has(flag::kNullsDistinct)) kw(" NULLS DISTINCT");
  sp();
  if (n->text == "CHECK") {
    o_ += '(';
    node(n->kids[1]);
    o_ += ')';
  } else if (n->text == "FOREIGN KEY") {
    paren_list(n->kids[1]);
    sp();
    references(n->kids[2]);
  } else {
    paren_list(n->kids[1]);
  }
}

void Printer::alter_op(const Node* n) {
  const std::string& t = n->text;
  // The constraint prints its own CONSTRAINT name.
  o_ += t == "ADD CONSTRAINT" ? std::string_view("ADD") : std::string_view(t);
  if (n->has(flag::kIfNotExists)) kw(" IF NOT EXISTS");
  if (n->has(flag::kIfExists)) kw(" IF EXISTS");
  sp();
  if (t == "ADD CONSTRAINT") {
    table_constraint(n->kids[0]);
  } else if (t == "ADD" || t == "ADD COLUMN") {
    node(n->kids[0]);
  } else if (t == "RENAME TO") {
    name(n->kids[0]);
  } else if (t == "RENAME" || t == "RENAME COLUMN" || t == "RENAME CONSTRAINT") {
    ident(n->kids[0]);
    kw(" TO ");
    ident(n->kids[1]);
  } else if (t == "ALTER COLUMN") {
    ident(n->kids[0]);
    sp();
    node(n->kids[1]);
  } else {
    list(n->kids);  // DROP [COLUMN] names, DROP CONSTRAINT name, triggers, OWNER TO
  }
  cascade(n);
}

void Printer::statement(const Node* n) {
  switch (n->kind) {
    case NodeKind::Insert: {
      o_ += n->text;
      if (n->kids[7]) {
        kw(" OR ");
        o_ += n->kids[7]->text;
      }
      if (n->has(flag::kIgnore)) kw(" IGNORE");
      kw(" INTO ");
      name(n->kids[0]);
      if (n->kids[1]) {
        kw(" AS ");
        ident(n->kids[1]);
      }
      if (n->kids[2]) {
        sp();
        paren_list(n->kids[2]);
      }
      if (n->has(flag::kDefaultValues)) kw(" DEFAULT VALUES");
      if (n->kids[4]) {
        kw(" SET ");
        list(n->kids[4]->kids);
      }
      opt(" ", n->kids[3]);
      opt(" ", n->kids[5]);
      if (n->kids[6]) {
        kw(" RETURNING ");
        list(n->kids[6]->kids);
      }
      return;
    }
    case NodeKind::Update:
      kw("UPDATE ");
      if (n->kids[6]) {
        kw("OR ");
        o_ += n->kids[6]->text;
        sp();
      }
      node(n->kids[0]);
      kw(" SET ");
      list(n->kids[1]->kids);
      if (n->kids[2]) {
        kw(" FROM ");
        list(n->kids[2]->kids);
      }
      opt(" WHERE ", n->kids[3]);
      if (n->kids[4]) {
        kw(" RETURNING ");
        list(n->kids[4]->kids);
      }
      opt(" LIMIT ", n->kids[5]);
      return;
    case NodeKind::Delete:
      kw("DELETE ");
      if (n->kids[0]) {
        list(n->kids[0]->kids);
        sp();
      }
      if (n->has(flag::kFromWord)) kw("FROM ");
      list(n->kids[1]->kids);
      if (n->kids[2]) {
        kw(" USING ");
        list(n->kids[2]->kids);
      }
      opt(" WHERE ", n->kids[3]);
      if (n->kids[4]) {
        kw(" RETURNING ");
        list(n->kids[4]->kids);
      }
      if (n->kids[5]) {
        kw(" ORDER BY ");
        list(n->kids[5]->kids);
      }
      opt(" LIMIT ", n->kids[6]);
      return;
    case NodeKind::CreateTable:
      kw("CREATE ");
      if (n->has(flag::kOrReplace)) kw("OR REPLACE ");
      if (n->has(flag::kTemporary)) kw("TEMPORARY ");
      kw("TABLE ");
      if (n->has(flag::kIfNotExists)) kw("IF NOT EXISTS ");
      name(n->kids[0]);
      if (n->kids[1]) {
        sp();
        paren_list(n->kids[1]);
      }
      if (n->has(flag::kStrict)) kw(" STRICT");
      opt(" AS ", n->kids[2]);
      return;
    case NodeKind::AlterTable:
      kw("ALTER TABLE ");
      if (n->has(flag::kIfExists)) kw("IF EXISTS ");
      if (n->has(flag::kOnly)) kw("ONLY ");
      name(n->kids[0]);
      sp();
      list(n->kids, 1);
      return;
    case NodeKind::CreateIndex:
      kw("CREATE ");
      if (n->has(flag::kUnique)) kw("UNIQUE ");
      kw("INDEX ");
      if (n->has(flag::kConcurrently)) kw("CONCURRENTLY ");
      if (n->has(flag::kIfNotExists)) kw("IF NOT EXISTS ");
      if (n->kids[0]) {
        name(n->kids[0]);
        sp();
      }
      kw("ON ");
      if (n->has(flag::kOnly)) kw("ONLY ");
      name(n->kids[1]);
      if (n->kids[2]) {
        kw(" USING ");
        ident(n->kids[2]);
      }
      sp();
      paren_list(n->kids[3]);
      if (n->kids[4]) {
        kw(" INCLUDE ");
        paren_list(n->kids[4]);
      }
      if (n->has(flag::kNullsNotDistinct)) kw(" NULLS NOT DISTINCT");
      if (n->has(flag::kNullsDistinct)) kw(" NULLS DISTINCT");
      if (n->kids[5]) {
        kw(" WITH ");
        paren_list(n->kids[5]);
      }
      opt(" WHERE ", n->kids[6]);
      return;
    case NodeKind::CreateView:
      kw("CREATE ");
      if (n->has(flag::kOrReplace)) kw("OR REPLACE ");
      if (n->has(flag::kTemporary)) kw("TEMPORARY ");
      if (n->has(flag::kMaterialized)) kw("MATERIALIZED ");
      kw("VIEW ");
      if (n->has(flag::kIfNotExists)) kw("IF NOT EXISTS ");
      name(n->kids[0]);
      if (n->kids[1]) {
        sp();
        paren_list(n->kids[1]);
      }
      kw(" AS ");
      node(n->kids[2]);
      if (n->has(flag::kWithData)) kw(" WITH DATA");
      if (n->has(flag::kWithNoData)) kw(" WITH NO DATA");
      return;
    case NodeKind::CreateTrigger: {
      kw("CREATE ");
      if (n->has(flag::kOrReplace)) kw("OR REPLACE ");
      if (n->has(flag::kConstraint)) kw("CONSTRAINT ");
      kw("TRIGGER ");
      ident(n->kids[0]);
      if (!n->text.empty()) {
        sp();
        o_ += n->text;
      }
      for (size_t i = 0; i < n->kids[1]->kids.size(); ++i) {
        kw(i ? " OR " : " ");
        node(n->kids[1]->kids[i]);
      }
      kw(" ON ");
      name(n->kids[2]);
      if (n->kids[3]) {
        kw(" REFERENCING ");
        list(n->kids[3]->kids, 0, " ");
      }
      if (n->kids[4]) {
        kw(n->has(flag::kEachWord) ? " FOR EACH " : " FOR ");
        o_ += n->kids[4]->text;
      }
      if (n->kids[5]) {
        kw(" WHEN (");
        node(n->kids[5]);
        o_ += ')';
      }
      if (n->kids[7]) {
        kw(" EXECUTE FUNCTION ");
        node(n->kids[7]);
        return;
      }
      const Node* body = n->kids[6];
      if (n->has(flag::kBeginEnd)) {
        kw(" BEGIN ");
        for (const Node* s : body->kids) {
          node(s);
          kw("; ");
        }
        kw("END");
      } else {
        sp();
        node(body->kids[0]);
      }
      return;
    }
    case NodeKind::Drop:
      kw("DROP ");
      o_ += n->text;
      if (n->has(flag::kConcurrently)) kw(" CONCURRENTLY");
      if (n->has(flag::kIfExists)) kw(" IF EXISTS");
      sp();
      for (size_t i = 0; i < n->kids.size(); ++i) {
        if (i) o_ += ", ";
        name(n->kids[i]);
      }
      cascade(n);
      return;
    case NodeKind::DropTrigger:
      kw("DROP TRIGGER ");
      if (n->has(flag::kIfExists)) kw("IF EXISTS ");
      name(n->kids[0]);
      if (n->kids[1]) {
        kw(" ON ");
        name(n->kids[1]);
      }
      cascade(n);
      return;
    case NodeKind::Truncate:
      kw("TRUNCATE ");
      if (n->has(flag::kTableWord)) kw("TABLE ");
      if (n->has(flag::kOnly)) kw("ONLY ");
      for (size_t i = 0; i < n->kids.size(); ++i) {
        if (i) o_ += ", ";
        name(n->kids[i]);
        if (n->kids[i]->has(flag::kStar)) o_ += " *";
      }
      if (!n->text.empty()) {
        sp();
        o_ += n->text;
      }
      cascade(n);
      return;
    case NodeKind::Begin:
      o_ += n->text;
      for (size_t i = 0; i < n->kids.size(); ++i) {
        o_ += i ? ", " : " ";
        o_ += n->kids[i]->text;
      }
      return;
    case NodeKind::Commit:
    case NodeKind::Rollback:
      o_ += n->kind == NodeKind::Commit ? std::string_view(n->text) : std::string_view("ROLLBACK");
      if (n->has(flag::kChain)) kw(" AND CHAIN");
      if (n->has(flag::kNoChain)) kw(" AND NO CHAIN");
      if (!n->kids.empty()) {
        kw(n->has(flag::kSavepointWord) ? " TO SAVEPOINT " : " TO ");
        ident(n->kids[0]);
      }
      return;
    case NodeKind::Savepoint:
      kw("SAVEPOINT ");
      ident(n->kids[0]);
      return;
    case NodeKind::Release:
      kw(n->has(flag::kSavepointWord) ? "RELEASE SAVEPOINT " : "RELEASE ");
      ident(n->kids[0]);
      return;
    case NodeKind::SetTimeZone:
      kw("SET ");
      if (n->has(flag::kLocal)) kw("LOCAL ");
      if (n->has(flag::kSession)) kw("SESSION ");
      kw("TIME ZONE ");
      node(n->kids[0]);
      return;
    case NodeKind::SetVariable:
      kw("SET ");
      if (!n->text.empty()) {
        o_ += n->text;
        sp();
      }
      name(n->kids[0]);
      kw(n->has(flag::kTo) ? " TO " : " = ");
      list(n->kids, 1);
      return;
    case NodeKind::Explain:
      kw("EXPLAIN");
      if (n->has(flag::kAnalyze)) kw(" ANALYZE");
      if (n->has(flag::kVerbose)) kw(" VERBOSE");
      if (n->has(flag::kQueryPlan)) kw(" QUERY PLAN");
      if (n->has(flag::kEstimate)) kw(" ESTIMATE");
      if (n->kids[2]) {
        sp();
        o_ += n->text;
        if (n->text == "FORMAT") sp();
        ident(n->kids[2]);
      }
      if (n->kids[1]) {
        sp();
        paren_list(n->kids[1]);
      }
      sp();
      node(n->kids[0]);
      return;
    case NodeKind::Opaque:
      for (size_t i = 0; i < n->kids.size(); ++i) {
        if (i) sp();
        o_ += n->kids[i]->text;
      }
      return;
    default:
      return;
  }
}

void Printer::node(const Node* n) {
  switch (n->kind) {
    case NodeKind::Ident: ident(n); return;
    case NodeKind::Name: case NodeKind::CompoundIdent:
      for (size_t i = 0; i < n->kids.size(); ++i) {
        if (i) o_ += '.';
        ident(n->kids[i]);
      }
      return;
    case NodeKind::Wildcard: o_ += '*'; return;
    case NodeKind::QualifiedWildcard:
      if (n->kids[0]->kind == NodeKind::Nested) {
        node(n->kids[0]);
      } else {
        name(n->kids[0]);
      }
      o_ += ".*";
      return;
    case NodeKind::Number: case NodeKind::Bool: case NodeKind::Placeholder: case NodeKind::Token:
      o_ += n->text;
      return;
    case NodeKind::String: string(n); return;
    case NodeKind::Null: kw("NULL"); return;
    case NodeKind::TypedString:
      data_type(n->kids[0]);
      sp();
      string(n->kids[1]);
      return;
    case NodeKind::Interval:
      kw("INTERVAL ");
      node(n->kids[0]);
      if (n->kids[1]) {
        sp();
        o_ += n->kids[1]->text;
        if (n->kids[2]) o_ += "(" + n->kids[2]->text + ")";
        if (n->kids[3]) {
          kw(" TO ");
          o_ += n->kids[3]->text;
          if (n->kids[4]) o_ += "(" + n->kids[4]->text + ")";
        }
      }
      return;
    case NodeKind::Nested:
      o_ += '(';
      node(n->kids[0]);
      o_ += ')';
      return;
    case NodeKind::Tuple: paren_list(n); return;
    case NodeKind::Unary: {
      o_ += n->text;
      if (n->text == "NOT") {
        sp();
        node(n->kids[0]);
        return;
      }
      // "- -1" must not become the comment "--1", nor "-@x" one operator.
      size_t at = o_.size();
      node(n->kids[0]);
      if (o_.size() > at && is_operator_char(o_[at])) o_.insert(at, 1, ' ');
      return;
    }
    case NodeKind::Binary: binary_chain(n); return;
    case NodeKind::IsTest:
      node(n->kids[0]);
      if (n->has(flag::kSpecial)) {
        kw(n->text == "NULL" ? " ISNULL" : " NOTNULL");
      } else if (n->has(flag::kPostfix)) {
        kw(" NOT NULL");
      } else {
        kw(" IS ");
        o_ += n->text;
        opt(" ", n->kids[1]);
      }
      return;
    case NodeKind::InList: case NodeKind::InSubquery:
      node(n->kids[0]);
      kw(n->has(flag::kNegated) ? " NOT IN (" : " IN (");
      list(n->kids, 1);
      o_ += ')';
      return;
    case NodeKind::Between:
      node(n->kids[0]);
      kw(n->has(flag::kNegated) ? " NOT BETWEEN " : " BETWEEN ");
      if (n->has(flag::kSymmetric)) kw("SYMMETRIC ");
      node(n->kids[1]);
      kw(" AND ");
      node(n->kids[2]);
      return;
    case NodeKind::Like:
      node(n->kids[0]);
      kw(n->has(flag::kNegated) ? " NOT " : " ");
      o_ += n->text;
      if (n->has(flag::kAny)) kw(" ANY");
      sp();
      node(n->kids[1]);
      opt(" ESCAPE ", n->kids[2]);
      return;
    case NodeKind::Quantified:
      node(n->kids[0]);
      sp();
      o_ += n->has(flag::kSpaced) ? std::string_view("< #>") : std::string_view(n->text);
      kw(n->has(flag::kAll) ? " ALL (" : n->has(flag::kSome) ? " SOME (" : " ANY (");
      node(n->kids[1]);
      o_ += ')';
      return;
    case NodeKind::Cast:
      if (n->text == "::") {
        node(n->kids[0]);
        o_ += "::";
        data_type(n->kids[1]);
        return;
      }
      o_ += n->text;
      o_ += '(';
      node(n->kids[0]);
      kw(" AS ");
      data_type(n->kids[1]);
      opt(" FORMAT ", n->kids[2]);
      o_ += ')';
      return;
    case NodeKind::AtTimeZone:
      node(n->kids[0]);
      kw(" AT TIME ZONE ");
      node(n->kids[1]);
      return;
    case NodeKind::Extract:
      kw("EXTRACT(");
      node(n->kids[0]);
      kw(" FROM ");
      node(n->kids[1]);
      o_ += ')';
      return;
    case NodeKind::CeilFloor:
      o_ += n->text;
      o_ += '(';
      node(n->kids[0]);
      if (n->kids[1]) {
        kw(" TO ");
        node(n->kids[1]);
      }
      opt(", ", n->kids[2]);
      o_ += ')';
      return;
    case NodeKind::Position:
      kw("POSITION(");
      node(n->kids[0]);
      kw(" IN ");
      node(n->kids[1]);
      o_ += ')';
      return;
    case NodeKind::Substring:
      kw("SUBSTRING(");
      node(n->kids[0]);
      if (n->has(flag::kSpecial)) {
        opt(" FROM ", n->kids[1]);
        opt(" FOR ", n->kids[2]);
      } else {
        opt(", ", n->kids[1]);
        opt(", ", n->kids[2]);
      }
      o_ += ')';
      return;
    case NodeKind::Trim:
      kw("TRIM(");
      if (n->has(flag::kSpecial)) {
        if (!n->text.empty()) {
          o_ += n->text;
          sp();
        }
        if (n->kids[1]) {
          node(n->kids[1]);
          sp();
        }
        kw("FROM ");
        node(n->kids[0]);
      } else {
        node(n->kids[0]);
        for (size_t i = 2; i < n->kids.size(); ++i) {
          o_ += ", ";
          node(n->kids[i]);
        }
      }
      o_ += ')';
      return;
    case NodeKind::Overlay:
      kw("OVERLAY(");
      node(n->kids[0]);
      kw(" PLACING ");
      node(n->kids[1]);
      kw(" FROM ");
      node(n->kids[2]);
      opt(" FOR ", n->kids[3]);
      o_ += ')';
      return;
    case NodeKind::Collate:
      node(n->kids[0]);
      kw(" COLLATE ");
      name(n->kids[1]);
      return;
    case NodeKind::Function: function(n); return;
    case NodeKind::NamedArg:
      ident(n->kids[0]);
      sp();
      o_ += n->text;
      sp();
      node(n->kids[1]);
      return;
    case NodeKind::Case:
      kw("CASE");
      opt(" ", n->kids[0]);
      for (size_t i = 2; i + 1 < n->kids.size(); i += 2) {
        kw(" WHEN ");
        node(n->kids[i]);
        kw(" THEN ");
        node(n->kids[i + 1]);
      }
      opt(" ELSE ", n->kids[1]);
      kw(" END");
      return;
    case NodeKind::Exists:
      kw(n->has(flag::kNegated) ? "NOT EXISTS (" : "EXISTS (");
      node(n->kids[0]);
      o_ += ')';
      return;
    case NodeKind::Subquery: case NodeKind::ParenQuery:
      o_ += '(';
      node(n->kids[0]);
      o_ += ')';
      return;
    case NodeKind::Array:
      if (n->has(flag::kNamed)) kw("ARRAY");
      o_ += '[';
      list(n->kids);
      o_ += ']';
      return;
    case NodeKind::Subscript:
      node(n->kids[0]);
      o_ += '[';
      if (n->kids[1]) node(n->kids[1]);
      if (n->has(flag::kSlice)) {
        o_ += ':';
        if (n->kids[2]) node(n->kids[2]);
      }
      o_ += ']';
      return;
    case NodeKind::FieldAccess:
      node(n->kids[0]);
      o_ += '.';
      ident(n->kids[1]);
      return;
    case NodeKind::GroupingSets: case NodeKind::Cube: case NodeKind::Rollup:
      kw(n->kind == NodeKind::GroupingSets ? "GROUPING SETS " : n->kind == NodeKind::Cube ? "CUBE" : "ROLLUP");
      paren_list(n);
      return;
    case NodeKind::DataType: data_type(n); return;
    case NodeKind::List: list(n->kids); return;
    case NodeKind::Query: query(n); return;
    case NodeKind::Select: select(n); return;
    case NodeKind::SelectItem:
      node(n->kids[0]);
      opt(" ", n->kids[2]);
      if (n->kids[1]) {
        kw(" AS ");
        ident(n->kids[1]);
      }
      return;
    case NodeKind::ReplaceItem: case NodeKind::RenameItem:
      node(n->kids[0]);
      kw(" AS ");
      ident(n->kids[1]);
      return;
    case NodeKind::SetOp: set_op_chain(n); return;
    case NodeKind::Values:
      kw("VALUES ");
      for (size_t i = 0; i < n->kids.size(); ++i) {
        if (i) o_ += ", ";
        if (n->has(flag::kExplicitRow)) kw("ROW");
        paren_list(n->kids[i]);
      }
      return;
    case NodeKind::TableBody:
      kw("TABLE ");
      name(n->kids[0]);
      return;
    case NodeKind::OrderByItem:
      node(n->kids[0]);
      if (n->has(flag::kAsc)) kw(" ASC");
      if (n->has(flag::kDesc)) kw(" DESC");
      if (n->has(flag::kNullsFirst)) kw(" NULLS FIRST");
      if (n->has(flag::kNullsLast)) kw(" NULLS LAST");
      return;
    case NodeKind::WindowSpec: window_spec(n); return;
    case NodeKind::WindowFrame:
      o_ += n->text;
      if (n->has(flag::kBetween)) {
        kw(" BETWEEN ");
        node(n->kids[0]);
        kw(" AND ");
        node(n->kids[1]);
      } else {
        sp();
        node(n->kids[0]);
      }
      return;
    case NodeKind::NamedWindow:
      ident(n->kids[0]);
      kw(" AS ");
      window_spec(n->kids[1]);
      return;
    case NodeKind::FuncArgs:
      o_ += '(';
      if (n->has(flag::kDistinct)) kw("DISTINCT ");
      if (n->has(flag::kAll)) kw("ALL ");
      list(n->kids[0]->kids);
      if (n->kids[1]) {
        kw(" ORDER BY ");
        list(n->kids[1]->kids);
      }
      opt(" LIMIT ", n->kids[2]);
      if (!n->text.empty()) {
        sp();
        o_ += n->text;
      }
      o_ += ')';
      return;
    case NodeKind::With:
      kw("WITH ");
      if (n->has(flag::kRecursive)) kw("RECURSIVE ");
      list(n->kids);
      return;
    case NodeKind::Cte:
      ident(n->kids[0]);
      if (n->kids[1]) {
        sp();
        paren_list(n->kids[1]);
      }
      kw(" AS ");
      if (!n->text.empty()) {
        o_ += n->text;
        sp();
      }
      o_ += '(';
      node(n->kids[2]);
      o_ += ')';
      return;
    case NodeKind::Fetch:
      kw("FETCH ");
      o_ += n->text;
      if (n->kids[0]) {
        sp();
        node(n->kids[0]);
        if (n->has(flag::kPercent)) kw(" PERCENT");
      }
      kw(n->has(flag::kRowsWord) ? " ROWS" : " ROW");
      kw(n->has(flag::kWithTies) ? " WITH TIES" : " ONLY");
      return;
    case NodeKind::Lock:
      kw("FOR ");
      o_ += n->text;
      if (!n->kids.empty()) {
        kw(" OF ");
        list(n->kids);
      }
      if (n->has(flag::kNowait)) kw(" NOWAIT");
      if (n->has(flag::kSkipLocked)) kw(" SKIP LOCKED");
      return;
    case NodeKind::Setting:
      ident(n->kids[0]);
      o_ += " = ";
      node(n->kids[1]);
      return;
    case NodeKind::WildcardOptions: {
      const char* words[] = {"ILIKE ", "EXCLUDE ", "EXCEPT ", "REPLACE ", "RENAME "};
      bool first = true;
      for (size_t i = 0; i < 5; ++i) {
        if (!n->kids[i]) continue;
        if (!first) sp();
        first = false;
        kw(words[i]);
        if (i == 0) {
          string(n->kids[0]);
        } else {
          paren_list(n->kids[i]);
        }
      }
      return;
    }
    case NodeKind::OnConflict:
      kw("ON CONFLICT");
      if (n->kids[0]) {
        sp();
        paren_list(n->kids[0]);
      }
      if (n->kids[1]) {
        kw(" ON CONSTRAINT ");
        name(n->kids[1]);
      }
      if (n->has(flag::kDoNothing)) {
        kw(" DO NOTHING");
      } else {
        kw(" DO UPDATE SET ");
        list(n->kids[2]->kids);
        opt(" WHERE ", n->kids[3]);
      }
      return;
    case NodeKind::OnDuplicate:
      kw("ON DUPLICATE KEY UPDATE ");
      list(n->kids[0]->kids);
      return;
    case NodeKind::TriggerEvent:
      o_ += n->text;
      if (!n->kids.empty()) {
        kw(" OF ");
        list(n->kids);
      }
      return;
    case NodeKind::Referencing:
      o_ += n->text;
      kw(" TABLE AS ");
      ident(n->kids[0]);
      return;
    case NodeKind::ExplainOption:
      ident(n->kids[0]);
      opt(" ", n->kids[1]);
      return;
    case NodeKind::AlterColumnAction:
      o_ += n->text;
      opt(" ", n->kids.empty() ? nullptr : n->kids[0]);
      return;
    case NodeKind::FrameBound:
      if (!n->kids.empty()) {
        node(n->kids[0]);
        sp();
      }
      o_ += n->text;
      return;
    case NodeKind::TableWithJoins:
      node(n->kids[0]);
      for (size_t i = 1; i < n->kids.size(); ++i) {
        sp();
        node(n->kids[i]);
      }
      return;
    case NodeKind::Join:
      if (n->has(flag::kGlobal)) kw("GLOBAL ");
      if (n->has(flag::kNatural)) kw("NATURAL ");
      o_ += n->text;
      sp();
      node(n->kids[0]);
      opt(" ON ", n->kids[1]);
      if (n->kids[2]) {
        kw(" USING ");
        paren_list(n->kids[2]);
      }
      return;
    case NodeKind::TableRef:
      if (n->has(flag::kOnly)) kw("ONLY ");
      name(n->kids[0]);
      if (n->kids[1]) paren_list(n->kids[1]);
      if (n->has(flag::kWithOrdinality)) kw(" WITH ORDINALITY");
      opt(" ", n->kids[2]);
      if (n->kids[3]) {
        kw(" WITH ");
        paren_list(n->kids[3]);
      }
      opt(" ", n->kids[4]);
      return;
    case NodeKind::TableAlias:
      kw("AS ");
      ident(n->kids[0]);
      if (n->kids.size() > 1) {
        o_ += " (";
        list(n->kids, 1);
        o_ += ')';
      }
      return;
    case NodeKind::TableSample:
      kw("TABLESAMPLE ");
      ident(n->kids[0]);
      sp();
      paren_list(n->kids[1]);
      if (n->kids[2]) {
        kw(" REPEATABLE (");
        node(n->kids[2]);
        o_ += ')';
      }
      return;
    case NodeKind::Derived:
      if (n->has(flag::kLateral)) kw("LATERAL ");
      o_ += '(';
      node(n->kids[0]);
      o_ += ')';
      opt(" ", n->kids[1]);
      opt(" ", n->kids[2]);
      return;
    case NodeKind::NestedJoin:
      o_ += '(';
      node(n->kids[0]);
      o_ += ')';
      opt(" ", n->kids[1]);
      return;
    case NodeKind::JsonTable:
      kw("JSON_TABLE(");
      node(n->kids[0]);
      o_ += ", ";
      node(n->kids[1]);
      kw(" COLUMNS ");
      paren_list(n->kids[2]);
      o_ += ')';
      opt(" ", n->kids[3]);
      return;
    case NodeKind::JtColumn:
      ident(n->kids[0]);
      sp();
      data_type(n->kids[1]);
      if (n->has(flag::kExists)) kw(" EXISTS");
      opt(" PATH ", n->kids[2]);
      return;
    case NodeKind::JtOrdinality:
      ident(n->kids[0]);
      kw(" FOR ORDINALITY");
      return;
    case NodeKind::JtNested:
      kw("NESTED PATH ");
      node(n->kids[0]);
      kw(" COLUMNS ");
      paren_list(n->kids[1]);
      return;
    case NodeKind::Assignment:
      if (n->kids[0]->kind == NodeKind::Tuple) {
        paren_list(n->kids[0]);
      } else {
        name(n->kids[0]);
      }
      o_ += " = ";
      node(n->kids[1]);
      return;
    case NodeKind::ColumnDef:
      ident(n->kids[0]);
      sp();
      data_type(n->kids[1]);
      for (size_t i = 2; i < n->kids.size(); ++i) {
        sp();
        column_option(n->kids[i]);
      }
      return;
    case NodeKind::ColumnOption: column_option(n); return;
    case NodeKind::TableLike:
      kw("LIKE ");
      name(n->kids[0]);
      return;
    case NodeKind::References: references(n); return;
    case NodeKind::TableConstraint: table_constraint(n); return;
    case NodeKind::AlterOp: alter_op(n); return;
    case NodeKind::IndexKey:
      node(n->kids[0]);
      if (n->kids[1]) {
        sp();
        name(n->kids[1]);
      }
      if (n->has(flag::kAsc)) kw(" ASC");
      if (n->has(flag::kDesc)) kw(" DESC");
      if (n->has(flag::kNullsFirst)) kw(" NULLS FIRST");
      if (n->has(flag::kNullsLast)) kw(" NULLS LAST");
      return;
    default:
      statement(n);
      return;
  }
}

}  // namespace

void print_sql(const Node* n, std::string& out) {
  if (n) Printer(out).node(n);
}

std::string print_sql(const Node* n) {
  std::string out;
  print_sql(n, out);
  return out;
}

}  // namespace dz::sql::parser
