#include "sql/fts/tsquery_parser.hpp"

#include <unicode/utf8.h>

#include "sql/fts/fts_limits.hpp"
#include "sql/fts/fts_steps.hpp"
#include "sql/fts/unicode_text.hpp"

namespace dz::sql::fts {
namespace {

// Operator chains longer than this are refused (the 64th operator fails).
constexpr size_t kMaxChainOperators = 63;
constexpr size_t kMaxNesting = 64;

struct Built {
  TsQueryNode::Ptr node;
  size_t height;
};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

class TsQueryParser {
 public:
  TsQueryParser(std::string_view text, const CancelFlag* cancel) : t_(text), steps_(cancel) {}

  Result<TsQueryNode::Ptr, FtsError> parse() {
    DZ_CHECK(steps_.check());
    Built b = DZ_TRY(parse_or());
    DZ_CHECK(skip_whitespace());
    if (pos_ < t_.size())
      return fail(FtsError::invalid_value("unexpected trailing input in tsquery: " + std::string(t_.substr(pos_))));
    DZ_CHECK(TsQuery::check_complexity(*b.node));
    DZ_CHECK(steps_.check());
    return std::move(b.node);
  }

 private:
  bool at(char c) const { return pos_ < t_.size() && t_[pos_] == c; }

  Result<void, FtsError> skip_whitespace() {
    while (pos_ < t_.size() && is_space(t_[pos_])) {
      DZ_CHECK(steps_.step());
      ++pos_;
    }
    return {};
  }

  Result<Built, FtsError> admit_node(TsQueryNode::Ptr node, size_t height) {
    DZ_CHECK(steps_.step());
    ++nodes_;
    if (nodes_ > TSQUERY_MAX_NODES || height > TSQUERY_MAX_DEPTH) return fail(tsquery_too_complex());
    return Built{std::move(node), height};
  }

  // or-expression and and-expression: left-folded chains of one operator.
  template <class Operand>
  Result<Built, FtsError> parse_chain(char op, TsQueryCombiner combine, Operand operand) {
    Built left = DZ_TRY(operand());
    size_t operators = 0;
    while (true) {
      DZ_CHECK(skip_whitespace());
      if (!at(op)) return left;
      ++pos_;
      Built right = DZ_TRY(operand());
      if (++operators > kMaxChainOperators) return fail(tsquery_too_complex());
      const size_t h = std::max(left.height, right.height) + 1;
      left = DZ_TRY(admit_node(combine(std::move(left.node), std::move(right.node)), h));
    }
  }

  Result<Built, FtsError> parse_or() {
    return parse_chain('|', &TsQueryNode::or_, [this] { return parse_and(); });
  }
  Result<Built, FtsError> parse_and() {
    return parse_chain('&', &TsQueryNode::and_, [this] { return parse_unary(); });
  }

  Result<Built, FtsError> parse_unary() {
    DZ_CHECK(skip_whitespace());
    if (at('!')) {
      ++pos_;
      DZ_CHECK(steps_.step());
      if (nesting_ >= kMaxNesting) return fail(tsquery_too_complex());
      ++nesting_;
      Built child = DZ_TRY(parse_unary());
      --nesting_;
      const size_t h = child.height + 1;
      return admit_node(TsQueryNode::not_(std::move(child.node)), h);
    }
    Built left = DZ_TRY(parse_primary());
    size_t operators = 0;
    while (true) {
      DZ_CHECK(skip_whitespace());
      if (!at('<')) return left;
      ++pos_;
      uint16_t distance = DZ_TRY(parse_distance());
      Built right = DZ_TRY(parse_primary());
      if (++operators > kMaxChainOperators) return fail(tsquery_too_complex());
      const size_t h = std::max(left.height, right.height) + 1;
      left = DZ_TRY(admit_node(TsQueryNode::phrase(std::move(left.node), std::move(right.node), distance), h));
    }
  }

