// The syntax tree of parsed SQL text.
//
// Every node has the same shape: a kind, a text, a few flag bits and an
// ordered list of children whose meaning is fixed per kind (the layouts
// below; "?" marks a child that may be null). All nodes of one parse live in
// the parse's arena and are released together, so no tree walk is needed to
// free a tree, however deep or long. Source positions are kept for messages
// and ignored by tree equality.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace dz::sql::parser {

enum class NodeKind : uint8_t {
  // ---- names ----
  Ident,          // text: the name (quotes removed, "" collapsed); flag kQuoted
  Name,           // kids: Ident... (a dotted object name, at least one part)

  // ---- expressions ----
  CompoundIdent,  // kids: Ident... (two or more parts: t.c, s.t.c)
  Wildcard,       // *  (select items, call arguments, RETURNING)
  QualifiedWildcard,  // kids: Name (t.*), or Nested ((expr).*)
  Number,         // text: the digits as written
  String,         // text: value; flags: string kind (kStr*); Dollar: kids[0] Ident holding the tag
  Bool,           // text: "TRUE" or "FALSE"
  Null,           // NULL
  Placeholder,    // text: as written ($1, $01, $, $x, ?)
  TypedString,    // kids: DataType, String (DATE '2024-01-01', JSON '{}')
  Interval,       // kids: value, leading field Ident?, leading precision Number?, last field Ident?, last precision Number?
  Nested,         // kids: expr (written parentheses)
  Tuple,          // kids: expr... ((a, b); () only inside GROUPING SETS)
  Unary,          // text: operator ("-", "+", "NOT", "~", "|/", ...); kids: operand
  Binary,         // text: operator as written ("+", "AND", "<#>", "@@_tz", "OPERATOR(pg_catalog.+)");
                  // flag kSpaced: "<#>" written as "< #>"; kids: left, right
  IsTest,         // text: "NULL", "NOT NULL", "TRUE", "NOT TRUE", "FALSE", "NOT FALSE", "UNKNOWN",
                  // "NOT UNKNOWN", "DISTINCT FROM", "NOT DISTINCT FROM", "NORMALIZED", "NOT NORMALIZED";
                  // flag kPostfix for NOT NULL written without IS, kPostfix|kSpecial for ISNULL and NOTNULL;
                  // kids: expr, right? (DISTINCT FROM)
  InList,         // flag kNegated; kids: expr, item...
  InSubquery,     // flag kNegated; kids: expr, Query
  Between,        // flag kNegated, kSymmetric; kids: expr, low, high
  Like,           // text: "LIKE", "ILIKE", "SIMILAR TO", "RLIKE", "REGEXP"; flags kNegated, kAny;
                  // kids: expr, pattern, escape?
  Quantified,     // text: operator; flag kSpaced ("< #>"); flag kAll for ALL, kSome for SOME, neither for ANY;
                  // kids: left, right (Query for a subquery, else the expression in the parentheses)
  Cast,           // text: "CAST", "TRY_CAST", "SAFE_CAST" or "::"; kids: expr, DataType, format?
  AtTimeZone,     // kids: expr, zone
  Extract,        // kids: field (Ident or String), expr
  CeilFloor,      // text: "CEIL" or "FLOOR"; kids: expr, TO field Ident?, scale?
  Position,       // kids: needle, haystack  (POSITION(needle IN haystack))
  Substring,      // flag kSpecial (FROM/FOR form); kids: expr, from?, for?
  Trim,           // text: "", "BOTH", "LEADING", "TRAILING"; flag kSpecial (FROM form);
                  // kids: expr, what?, extra comma arguments...
  Overlay,        // kids: expr, placing, from, for?
  Collate,        // kids: expr, Name
  Function,       // text: null treatment after the call ("", "IGNORE NULLS", "RESPECT NULLS");
                  // kids: Name, FuncArgs? (null: no parentheses), filter?, over (WindowSpec, or Ident naming a window)?,
                  //       within group (List of OrderByItem)?
  FuncArgs,       // flags kDistinct, kAll; text: null treatment inside ("", "IGNORE NULLS", "RESPECT NULLS");
                  // kids: List of arguments (expr, Wildcard, QualifiedWildcard, NamedArg, or a lone Query),
                  //       order by (List of OrderByItem)?, limit?
  NamedArg,       // text: "=>" or ":="; kids: Ident, value
  Case,           // kids: operand?, else?, then when/then pairs: when1, then1, when2, then2, ...
  Exists,         // flag kNegated; kids: Query
  Subquery,       // kids: Query
  Array,          // flag kNamed (ARRAY[...] vs [...]); kids: elements
  Subscript,      // flag kSlice; kids: expr, index? (lower), upper? (slices only)
  FieldAccess,    // kids: expr, Ident   ((e).f)
  GroupingSets,   // kids: expr or Tuple...
  Cube,           // kids: expr or Tuple...
  Rollup,         // kids: expr or Tuple...
  DataType,       // kids: Name, then modifiers (Number, String or Ident; a sign is kept in a Number's text)...;
                  // text: words after the name and modifiers ("PRECISION", "WITH TIME ZONE", "VARYING", "DAY TO SECOND");
                  // flag kParens (modifiers were written, possibly empty); flags >> kArrayShift: count of [] suffixes;
                  // flag kWordsBeforeMods: the words come before the modifiers (CHARACTER VARYING(10))

