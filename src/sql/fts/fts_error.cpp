#include "sql/fts/fts_error.hpp"

#include "sql/fts/fts_limits.hpp"

namespace dz::sql::fts {

std::string FtsError::display() const {
  switch (kind) {
    case Kind::InvalidValue: return "invalid value: " + text;
    case Kind::Unsupported: return "unsupported: " + text;
    case Kind::Interrupted: return "storage error: the operation was cancelled";
  }
  return text;
}

FtsError lexeme_too_long(size_t length) {
  return FtsError::invalid_value("FTS lexeme is " + std::to_string(length) + " bytes; the maximum is " +
                                 std::to_string(FTS_MAX_LEXEME_BYTES));
}

FtsError tsquery_too_complex() {
  return FtsError::invalid_value("tsquery exceeds the complexity limit (" + std::to_string(TSQUERY_MAX_NODES) +
                                 " nodes, depth " + std::to_string(TSQUERY_MAX_DEPTH) + ")");
}

FtsError tsquery_empty() {
  return FtsError::invalid_value("tsquery would be empty (input had only stop-words?)");
}

}  // namespace dz::sql::fts
