// The statement tree: `Statement`, `Expr` and every record they hold. The
// conversion from the syntax tree builds them; the executors read them.
// Records own their children and copy deeply. Field order is declaration
// order, which is also the order of the debug rendering (debug_render.hpp).
//
// Owned children: `Box<T>` always holds a value; an optional owned child is
// `std::optional<Box<T>>`.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "sql/types/gin_opclass.hpp"
#include "sql/types/collation.hpp"
#include "sql/parser/json_table_column.hpp"
#include "sql/types/data_type.hpp"
#include "sql/types/value.hpp"
#include "sql/types/value_hash.hpp"

namespace dz::sql {

// A heap-held child with value semantics: copying copies the child.
template <class T>
class Box {
 public:
  Box() : p_(std::make_unique<T>()) {}
  explicit Box(T value) : p_(std::make_unique<T>(std::move(value))) {}
  Box(const Box& o) : p_(std::make_unique<T>(*o.p_)) {}
  Box(Box&&) noexcept = default;
  Box& operator=(const Box& o) {
    if (this != &o) p_ = std::make_unique<T>(*o.p_);
    return *this;
  }
  Box& operator=(Box&&) noexcept = default;
  ~Box() = default;

  T& operator*() { return *p_; }
  const T& operator*() const { return *p_; }
  T* operator->() { return p_.get(); }
  const T* operator->() const { return p_.get(); }
  // Gives up the child; the box is left empty and may only be destroyed or
  // assigned (used to take trees apart without recursion).
  std::unique_ptr<T> release_ptr() { return std::move(p_); }
  bool empty() const { return !p_; }