  // ---- queries ----
  List,           // kids: elements (a comma list)
  Query,          // kids: With?, body, order by (List of OrderByItem)?, limit?, offset?, Fetch?, locks (List of Lock)?,
                  //       settings (List)?; flags kOrderByAll, kLimitAll, kLimitComma (LIMIT offset, count),
                  //       kOffsetRow (ROW), kOffsetRows (ROWS)
  With,           // flag kRecursive; kids: Cte...
  Cte,            // text: "", "MATERIALIZED", "NOT MATERIALIZED"; kids: Ident, columns (List of Ident)?, Query
  Select,         // flags kDistinct, kAll, kTopPercent, kGroupByAll, kIntoTemp;
                  // kids: distinct on (List)?, top?, projection (List of SelectItem), into Name?,
                  //       from (List of TableWithJoins)?, where?, group by (List)?, having?, windows (List of NamedWindow)?,
                  //       qualify?, prewhere?; text: GROUP BY modifier ("WITH ROLLUP", "WITH CUBE", "WITH TOTALS") or ""
  SelectItem,     // kids: expr (Wildcard/QualifiedWildcard for * items), alias Ident?, WildcardOptions?
  WildcardOptions,  // kids: ilike String?, exclude List?, except List?, replace List?, rename List?
  ReplaceItem,    // kids: expr, Ident (REPLACE (expr AS name))
  RenameItem,     // kids: Ident, Ident (RENAME (a AS b))
  SetOp,          // text: "UNION", "INTERSECT", "EXCEPT", "MINUS"; flags kAll, kDistinct, kByName; kids: left, right
  ParenQuery,     // kids: Query (a parenthesised query as a body)
  Values,         // flag kExplicitRow; kids: rows (List of expr)...
  TableBody,      // kids: Name (TABLE t as a body)
  OrderByItem,    // flags kAsc, kDesc, kNullsFirst, kNullsLast; kids: expr
  Fetch,          // text: "FIRST" or "NEXT"; flags kRowsWord (ROWS vs ROW), kWithTies, kPercent; kids: quantity?
  Lock,           // text: "UPDATE", "NO KEY UPDATE", "SHARE", "KEY SHARE"; flags kNowait, kSkipLocked; kids: Name...
  Setting,        // kids: Ident, value (SETTINGS k = v)
  WindowSpec,     // kids: base window Ident?, partition by List?, order by List?, WindowFrame?
  WindowFrame,    // text: "ROWS", "RANGE", "GROUPS"; flag kBetween; kids: start FrameBound, end FrameBound?
  FrameBound,     // text: "UNBOUNDED PRECEDING", "PRECEDING", "CURRENT ROW", "FOLLOWING", "UNBOUNDED FOLLOWING";
                  // kids: offset? (PRECEDING, FOLLOWING)
  NamedWindow,    // kids: Ident, WindowSpec
  TableWithJoins, // kids: relation, Join...
  TableRef,       // flags kWithOrdinality, kOnly; kids: Name, args (List)?, TableAlias?, hints (List)?, TableSample?
  TableAlias,     // kids: Ident, column Ident...
  Derived,        // flag kLateral; kids: Query, TableAlias?, TableSample?
  JsonTable,      // kids: source, path, columns (List), TableAlias?
  JtColumn,       // flag kExists; kids: Ident, DataType, path?
  JtOrdinality,   // kids: Ident
  JtNested,       // kids: path, columns (List)
  NestedJoin,     // kids: TableWithJoins, TableAlias?
  TableSample,    // kids: method Ident, args (List), repeatable?
  Join,           // text: "JOIN", "LEFT JOIN", "RIGHT JOIN", "FULL JOIN", "CROSS JOIN", "SEMI JOIN", "LEFT SEMI JOIN",
                  // "RIGHT SEMI JOIN", "ANTI JOIN", "LEFT ANTI JOIN", "RIGHT ANTI JOIN", "ASOF JOIN";
                  // flags kNatural, kGlobal; kids: relation, on?, using (List of Ident)?

