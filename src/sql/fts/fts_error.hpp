// The error of the full-text code below the SQL-facing functions: the three
// ways text search can fail on its own. The SQL-facing handlers turn it into
// the engine's SqlError (InvalidValue, Unsupported, or Storage(Interrupted)).
#pragma once

#include <string>

namespace dz::sql::fts {

struct FtsError {
  enum class Kind { InvalidValue, Unsupported, Interrupted };
  Kind kind;
  std::string text;  // the variant's argument; empty for Interrupted

  static FtsError invalid_value(std::string text) { return {Kind::InvalidValue, std::move(text)}; }
  static FtsError unsupported(std::string text) { return {Kind::Unsupported, std::move(text)}; }
  static FtsError interrupted() { return {Kind::Interrupted, {}}; }

  // The same one-line text the SQL error shows for this case.
  std::string display() const;
  bool operator==(const FtsError&) const = default;
};

// The SQL engine's sorting services fail only when interrupted.
template <class SortError>
FtsError from_sort_error(const SortError& e) {
  return e.is_interrupted() ? FtsError::interrupted() : FtsError::invalid_value(e.display());
}

// "FTS lexeme is {} bytes; the maximum is {}"
FtsError lexeme_too_long(size_t length);
// "tsquery exceeds the complexity limit (4096 nodes, depth 64)"
FtsError tsquery_too_complex();
// "tsquery would be empty (input had only stop-words?)"
FtsError tsquery_empty();

}  // namespace dz::sql::fts