  // After '<': "->" or digits then '>'.
  Result<uint16_t, FtsError> parse_distance() {
    if (at('-')) {
      ++pos_;
      if (!at('>')) return fail(FtsError::invalid_value("expected '<->' phrase op"));
      ++pos_;
      return uint16_t{1};
    }
    if (pos_ >= t_.size() || t_[pos_] < '0' || t_[pos_] > '9')
      return fail(FtsError::invalid_value("expected distance after '<' in phrase op"));
    const size_t start = pos_;
    uint32_t value = 0;
    bool too_big = false;
    while (pos_ < t_.size() && t_[pos_] >= '0' && t_[pos_] <= '9') {
      DZ_CHECK(steps_.step());
      if (!too_big) {
        value = value * 10 + static_cast<uint32_t>(t_[pos_] - '0');
        if (value > 65535) too_big = true;
      }
      ++pos_;
    }
    if (too_big)
      return fail(FtsError::invalid_value("invalid phrase distance: " + std::string(t_.substr(start, pos_ - start))));
    if (value == 0 || value > TSQUERY_MAX_PHRASE_DISTANCE)
      return fail(FtsError::invalid_value("phrase distance " + std::to_string(value) + " out of range 1..=" +
                                          std::to_string(TSQUERY_MAX_PHRASE_DISTANCE)));
    if (!at('>')) return fail(FtsError::invalid_value("expected '>' after distance"));
    ++pos_;
    return static_cast<uint16_t>(value);
  }

  Result<Built, FtsError> parse_primary() {
    DZ_CHECK(skip_whitespace());
    if (at('(')) {
      ++pos_;
      DZ_CHECK(steps_.step());
      if (nesting_ >= kMaxNesting) return fail(tsquery_too_complex());
      ++nesting_;
      Built inner = DZ_TRY(parse_or());
      --nesting_;
      DZ_CHECK(skip_whitespace());
      if (!at(')')) return fail(FtsError::invalid_value("missing closing paren"));
      ++pos_;
      return inner;
    }
    std::string lexeme;
    if (at('\'')) {
      const size_t start = pos_ + 1;
      size_t end = start;
      while (end < t_.size() && t_[end] != '\'') {
        DZ_CHECK(steps_.step());
        ++end;
      }
      if (end >= t_.size()) return fail(FtsError::invalid_value("unterminated quoted lexeme in tsquery"));
      const size_t len = end - start;
      if (len > FTS_MAX_LEXEME_BYTES) return fail(lexeme_too_long(len));
      if (len == 0) return fail(FtsError::invalid_value("empty lexeme in tsquery"));
      lexeme.assign(t_.substr(start, len));
      pos_ = end + 1;
    } else {
      const size_t start = pos_;
      pos_ = DZ_TRY(scan_word(pos_));
      if (pos_ == start) return fail(FtsError::invalid_value("expected lexeme at: " + std::string(t_.substr(pos_))));
      if (pos_ - start > FTS_MAX_LEXEME_BYTES) return fail(lexeme_too_long(pos_ - start));
      lexeme.assign(t_.substr(start, pos_ - start));
    }
    bool prefix = false;
    uint8_t mask = 0;
    if (at(':')) {
      ++pos_;
      while (pos_ < t_.size()) {
        const char c = t_[pos_];
        if (c == '*') prefix = true;
        else if (c == 'A' || c == 'a') mask |= 8;
        else if (c == 'B' || c == 'b') mask |= 4;
        else if (c == 'C' || c == 'c') mask |= 2;
        else if (c == 'D' || c == 'd') mask |= 1;
        else break;
        ++pos_;
      }
    }
    return admit_node(TsQueryNode::leaf(std::move(lexeme), prefix, mask), 1);
  }

  // The end of the run of word characters (alphanumeric or '_') at `from`.
  Result<size_t, FtsError> scan_word(size_t from) {
    const char* s = t_.data();
    const int32_t len = static_cast<int32_t>(t_.size());
    int32_t i = static_cast<int32_t>(from);
    while (i < len) {
      int32_t at = i;
      UChar32 c;
      U8_NEXT(s, i, len, c);
      if (c < 0 || !(c == '_' || is_letter_or_digit(static_cast<char32_t>(c)))) return static_cast<size_t>(at);
      DZ_CHECK(steps_.step());
    }
    return static_cast<size_t>(len);
  }

  std::string_view t_;
  FtsSteps steps_;
  size_t pos_ = 0;
  size_t nesting_ = 1;
  size_t nodes_ = 0;
};

}  // namespace

Result<TsQueryNode::Ptr, FtsError> parse_tsquery(std::string_view text, const CancelFlag* cancel) {
  return TsQueryParser(text, cancel).parse();
}

}  // namespace dz::sql::fts