  // ---- statements ----
  Insert,         // text: "INSERT" or "REPLACE"; flags kIgnore, kDefaultValues; kids: Name, alias Ident?, columns List?,
                  //       source Query?, set assignments List?, OnConflict or OnDuplicate?, returning List?,
                  //       or-policy Ident? (INSERT OR REPLACE ...)
  Assignment,     // kids: target (Name, or Tuple of Names), value
  OnConflict,     // flag kDoNothing; kids: target columns (List of Ident)?, constraint Name?,
                  //       assignments (List of Assignment)?, where?
  OnDuplicate,    // kids: List of Assignment
  Update,         // kids: TableWithJoins, assignments List, from (List of TableWithJoins)?, where?, returning List?,
                  //       limit?, or-policy Ident?
  Delete,         // flag kFromWord; kids: targets before FROM (List of TableWithJoins)?, from (List of TableWithJoins),
                  //       using List?, where?,
                  //       returning List?, order by List?, limit?
  CreateTable,    // flags kOrReplace, kTemporary, kIfNotExists, kStrict; kids: Name, elements (List of ColumnDef,
                  //       TableConstraint and TableLike)?, as Query?
  TableLike,      // kids: Name (LIKE other_table among the elements)
  ColumnDef,      // kids: Ident, DataType, ColumnOption...
  ColumnOption,   // text: "NULL", "NOT NULL", "DEFAULT", "UNIQUE", "PRIMARY KEY", "CHECK", "REFERENCES",
                  //       "COLLATE", "GENERATED", "IDENTITY"; kids: constraint name Ident?, then per text:
                  //       DEFAULT/CHECK: expr; REFERENCES: References; COLLATE: Name;
                  //       GENERATED: expr; IDENTITY: the sequence options as Token nodes;
                  //       flags for UNIQUE kNullsNotDistinct/kNullsDistinct,
                  //       for GENERATED/IDENTITY kByDefault, kStored, kVirtual
  References,     // text: deferral ("", "DEFERRABLE", "NOT DEFERRABLE", then " INITIALLY DEFERRED|IMMEDIATE");
                  // kids: Name, columns (List of Ident)?, on delete Ident?, on update Ident?
  TableConstraint,// text: "UNIQUE", "PRIMARY KEY", "FOREIGN KEY", "CHECK"; flags kNullsNotDistinct, kNullsDistinct;
                  // kids: name Ident?, then UNIQUE/PRIMARY KEY: List of entries; FOREIGN KEY: List of Ident, References;
                  //       CHECK: expr
  AlterTable,     // flags kIfExists, kOnly; kids: Name, AlterOp...
  AlterOp,        // text: "ADD COLUMN", "ADD", "ADD CONSTRAINT", "DROP COLUMN", "DROP", "DROP CONSTRAINT",
                  //       "RENAME COLUMN", "RENAME", "RENAME TO", "RENAME CONSTRAINT", "ALTER COLUMN",
                  //       "ENABLE TRIGGER", "DISABLE TRIGGER", "ENABLE ALWAYS TRIGGER", "ENABLE REPLICA TRIGGER",
                  //       "OWNER TO"; flags kIfNotExists, kIfExists, kCascade, kRestrict; kids per text:
                  //       ADD [COLUMN]: ColumnDef; ADD CONSTRAINT: TableConstraint; DROP [COLUMN]: Ident...;
                  //       DROP CONSTRAINT: Ident; RENAME [COLUMN]/RENAME CONSTRAINT: Ident, Ident; RENAME TO: Name;
                  //       ALTER COLUMN: Ident, AlterColumnAction; triggers and OWNER TO: Ident
  AlterColumnAction,  // text: "SET NOT NULL", "DROP NOT NULL", "SET DEFAULT", "DROP DEFAULT", "TYPE",
                  //       "SET DATA TYPE"; kids: expr or DataType?
  CreateIndex,    // flags kUnique, kConcurrently, kIfNotExists, kOnly, kNullsDistinct, kNullsNotDistinct;
                  // kids: name Name?, table Name, using Ident?, keys (List of IndexKey), include List?, with List?, where?
  IndexKey,       // flags kAsc, kDesc, kNullsFirst, kNullsLast; kids: expr, opclass Name?
  CreateView,     // flags kOrReplace, kTemporary, kMaterialized, kIfNotExists, kWithData, kWithNoData;
                  // kids: Name, columns (List of Ident)?, Query
  CreateTrigger,  // flags kOrReplace, kConstraint, kBeginEnd, kEachWord; text: timing ("", "BEFORE", "AFTER", "INSTEAD OF");
                  // kids: Ident name, events (List of TriggerEvent), Name table, referencing (List of Referencing)?,
                  //       for each Ident ("ROW"/"STATEMENT")?, when?, body (List of statements)?, execute Function?
  TriggerEvent,   // text: "INSERT", "UPDATE", "DELETE", "TRUNCATE"; kids: OF column Ident...
  Referencing,    // text: "NEW" or "OLD"; kids: Ident
  Drop,           // text: object kind ("TABLE", "VIEW", "MATERIALIZED VIEW", "INDEX"); flags kIfExists, kCascade,
                  // kRestrict, kConcurrently; kids: Name...
  DropTrigger,    // flags kIfExists, kCascade, kRestrict; kids: Name, on table Name?
  Truncate,       // flags kTableWord, kOnly, kCascade, kRestrict; text: "", "RESTART IDENTITY", "CONTINUE IDENTITY";
                  // kids: Name... (a Name with flag kStar for a trailing *)
  Begin,          // text: "BEGIN", "BEGIN WORK", "BEGIN TRANSACTION", "START TRANSACTION"; kids: modes (Ident each:
                  // "READ ONLY", "READ WRITE", "ISOLATION LEVEL SERIALIZABLE", "DEFERRABLE", ...)
  Commit,         // text: "COMMIT" or "END"; flags kChain, kNoChain
  Rollback,       // flags kChain, kNoChain, kSavepointWord; kids: savepoint Ident?
  Savepoint,      // kids: Ident
  Release,        // flag kSavepointWord; kids: Ident
  SetTimeZone,    // flags kLocal, kSession; kids: value
  SetVariable,    // text: scope ("", "LOCAL", "SESSION", "GLOBAL"); flag kTo (TO rather than =); kids: Name, values...
  Explain,        // flags kAnalyze, kVerbose, kQueryPlan, kEstimate; kids: statement, options (List of ExplainOption)?,
                  //       format Ident?; text: "FORMAT" or "FORMAT=" when a format is written
  ExplainOption,  // kids: Ident, value?
  Opaque,         // a statement kept as its tokens; kids: Token...
  Token,          // text: the token's source text
};

