#include "json/json_error.hpp"

namespace dz::json {

std::string_view json_error_description(JsonErrorCode code) {
  switch (code) {
    case JsonErrorCode::EofWhileParsingList: return "EOF while parsing a list";
    case JsonErrorCode::EofWhileParsingObject: return "EOF while parsing an object";
    case JsonErrorCode::EofWhileParsingString: return "EOF while parsing a string";
    case JsonErrorCode::EofWhileParsingValue: return "EOF while parsing a value";
    case JsonErrorCode::ExpectedColon: return "expected `:`";
    case JsonErrorCode::ExpectedListCommaOrEnd: return "expected `,` or `]`";
    case JsonErrorCode::ExpectedObjectCommaOrEnd: return "expected `,` or `}`";
    case JsonErrorCode::ExpectedIdent: return "expected ident";
    case JsonErrorCode::ExpectedValue: return "expected value";
    case JsonErrorCode::InvalidEscape: return "invalid escape";
    case JsonErrorCode::InvalidNumber: return "invalid number";
    case JsonErrorCode::ControlCharacterInString:
      return "control character (\\u0000-\\u001F) found while parsing a string";
    case JsonErrorCode::KeyMustBeAString: return "key must be a string";
    case JsonErrorCode::LoneLeadingSurrogate: return "lone leading surrogate in hex escape";
    case JsonErrorCode::TrailingComma: return "trailing comma";
    case JsonErrorCode::TrailingCharacters: return "trailing characters";
    case JsonErrorCode::UnexpectedEndOfHexEscape: return "unexpected end of hex escape";
    case JsonErrorCode::RecursionLimitExceeded: return "recursion limit exceeded";
    case JsonErrorCode::InvalidUtf8InString: return "invalid UTF-8 in string";
    case JsonErrorCode::Io: return "I/O error";
  }
  return "unknown JSON error";
}

std::string JsonError::display() const {
  if (code == JsonErrorCode::Io) return message;
  std::string out(json_error_description(code));
  out += " at line ";
  out += std::to_string(line);
  out += " column ";
  out += std::to_string(column);
  return out;
}

std::string JsonWriteError::display() const {
  if (code == JsonWriteErrorCode::Sink) return message;
  return "recursion limit exceeded";
}

}  // namespace dz::json