 private:
  std::unique_ptr<T> p_;
};

struct Expr;
struct SelectStmt;
struct SelectQuery;
struct SelectBody;
struct InsertStmt;
struct UpdateStmt;
struct DeleteStmt;
struct Statement;

enum class BinaryOperator : uint8_t {
  Add, Sub, Mul, Div, Mod, Eq, NotEq, Lt, Gt, LtEq, GtEq, And, Or, Concat, JsonGet, JsonGetText, JsonPath,
  JsonPathText, JsonContains, JsonContainedBy, JsonHasKey, JsonHasAnyKey, JsonHasAllKeys, JsonDeletePath,
  JsonPathExists, JsonPathMatch, JsonPathExistsTz, JsonPathMatchTz, VectorL2, VectorInner, VectorCosine,
};
enum class UnaryOperator : uint8_t { Neg, Not };
enum class Quantifier : uint8_t { Any, All };

// A one-byte set of value families; its bits belong to whoever builds an InSet.
struct ConversionFamilies {
  uint8_t bits = 0;
};

template <class T, class V>
struct IsAlternative;
template <class T, class... A>
struct IsAlternative<T, std::variant<A...>> : std::bool_constant<(std::is_same_v<T, A> || ...)> {};

// ---- window and ORDER BY records ----

struct OrderByItem {
  Box<Expr> expr;
  std::optional<std::string> output_name;
  std::optional<uint64_t> output_ordinal;
  bool descending = false;
  std::optional<bool> nulls_first;
};

enum class WindowFrameUnits : uint8_t { Rows, Range, Groups };

struct WindowFrameBound {
  enum class Kind : uint8_t { UnboundedPreceding, Preceding, CurrentRow, Following, UnboundedFollowing };
  Kind kind = Kind::CurrentRow;
  std::optional<Box<Expr>> offset;  // Preceding and Following
};

struct WindowFrame {
  WindowFrameUnits units = WindowFrameUnits::Rows;
  WindowFrameBound start;
  std::optional<WindowFrameBound> end;
};

struct WindowSpec {
  std::vector<Expr> partition_by;
  std::vector<OrderByItem> order_by;
  std::optional<WindowFrame> frame;
};

struct QuantifiedOperand {
  enum class Kind : uint8_t { Subquery, Array };
  Kind kind = Kind::Array;
  std::optional<Box<SelectStmt>> subquery;  // Subquery
  std::optional<Box<Expr>> array;           // Array
};

// ---- Expr ----

namespace expr {
struct Literal { Value value; };
struct BoundColumn { Value value; Collation collation = Collation::Binary; };
struct InputRef { uint64_t index = 0; std::optional<Collation> collation; };
struct Column { std::string name; };
struct QualifiedColumn { std::string table; std::string column; };
struct BinaryOp { Box<Expr> left; BinaryOperator op = BinaryOperator::Add; Box<Expr> right; };
struct UnaryOp { UnaryOperator op = UnaryOperator::Neg; Box<Expr> expr; };
struct IsNull { Box<Expr> expr; };
struct IsNotNull { Box<Expr> expr; };
struct Function {
  std::string name;
  std::vector<Expr> args;
  bool distinct = false;
  std::optional<Box<Expr>> filter;
};
struct CountStar {};
struct InSubquery { Box<Expr> expr; Box<SelectStmt> subquery; bool negated = false; };
struct InList {
  Box<Expr> expr;
  std::vector<Expr> list;
  bool negated = false;
  // Set when the list is prepared: the items, ascending, when every one is
  // a non-NULL INTEGER literal and the list is long enough for a binary
  // search to beat comparing item by item (id lists of thousands).
  std::shared_ptr<const std::vector<int64_t>> sorted_integers = nullptr;
};
struct Exists { Box<SelectStmt> subquery; bool negated = false; };
struct ScalarSubquery { Box<SelectStmt> subquery; };
struct InSet {
  Box<Expr> expr;
  std::unordered_set<Value, ValueHash, ValueEqual> values;
  ConversionFamilies families;
  bool has_null = false;
  bool negated = false;
  Collation collation = Collation::Binary;
};
struct Between { Box<Expr> expr; Box<Expr> low; Box<Expr> high; bool negated = false; };
struct IsDistinctFrom { Box<Expr> left; Box<Expr> right; bool negated = false; };
struct Like { Box<Expr> expr; Box<Expr> pattern; std::optional<Box<Expr>> escape; bool negated = false; };
struct Case {
  std::optional<Box<Expr>> operand;
  std::vector<std::pair<Expr, Expr>> conditions;
  std::optional<Box<Expr>> else_result;
};
struct Coalesce { std::vector<Expr> args; };
struct Cast { Box<Expr> expr; DataType data_type; };
struct Parameter { uint64_t index = 0; };
struct WindowFunction { std::string name; std::vector<Expr> args; WindowSpec spec; };
struct Collate { Box<Expr> expr; Collation collation = Collation::Binary; };
struct TypedNullRecord { std::string name; };
struct ArrayLiteral { std::vector<Expr> elements; };
struct Quantified {
  Box<Expr> left;
  BinaryOperator op = BinaryOperator::Eq;
  Quantifier quantifier = Quantifier::Any;
  QuantifiedOperand right;
};
}  // namespace expr

// The expression node: 28 variants, the variant index being the tag.
struct Expr {
  using Variant = std::variant<expr::Literal, expr::BoundColumn, expr::InputRef, expr::Column, expr::QualifiedColumn,
                               expr::BinaryOp, expr::UnaryOp, expr::IsNull, expr::IsNotNull, expr::Function,
                               expr::CountStar, expr::InSubquery, expr::InList, expr::Exists, expr::ScalarSubquery,
                               expr::InSet, expr::Between, expr::IsDistinctFrom, expr::Like, expr::Case,
                               expr::Coalesce, expr::Cast, expr::Parameter, expr::WindowFunction, expr::Collate,
                               expr::TypedNullRecord, expr::ArrayLiteral, expr::Quantified>;
  Variant v;

  Expr() = default;
  template <class T>
    requires IsAlternative<std::decay_t<T>, Variant>::value
  Expr(T&& node) : v(std::forward<T>(node)) {}  // NOLINT: implicit on purpose
  // Copying and destroying take long left-leaning chains (a + b + c ...)
  // apart without recursing once per link.
  Expr(const Expr& other);
  Expr(Expr&& other) noexcept = default;
  Expr& operator=(const Expr& other);
  Expr& operator=(Expr&& other) noexcept;
  ~Expr();