// Flag bits; each kind uses the ones named in its layout.
namespace flag {
inline constexpr uint32_t kQuoted = 1u << 0;
inline constexpr uint32_t kNegated = 1u << 1;
inline constexpr uint32_t kSpaced = 1u << 2;
inline constexpr uint32_t kPostfix = 1u << 3;
inline constexpr uint32_t kAny = 1u << 4;
inline constexpr uint32_t kAll = 1u << 5;
inline constexpr uint32_t kSome = 1u << 6;
inline constexpr uint32_t kSymmetric = 1u << 7;
inline constexpr uint32_t kSpecial = 1u << 8;
inline constexpr uint32_t kDistinct = 1u << 9;
inline constexpr uint32_t kNamed = 1u << 10;
inline constexpr uint32_t kSlice = 1u << 11;
inline constexpr uint32_t kParens = 1u << 12;
inline constexpr uint32_t kWordsBeforeMods = 1u << 13;
inline constexpr uint32_t kOrderByAll = 1u << 14;
inline constexpr uint32_t kLimitAll = 1u << 15;
inline constexpr uint32_t kLimitComma = 1u << 16;
inline constexpr uint32_t kOffsetRow = 1u << 17;
inline constexpr uint32_t kOffsetRows = 1u << 18;
inline constexpr uint32_t kRecursive = 1u << 19;
inline constexpr uint32_t kTopPercent = 1u << 20;
inline constexpr uint32_t kGroupByAll = 1u << 21;
inline constexpr uint32_t kIntoTemp = 1u << 22;
inline constexpr uint32_t kByName = 1u << 23;
inline constexpr uint32_t kExplicitRow = 1u << 24;
inline constexpr uint32_t kAsc = 1u << 25;
inline constexpr uint32_t kDesc = 1u << 26;
inline constexpr uint32_t kNullsFirst = 1u << 27;
inline constexpr uint32_t kNullsLast = 1u << 28;
// Fetch
inline constexpr uint32_t kRowsWord = 1u << 1;
inline constexpr uint32_t kWithTies = 1u << 2;
inline constexpr uint32_t kPercent = 1u << 3;
// Lock
inline constexpr uint32_t kNowait = 1u << 1;
inline constexpr uint32_t kSkipLocked = 1u << 2;
// Window frames, table factors, joins
inline constexpr uint32_t kBetween = 1u << 1;
inline constexpr uint32_t kWithOrdinality = 1u << 1;
inline constexpr uint32_t kOnly = 1u << 2;
inline constexpr uint32_t kLateral = 1u << 1;
inline constexpr uint32_t kExists = 1u << 1;
inline constexpr uint32_t kNatural = 1u << 1;
inline constexpr uint32_t kGlobal = 1u << 2;
// Statements
inline constexpr uint32_t kIgnore = 1u << 1;
inline constexpr uint32_t kDefaultValues = 1u << 2;
inline constexpr uint32_t kDoNothing = 1u << 1;
inline constexpr uint32_t kFromWord = 1u << 1;
inline constexpr uint32_t kOrReplace = 1u << 1;
inline constexpr uint32_t kTemporary = 1u << 2;
inline constexpr uint32_t kIfNotExists = 1u << 3;
inline constexpr uint32_t kStrict = 1u << 4;
inline constexpr uint32_t kNullsNotDistinct = 1u << 5;
inline constexpr uint32_t kNullsDistinct = 1u << 6;
inline constexpr uint32_t kByDefault = 1u << 7;
inline constexpr uint32_t kStored = 1u << 8;
inline constexpr uint32_t kVirtual = 1u << 9;
inline constexpr uint32_t kIfExists = 1u << 10;
inline constexpr uint32_t kCascade = 1u << 11;
inline constexpr uint32_t kRestrict = 1u << 12;
inline constexpr uint32_t kUnique = 1u << 13;
inline constexpr uint32_t kConcurrently = 1u << 14;
inline constexpr uint32_t kMaterialized = 1u << 15;
inline constexpr uint32_t kWithData = 1u << 16;
inline constexpr uint32_t kWithNoData = 1u << 17;
inline constexpr uint32_t kConstraint = 1u << 18;
inline constexpr uint32_t kBeginEnd = 1u << 19;
inline constexpr uint32_t kEachWord = 1u << 20;
inline constexpr uint32_t kTableWord = 1u << 21;
inline constexpr uint32_t kStar = 1u << 22;
inline constexpr uint32_t kChain = 1u << 23;
inline constexpr uint32_t kNoChain = 1u << 24;
inline constexpr uint32_t kSavepointWord = 1u << 25;
inline constexpr uint32_t kLocal = 1u << 26;
inline constexpr uint32_t kSession = 1u << 27;
inline constexpr uint32_t kTo = 1u << 28;
inline constexpr uint32_t kAnalyze = 1u << 1;
inline constexpr uint32_t kVerbose = 1u << 2;
inline constexpr uint32_t kQueryPlan = 1u << 3;
inline constexpr uint32_t kEstimate = 1u << 4;
// DataType: the number of [] suffixes sits above this shift.
inline constexpr uint32_t kArrayShift = 24;
}  // namespace flag

