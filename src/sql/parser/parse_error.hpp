// A failed tokenise or parse: a message, or the nesting-budget condition.
#pragma once

#include <string>

namespace dz::sql::parser {

struct ParseError {
  enum class Kind : uint8_t { Syntax, RecursionLimit };
  Kind kind = Kind::Syntax;
  std::string message;  // empty for RecursionLimit

  static ParseError syntax(std::string m) { return {Kind::Syntax, std::move(m)}; }
  static ParseError recursion_limit() { return {Kind::RecursionLimit, {}}; }
  bool is_recursion_limit() const { return kind == Kind::RecursionLimit; }
  // The message, or "recursion limit exceeded".
  std::string display() const { return is_recursion_limit() ? "recursion limit exceeded" : message; }
};

}  // namespace dz::sql::parser
