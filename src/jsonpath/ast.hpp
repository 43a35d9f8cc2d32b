// The parsed form of a path: an immutable tree in which every node owns its
// children. Nodes are tagged structs: `kind` says which fields are in use.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "datetime/civil.hpp"
#include "datetime/tz_handle.hpp"
#include "jsonpath/error.hpp"

namespace re2 {
class RE2;
}

namespace dz::json {
class JsonValue;
}

namespace dz::jsonpath {

enum class PathMode : uint8_t { Lax, Strict };
enum class PathCompareOp : uint8_t { Eq, Ne, Lt, Le, Gt, Ge };

struct PathExpr;
struct PathPredicate;
using ExprPtr = std::unique_ptr<PathExpr>;
using PredPtr = std::unique_ptr<PathPredicate>;

// A literal or a variable.
struct PathValue {
  enum class Kind : uint8_t { Null, Bool, Number, String, Variable };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::string text;  // canonical number text, string value or variable name
  // The literal as a JSON value, made once by the parser and shared by every
  // evaluation (absent for variables).
  std::shared_ptr<const json::JsonValue> literal;
};

// An expression or a predicate: the root of a path and the content of a
// parenthesized primary.
struct PathNode {
  ExprPtr expr;  // exactly one of the two is set
  PredPtr pred;
  bool is_predicate() const { return pred != nullptr; }
};

struct PathPrimary {
  enum class Kind : uint8_t { Root, Current, Last, Value, Paren };
  Kind kind = Kind::Root;
  PathValue value;                   // Value
  std::unique_ptr<PathNode> paren;   // Paren
};

struct LevelBound {
  bool last = false;
  uint32_t level = 0;
  bool operator==(const LevelBound&) const = default;
};

struct LevelRange {
  enum class Kind : uint8_t { All, Single, Between };
  Kind kind = Kind::All;
  LevelBound first;   // Single and Between
  LevelBound second;  // Between
};

struct PathSubscript {
  ExprPtr from;  // the index, or the start of a range
  ExprPtr to;    // set for a range
  bool is_range() const { return to != nullptr; }
};

struct ItemMethod {
  enum class Kind : uint8_t {
    Type, Size, Double, Ceiling, Floor, Abs, KeyValue, Datetime, BigInt, Integer,
    Number, Decimal, String, Boolean, Date, Time, TimeTz, Timestamp, TimestampTz,
  };
  Kind kind = Kind::Type;
  std::optional<std::string> template_text;  // Datetime
  std::optional<int64_t> precision;          // Decimal and the time methods
  std::optional<int64_t> scale;              // Decimal
};

// The name of a method as written in a path ("timestamp_tz").
const char* method_name(ItemMethod::Kind kind);

struct PathAccessor {
  enum class Kind : uint8_t { WildcardMember, RecursiveWildcard, WildcardElement, Member, Subscripts, Filter, Method };
  Kind kind = Kind::WildcardMember;
  LevelRange levels;                      // RecursiveWildcard
  std::string key;                        // Member
  std::vector<PathSubscript> subscripts;  // Subscripts
  PredPtr filter;                         // Filter
  ItemMethod method;                      // Method
};

struct PathExpr {
  enum class Kind : uint8_t { Primary, Accessor, Unary, Binary };
  Kind kind = Kind::Primary;
  PathPrimary primary;      // Primary
  ExprPtr left;             // Accessor: base; Unary: operand; Binary: left
  ExprPtr right;            // Binary
  PathAccessor accessor;    // Accessor
  PathUnaryOp unary_op = PathUnaryOp::Plus;
  PathArithOp arith_op = PathArithOp::Add;
};

struct LikeRegexSpec {
  std::string flags;                      // accepted letters among i, m, s, q
  std::string pattern;                    // as written (escapes resolved), for printing
  std::shared_ptr<const re2::RE2> regex;  // compiled once, read-only afterwards
};

struct PathPredicate {
  enum class Kind : uint8_t { Compare, Exists, And, Or, Not, IsUnknown, StartsWith, LikeRegex };
  Kind kind = Kind::Compare;
  ExprPtr left;   // Compare, Exists, StartsWith, LikeRegex
  ExprPtr right;  // Compare
  PathCompareOp op = PathCompareOp::Eq;
  PredPtr first;   // And, Or, Not, IsUnknown
  PredPtr second;  // And, Or
  PathValue prefix;                     // StartsWith: String or Variable
  std::shared_ptr<const LikeRegexSpec> like;  // LikeRegex
};

struct JsonPath {
  PathNode root;
  PathMode mode = PathMode::Lax;
  // Installed by the caller on its own copy before evaluation.
  std::optional<datetime::TzHandle> session_time_zone;
  std::optional<datetime::CivilDate> session_date;

  JsonPath() = default;
  JsonPath(JsonPath&&) = default;
  JsonPath& operator=(JsonPath&&) = default;
  // Trees are immutable after parsing, so a copy may share nothing but the
  // compiled patterns.
  JsonPath(const JsonPath& other);
  JsonPath& operator=(const JsonPath& other);
};

ExprPtr clone(const PathExpr& e);
PredPtr clone(const PathPredicate& p);
PathNode clone(const PathNode& n);

// Path text that parses back to the same tree.
std::string to_path_text(const JsonPath& path);
std::string to_path_text(const PathExpr& e);
std::string to_path_text(const PathPredicate& p);

}  // namespace dz::jsonpath