  size_t tag() const { return v.index(); }
  template <class T>
  T* as() { return std::get_if<T>(&v); }
  template <class T>
  const T* as() const { return std::get_if<T>(&v); }
};

// ---- query records ----

enum class SetOperator : uint8_t { Union, Intersect, Except };
enum class JoinType : uint8_t { Inner, Cross, Left, Right, FullOuter };

struct SelectColumn {
  enum class Kind : uint8_t { AllColumns, AllFromOld, AllFromNew, Expr };
  Kind kind = Kind::AllColumns;
  std::optional<Box<sql::Expr>> expr;  // Expr
  std::optional<std::string> alias;    // Expr
};

struct TableRef {
  std::string name;
  std::optional<std::string> alias;
  std::optional<std::vector<Expr>> args;
};

struct DerivedTable {
  Box<SelectQuery> query;
  bool lateral = false;
  std::string alias;
};

struct JsonTableSpec {
  Box<Expr> source;
  std::string root_path;
  std::vector<JsonTableColumn> columns;
};

struct JoinClause {
  JoinType join_type = JoinType::Inner;
  TableRef table;
  std::optional<Box<DerivedTable>> subquery;
  std::optional<Box<Expr>> on_clause;
};

struct SelectStmt {
  std::vector<SelectColumn> columns;
  std::string from;
  std::optional<std::string> from_alias;
  std::optional<Box<DerivedTable>> from_subquery;
  std::optional<std::vector<Expr>> from_args;
  std::optional<Box<JsonTableSpec>> from_json_table;
  std::vector<JoinClause> joins;
  bool distinct = false;
  std::optional<Box<Expr>> where_clause;
  std::vector<OrderByItem> order_by;
  std::optional<Box<Expr>> limit;
  std::optional<Box<Expr>> offset;
  std::vector<Expr> group_by;
  std::optional<Box<Expr>> having;
};

struct CompoundSelect;

struct SelectBody {
  enum class Kind : uint8_t { Select, Compound, Insert, Update, Delete };
  std::variant<Box<SelectStmt>, Box<CompoundSelect>, Box<InsertStmt>, Box<UpdateStmt>, Box<DeleteStmt>> v;
  Kind kind() const { return static_cast<Kind>(v.index()); }
};

struct CompoundSelect {
  SetOperator op = SetOperator::Union;
  bool all = false;
  Box<SelectBody> left;
  Box<SelectBody> right;
  std::vector<OrderByItem> order_by;
  std::optional<Box<Expr>> limit;
  std::optional<Box<Expr>> offset;

