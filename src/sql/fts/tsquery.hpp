// The TSQUERY tree, its stored form and its text form.
//
// Stored form: the root node in pre-order, no header. Leaf 00 | len u16 |
// lexeme | weight_mask u8 | prefix u8; AND 01 l r; OR 02 l r; NOT 03 c;
// PHRASE 04 | distance u16 | l r.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "sql/fts/fts_error.hpp"

namespace dz {
class CancelFlag;
}

namespace dz::sql::fts {

class FtsSteps;

struct TsQueryNode {
  enum class Kind : uint8_t { Lexeme = 0, And = 1, Or = 2, Not = 3, Phrase = 4 };

  Kind kind = Kind::Lexeme;
  std::string lexeme;       // Lexeme
  bool prefix = false;      // Lexeme
  uint8_t weight_mask = 0;  // Lexeme: bit 3 A, 2 B, 1 C, 0 D; 0 = any weight
  uint16_t distance = 0;    // Phrase
  std::unique_ptr<TsQueryNode> left;   // And, Or, Phrase; the child of Not
  std::unique_ptr<TsQueryNode> right;  // And, Or, Phrase

  using Ptr = std::unique_ptr<TsQueryNode>;
  static Ptr leaf(std::string lexeme, bool prefix = false, uint8_t weight_mask = 0);
  static Ptr and_(Ptr l, Ptr r);
  static Ptr or_(Ptr l, Ptr r);
  static Ptr not_(Ptr child);
  static Ptr phrase(Ptr l, Ptr r, uint16_t distance);

  TsQueryNode() = default;
  TsQueryNode(const TsQueryNode&) = delete;
  TsQueryNode& operator=(const TsQueryNode&) = delete;
  // Unlinks the tree iteratively, so even an unchecked tree cannot exhaust
  // the stack while it is dropped.
  ~TsQueryNode();

  // 1 per node.
  size_t count_nodes() const;
  Result<size_t, FtsError> count_nodes_cancellable(FtsSteps& steps) const;
  // Display text: 'lex':*AB, !x, x & y, (x | y), x <-> y, x <N> y.
  std::string to_text() const;
  Result<std::string, FtsError> to_text_cancellable(FtsSteps& steps) const;
  // Structural equality (tests and callers that compare queries).
  bool equals(const TsQueryNode& other) const;
};

namespace TsQuery {
Result<TsQueryNode::Ptr, FtsError> decode(std::span<const uint8_t> bytes);
Result<TsQueryNode::Ptr, FtsError> decode_cancellable(std::span<const uint8_t> bytes, const CancelFlag* cancel);
// At most 4096 nodes, depth at most 64, lexemes at most 65535 bytes.
Result<void, FtsError> check_complexity(const TsQueryNode& tree);
Result<std::vector<uint8_t>, FtsError> encode(const TsQueryNode& tree);
Result<std::vector<uint8_t>, FtsError> encode_cancellable(const TsQueryNode& tree, const CancelFlag* cancel);
}  // namespace TsQuery

using TsQueryCombiner = TsQueryNode::Ptr (*)(TsQueryNode::Ptr, TsQueryNode::Ptr);
// Pairs adjacent nodes pass after pass; no node for an empty list.
Result<TsQueryNode::Ptr, FtsError> tsquery_join_pairwise(std::vector<TsQueryNode::Ptr> nodes,
                                                         TsQueryCombiner combiner);
Result<TsQueryNode::Ptr, FtsError> tsquery_and_of_lexemes(std::vector<std::string> lexemes);

// Display text of stored bytes; "<invalid tsquery>" when they do not decode.
std::string tsquery_to_text(std::span<const uint8_t> bytes);

}  // namespace dz::sql::fts
