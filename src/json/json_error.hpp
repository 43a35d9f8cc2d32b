// Errors of the JSON reader and writers, each with its fixed description.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace dz::json {

enum class JsonErrorCode : uint8_t {
  EofWhileParsingList,
  EofWhileParsingObject,
  EofWhileParsingString,
  EofWhileParsingValue,
  ExpectedColon,
  ExpectedListCommaOrEnd,
  ExpectedObjectCommaOrEnd,
  ExpectedIdent,
  ExpectedValue,
  InvalidEscape,
  InvalidNumber,
  ControlCharacterInString,
  KeyMustBeAString,
  LoneLeadingSurrogate,
  TrailingComma,
  TrailingCharacters,
  UnexpectedEndOfHexEscape,
  RecursionLimitExceeded,
  // A string holding bytes that are not UTF-8: text from outside the engine
  // (network bodies, files) is not trusted to be valid.
  InvalidUtf8InString,
  // The byte source failed; `message` holds its text.
  Io,
};

std::string_view json_error_description(JsonErrorCode code);

// A reader error: "{description} at line {line} column {column}", or the
// source's own text for Io.
struct JsonError {
  JsonErrorCode code;
  uint64_t line = 0;
  uint64_t column = 0;
  std::string message;  // Io only

  std::string display() const;
};

enum class JsonWriteErrorCode : uint8_t {
  // Nesting deeper than kMaxJsonDepth.
  RecursionLimitExceeded,
  // The sink failed; `message` holds its text.
  Sink,
};

struct JsonWriteError {
  JsonWriteErrorCode code;
  std::string message;  // Sink only

  std::string display() const;
};

}  // namespace dz::json