// String kinds, stored in the low flag bits of a String node (above kQuoted).
enum class StrKind : uint8_t { Plain = 0, Escape, National, Hex, Bit, Unicode, Dollar };
inline constexpr uint32_t kStrKindShift = 4;

struct Node {
  NodeKind kind = NodeKind::Null;
  uint32_t flags = 0;
  uint32_t pos = 0;  // byte offset in the parsed text; not part of the tree's identity
  std::string text;
  std::vector<Node*> kids;

  bool has(uint32_t f) const { return (flags & f) != 0; }
  Node* kid(size_t i) const { return i < kids.size() ? kids[i] : nullptr; }
  StrKind str_kind() const { return static_cast<StrKind>((flags >> kStrKindShift) & 0xF); }
};

// Owns the nodes of one or more parses.
class Arena {
 public:
  Arena() = default;
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;
  Arena(Arena&&) = default;
  Arena& operator=(Arena&&) = default;

  Node* make(NodeKind kind, std::string text = {}, uint32_t flags = 0) {
    if (used_ == chunk_size_) {
      // Chunks grow from small, so that a short statement costs little.
      chunk_size_ = chunks_.empty() ? kFirstChunk : std::min(chunk_size_ * 2, kMaxChunk);
      chunks_.push_back(std::make_unique<Node[]>(chunk_size_));
      used_ = 0;
    }
    Node* n = &chunks_.back()[used_++];
    n->kind = kind;
    n->text = std::move(text);
    n->flags = flags;
    return n;
  }
  // A deep copy of `n` (which may belong to another arena) made here.
  Node* clone(const Node* n);

 private:
  static constexpr size_t kFirstChunk = 16;
  static constexpr size_t kMaxChunk = 1024;
  std::vector<std::unique_ptr<Node[]>> chunks_;
  size_t chunk_size_ = 0;
  size_t used_ = 0;
};

// Structural equality: kinds, texts, flags and children, positions ignored.
// Works without recursion, so chains of any length compare safely.
bool same_tree(const Node* a, const Node* b);

// A one-line structural rendering for test messages: Kind "text" flags [kids].
std::string dump(const Node* n);

std::string_view node_kind_name(NodeKind k);

}  // namespace dz::sql::parser
