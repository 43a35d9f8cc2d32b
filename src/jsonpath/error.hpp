// The errors of path parsing and evaluation, with their fixed display texts.
#pragma once

#include <cstdint>
#include <string>

namespace dz::jsonpath {

enum class PathUnaryOp : uint8_t { Plus, Minus };
enum class PathArithOp : uint8_t { Add, Sub, Mul, Div, Mod };

const char* symbol(PathUnaryOp op);
const char* symbol(PathArithOp op);

// A failed parse: the message and the byte offset where it was detected.
struct JsonPathParseError {
  std::string message;
  uint64_t position = 0;

  std::string display() const;  // "at position {}, {}"
};

// The error of path evaluation. `kind` picks the variant; the fields hold the
// values its display text carries (texts in order, a number, an operator).
struct JsonPathError {
  enum class Kind : uint8_t {
    MissingKey,
    ArrayAccessorNotArray,
    WildcardArrayNotArray,
    MemberAccessorNotObject,
    WildcardMemberNotObject,
    SubscriptOutOfBounds,
    SubscriptOutOfIntegerRange,
    SubscriptNotSingleNumber,
    UnknownVariable,
    VarsNotObject,
    UnaryOperandNotNumeric,
    LeftOperandNotNumeric,
    RightOperandNotNumeric,
    MethodNeedsNumeric,
    SizeNeedsArray,
    KeyValueNeedsObject,
    DivisionByZero,
    NumericOverflow,
    SingleBooleanExpected,
    DatetimeNeedsString,
    DatetimeFormatNotRecognized,
    ZonedButNotTimed,
    InvalidDatetimeInput,
    InvalidFormatSeparator,
    InvalidFieldValue,
    TrailingCharacters,
    UnmatchedFormatCharacter,
    InputTooShort,
    TimeZoneRequired,
    InvalidTemplate,
    UnsupportedTemplateDirective,
    MethodNeedsStringOrNumeric,
    InvalidMethodArgument,
    BooleanMethodType,
    StringMethodType,
    MethodNeedsString,
    FormatNotRecognized,
    NonFiniteNumber,
    PrecisionOutOfRange,
    ScaleOutOfRange,
    DecimalPrecisionNotInteger,
    DecimalScaleNotInteger,
    TimePrecisionNotInteger,
  };

  Kind kind = Kind::NumericOverflow;
  std::string a, b, c;  // carried texts, in display order
  int64_t number = 0;   // PrecisionOutOfRange, ScaleOutOfRange
  uint8_t op = 0;       // PathUnaryOp or PathArithOp for the operand errors

  static JsonPathError of(Kind k) {
    JsonPathError e;
    e.kind = k;
    return e;
  }
  static JsonPathError text(Kind k, std::string a, std::string b = {}, std::string c = {}) {
    JsonPathError e = of(k);
    e.a = std::move(a);
    e.b = std::move(b);
    e.c = std::move(c);
    return e;
  }
  static JsonPathError unary(PathUnaryOp o) {
    JsonPathError e = of(Kind::UnaryOperandNotNumeric);
    e.op = static_cast<uint8_t>(o);
    return e;
  }
  static JsonPathError operand(Kind k, PathArithOp o) {
    JsonPathError e = of(k);
    e.op = static_cast<uint8_t>(o);
    return e;
  }
  static JsonPathError numbered(Kind k, int64_t n) {
    JsonPathError e = of(k);
    e.number = n;
    return e;
  }

  std::string display() const;
};

}  // namespace dz::jsonpath