  CompoundSelect() = default;
  // A chain of set operations nests to the left (a UNION b UNION c ...);
  // copying and destroying walk it without recursing once per link.
  CompoundSelect(const CompoundSelect& other);
  CompoundSelect(CompoundSelect&&) noexcept = default;
  CompoundSelect& operator=(const CompoundSelect& other);
  CompoundSelect& operator=(CompoundSelect&& other) noexcept;
  ~CompoundSelect();
};

struct CteDefinition {
  std::string name;
  std::vector<std::string> column_aliases;
  SelectBody body;
};

struct SelectQuery {
  std::vector<CteDefinition> ctes;
  bool recursive = false;
  SelectBody body;
};

// ---- DML records ----

struct InsertSource {
  enum class Kind : uint8_t { Values, Select };
  Kind kind = Kind::Values;
  std::vector<std::vector<Expr>> rows;     // Values
  std::optional<Box<SelectQuery>> select;  // Select
};

struct ConflictTarget {
  enum class Kind : uint8_t { Columns, Constraint };
  Kind kind = Kind::Columns;
  std::vector<std::string> columns;  // Columns
  std::string constraint;            // Constraint
};

struct OnConflictAction {
  enum class Kind : uint8_t { DoNothing, DoUpdate };
  Kind kind = Kind::DoNothing;
  std::vector<std::pair<std::string, Expr>> assignments;  // DoUpdate
  std::optional<Box<Expr>> where_clause;                  // DoUpdate
};

struct OnConflictClause {
  std::optional<ConflictTarget> target;
  OnConflictAction action;
};

struct InsertStmt {
  std::string table;
  std::vector<std::string> columns;
  InsertSource source;
  std::optional<OnConflictClause> on_conflict;
  std::optional<std::vector<SelectColumn>> returning;
};

struct UpdateStmt {
  std::string table;
  std::vector<std::pair<std::string, Expr>> assignments;
  std::optional<Box<Expr>> where_clause;
  std::optional<std::vector<SelectColumn>> returning;
};

struct DeleteStmt {
  std::string table;
  std::optional<Box<Expr>> where_clause;
  std::optional<std::vector<SelectColumn>> returning;
};

// ---- table definition records ----

enum class GeneratedKind : uint8_t { Stored, Virtual };
enum class ForeignKeyAction : uint8_t { NoAction, Restrict, Cascade, SetNull, SetDefault };

struct ColumnSpec {
  std::string name;
  DataType data_type;
  bool nullable = true;
  bool is_primary_key = false;
  std::optional<Box<Expr>> default_expr;
  std::optional<std::string> default_sql;
  std::optional<Box<Expr>> check_expr;
  std::optional<std::string> check_sql;
  std::optional<std::string> check_name;
  std::optional<Box<Expr>> generated_expr;
  std::optional<std::string> generated_sql;
  std::optional<GeneratedKind> generated_kind;
  Collation collation = Collation::Binary;
};

struct ForeignKeyDef {
  std::optional<std::string> name;
  std::vector<std::string> columns;
  std::string foreign_table;
  std::vector<std::string> referred_columns;
  ForeignKeyAction on_delete = ForeignKeyAction::NoAction;
  ForeignKeyAction on_update = ForeignKeyAction::NoAction;
  bool deferrable = false;
  bool initially_deferred = false;
};

struct UniqueIndexDef {
  std::optional<std::string> name;
  std::vector<std::string> columns;
};

struct TableCheckConstraint {
  std::optional<std::string> name;
  Box<Expr> expr;
  std::string sql;
};

struct CreateTableStmt {
  std::string name;
  std::vector<ColumnSpec> columns;
  std::vector<std::string> primary_key;
  bool if_not_exists = false;
  std::vector<TableCheckConstraint> check_constraints;
  std::vector<ForeignKeyDef> foreign_keys;
  std::vector<UniqueIndexDef> unique_indices;
  bool strict = false;
  bool temporary = false;
};

namespace alter {
struct AddColumn { Box<ColumnSpec> column; std::optional<ForeignKeyDef> foreign_key; bool if_not_exists = false; };
struct DropColumn { std::string name; bool if_exists = false; };
struct RenameColumn { std::string old_name; std::string new_name; };
struct RenameTable { std::string new_name; };
struct DisableTrigger { std::string name; };
struct EnableTrigger { std::string name; };
struct DisableAllTriggers {};
struct EnableAllTriggers {};
}  // namespace alter

using AlterTableOp = std::variant<alter::AddColumn, alter::DropColumn, alter::RenameColumn, alter::RenameTable,
                                  alter::DisableTrigger, alter::EnableTrigger, alter::DisableAllTriggers,
                                  alter::EnableAllTriggers>;

struct AlterTableStmt {
  std::string table;
  AlterTableOp op;
};

struct DropTableStmt {
  std::string name;
  bool if_exists = false;
};

struct TruncateStmt {
  std::vector<std::string> tables;
};

// ---- index, view, materialized-view and trigger records ----

enum class AnnMetric : uint8_t { L2, Inner, Cosine };

struct InvertedIndexKind {
  enum class Kind : uint8_t { Gin, Fts, Ann };
  Kind kind = Kind::Gin;
  GinOpclass opclass = GinOpclass::JsonbOps;  // Gin
  uint8_t config_id = 0;                      // Fts
  AnnMetric metric = AnnMetric::L2;           // Ann
};

struct IndexKind {
  enum class Kind : uint8_t { BTree, Inverted };
  Kind kind = Kind::BTree;
  InvertedIndexKind inverted;  // Inverted
};

struct CreateIndexStmt {
  std::string index_name;
  std::string table_name;
  std::vector<std::string> columns;
  std::vector<std::optional<std::pair<Expr, std::string>>> key_exprs;
  bool unique = false;
  bool if_not_exists = false;
  std::optional<std::string> predicate_sql;
  std::optional<Box<Expr>> predicate_expr;
  std::vector<std::optional<Collation>> collations;
  IndexKind kind;
  std::vector<std::string> ann_filter_cols;
  bool concurrently = false;
};

struct DropIndexStmt {
  std::string index_name;
  bool if_exists = false;
};

struct CreateViewStmt {
  std::string name;
  std::string sql;
  std::vector<std::string> column_aliases;
  bool or_replace = false;
  bool if_not_exists = false;
};

struct DropViewStmt {
  std::string name;
  bool if_exists = false;
};

struct CreateMatviewStmt {
  std::string name;
  std::string select_sql;
  Box<SelectQuery> select_parsed;
  bool with_data = true;
  bool if_not_exists = false;
};

struct RefreshMatviewStmt {
  std::string name;
  bool concurrently = false;
};

struct DropMatviewStmt {
  std::string name;
  bool if_exists = false;
  bool cascade = false;
};

enum class TriggerTiming : uint8_t { Before, After, InsteadOf };
enum class TriggerGranularity : uint8_t { ForEachRow, ForEachStatement };

struct TriggerEvent {
  enum class Kind : uint8_t { Insert, Update, Delete };
  Kind kind = Kind::Insert;
  std::vector<std::string> columns;  // Update: the OF columns
};

struct TransitionTables {
  std::optional<std::string> new_table_alias;
  std::optional<std::string> old_table_alias;
};

struct CreateTriggerStmt {
  std::string name;
  TriggerTiming timing = TriggerTiming::Before;
  std::vector<TriggerEvent> events;
  std::string target;
  TriggerGranularity granularity = TriggerGranularity::ForEachRow;
  std::optional<TransitionTables> referencing;
  std::optional<std::string> when_sql;
  std::optional<Box<Expr>> when_expr;
  std::string body_sql;
  std::vector<Statement> body;
  bool if_not_exists = false;
};

struct DropTriggerStmt {
  std::string name;
  std::optional<std::string> table;
  bool if_exists = false;
};

// ---- Statement ----

enum class TransactionAccessMode : uint8_t { Default, ReadWrite, ReadOnly };

struct TimeZoneSetting {
  enum class Kind : uint8_t { Default, Local, Named, OffsetSeconds };
  Kind kind = Kind::Default;
  std::string name;     // Named
  int32_t seconds = 0;  // OffsetSeconds
};

struct ReindexTarget {
  enum class Kind : uint8_t { All, Table, Index, TableOrIndex };
  Kind kind = Kind::All;
  std::string name;  // all but All
};

namespace stmt {
struct Begin { TransactionAccessMode access_mode = TransactionAccessMode::Default; };
struct Commit {};
struct Rollback {};
struct Savepoint { std::string name; };
struct ReleaseSavepoint { std::string name; };
struct RollbackTo { std::string name; };
struct SetTimezone { TimeZoneSetting zone; bool local = false; };
struct Explain { Box<Statement> inner; bool analyze = false; };
}  // namespace stmt

struct Statement {
  using Variant = std::variant<CreateTableStmt, DropTableStmt, CreateIndexStmt, DropIndexStmt, CreateViewStmt,
                               DropViewStmt, Box<CreateMatviewStmt>, RefreshMatviewStmt, DropMatviewStmt,
                               ReindexTarget, Box<CreateTriggerStmt>, DropTriggerStmt, AlterTableStmt, InsertStmt,
                               SelectQuery, UpdateStmt, DeleteStmt, TruncateStmt, stmt::Begin, stmt::Commit,
                               stmt::Rollback, stmt::Savepoint, stmt::ReleaseSavepoint, stmt::RollbackTo,
                               stmt::SetTimezone, stmt::Explain>;
  enum class Kind : uint8_t {
    CreateTable, DropTable, CreateIndex, DropIndex, CreateView, DropView, CreateMaterializedView,
    RefreshMaterializedView, DropMaterializedView, Reindex, CreateTrigger, DropTrigger, AlterTable, Insert, Select,
    Update, Delete, Truncate, Begin, Commit, Rollback, Savepoint, ReleaseSavepoint, RollbackTo, SetTimezone, Explain,
  };
  Variant v;

  Kind kind() const { return static_cast<Kind>(v.index()); }
};

}  // namespace dz::sql
