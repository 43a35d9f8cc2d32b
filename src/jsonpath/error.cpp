#include "jsonpath/error.hpp"

#include <initializer_list>
#include <string_view>

namespace dz::jsonpath {

namespace {
// Replaces each "{}" of the template by the next argument.
std::string fill(std::string_view tmpl, std::initializer_list<std::string_view> args) {
  std::string out;
  auto it = args.begin();
  for (size_t i = 0; i < tmpl.size(); ++i) {
    if (tmpl[i] == '{' && i + 1 < tmpl.size() && tmpl[i + 1] == '}' && it != args.end()) {
      out.append(*it++);
      ++i;
    } else {
      out.push_back(tmpl[i]);
    }
  }
  return out;
}
}  // namespace

const char* symbol(PathUnaryOp op) { return op == PathUnaryOp::Plus ? "+" : "-"; }

const char* symbol(PathArithOp op) {
  switch (op) {
    case PathArithOp::Add: return "+";
    case PathArithOp::Sub: return "-";
    case PathArithOp::Mul: return "*";
    case PathArithOp::Div: return "/";
    case PathArithOp::Mod: return "%";
  }
  return "?";
}

std::string JsonPathParseError::display() const {
  return fill("at position {}, {}", {std::to_string(position), message});
}

std::string JsonPathError::display() const {
  using K = Kind;
  const auto arith = [&] { return symbol(static_cast<PathArithOp>(op)); };
  switch (kind) {
    case K::MissingKey: return fill("JSON object does not contain key \"{}\"", {a});
    case K::ArrayAccessorNotArray: return "jsonpath array accessor can only be applied to an array";
    case K::WildcardArrayNotArray: return "jsonpath wildcard array accessor can only be applied to an array";
    case K::MemberAccessorNotObject: return "jsonpath member accessor can only be applied to an object";
    case K::WildcardMemberNotObject: return "jsonpath wildcard member accessor can only be applied to an object";
    case K::SubscriptOutOfBounds: return "jsonpath array subscript is out of bounds";
    case K::SubscriptOutOfIntegerRange: return "jsonpath array subscript is out of integer range";
    case K::SubscriptNotSingleNumber: return "jsonpath array subscript is not a single numeric value";
    case K::UnknownVariable: return fill("could not find jsonpath variable \"{}\"", {a});
    case K::VarsNotObject: return "\"vars\" argument is not an object";
    case K::UnaryOperandNotNumeric:
      return fill("operand of unary jsonpath operator {} is not a numeric value", {symbol(static_cast<PathUnaryOp>(op))});
    case K::LeftOperandNotNumeric:
      return fill("left operand of jsonpath operator {} is not a single numeric value", {arith()});
    case K::RightOperandNotNumeric:
      return fill("right operand of jsonpath operator {} is not a single numeric value", {arith()});
    case K::MethodNeedsNumeric: return fill("jsonpath item method .{}() can only be applied to a numeric value", {a});
    case K::SizeNeedsArray: return "jsonpath item method .size() can only be applied to an array";
    case K::KeyValueNeedsObject: return "jsonpath item method .keyvalue() can only be applied to an object";
    case K::DivisionByZero: return "division by zero";
    case K::NumericOverflow: return "value overflows numeric format";
    case K::SingleBooleanExpected: return "single boolean result is expected";
    case K::DatetimeNeedsString: return "jsonpath item method .datetime() can only be applied to a string";
    case K::DatetimeFormatNotRecognized: return fill("datetime format is not recognized: {}", {a});
    case K::ZonedButNotTimed: return "datetime format is zoned but not timed";
    case K::InvalidDatetimeInput: return fill("invalid datetime input: {}", {a});
    case K::InvalidFormatSeparator: return fill("invalid datetime format separator: {}", {a});
    case K::InvalidFieldValue: return fill("invalid value {} for {}", {a, b});
    case K::TrailingCharacters: return "trailing characters remain in input string after datetime format";
    case K::UnmatchedFormatCharacter: return fill("unmatched format character {}", {a});
    case K::InputTooShort: return "input string is too short for datetime format";
    case K::TimeZoneRequired:
      return fill("cannot convert value from {} to {} without time zone usage", {a, b});
    case K::InvalidTemplate: return fill("invalid datetime template: {}", {a});
    case K::UnsupportedTemplateDirective: return fill("template directive {} is not supported by jsonpath", {a});
    case K::MethodNeedsStringOrNumeric:
      return fill("jsonpath item method .{}() can only be applied to a string or numeric value", {a});
    case K::InvalidMethodArgument:
      return fill("argument \"{}\" of jsonpath item method .{}() is invalid for type {}", {a, b, c});
    case K::BooleanMethodType:
      return "jsonpath item method .boolean() can only be applied to a boolean, string, or numeric value";
    case K::StringMethodType:
      return "jsonpath item method .string() can only be applied to a boolean, string, numeric, or datetime value";
    case K::MethodNeedsString: return fill("jsonpath item method .{}() can only be applied to a string", {a});
    case K::FormatNotRecognized: return fill("{} format is not recognized: \"{}\"", {a, b});
    case K::NonFiniteNumber: return fill("NaN or Infinity is not allowed for jsonpath item method .{}()", {a});
    case K::PrecisionOutOfRange: return fill("NUMERIC precision {} must be between 1 and 1000", {std::to_string(number)});
    case K::ScaleOutOfRange: return fill("NUMERIC scale {} must be between -1000 and 1000", {std::to_string(number)});
    case K::DecimalPrecisionNotInteger:
      return "precision of jsonpath item method .decimal() is out of range for type integer";
    case K::DecimalScaleNotInteger: return "scale of jsonpath item method .decimal() is out of range for type integer";
    case K::TimePrecisionNotInteger:
      return fill("time precision of jsonpath item method .{}() is out of range for type integer", {a});
  }
  return "unknown jsonpath error";
}

}  // namespace dz::jsonpath
