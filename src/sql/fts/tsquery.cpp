#include "sql/fts/tsquery.hpp"

#include "base/utf8.hpp"
#include "base/le.hpp"
#include "sql/fts/fts_limits.hpp"
#include "sql/fts/fts_steps.hpp"
#include "sql/fts/unicode_text.hpp"

namespace dz::sql::fts {

TsQueryNode::Ptr TsQueryNode::leaf(std::string lexeme, bool prefix, uint8_t weight_mask) {
  auto n = std::make_unique<TsQueryNode>();
  n->kind = Kind::Lexeme;
  n->lexeme = std::move(lexeme);
  n->prefix = prefix;
  n->weight_mask = weight_mask;
  return n;
}

namespace {
TsQueryNode::Ptr binary(TsQueryNode::Kind kind, TsQueryNode::Ptr l, TsQueryNode::Ptr r) {
  auto n = std::make_unique<TsQueryNode>();
  n->kind = kind;
  n->left = std::move(l);
  n->right = std::move(r);
  return n;
}
}  // namespace

TsQueryNode::Ptr TsQueryNode::and_(Ptr l, Ptr r) { return binary(Kind::And, std::move(l), std::move(r)); }
TsQueryNode::Ptr TsQueryNode::or_(Ptr l, Ptr r) { return binary(Kind::Or, std::move(l), std::move(r)); }
TsQueryNode::Ptr TsQueryNode::not_(Ptr child) { return binary(Kind::Not, std::move(child), nullptr); }
TsQueryNode::Ptr TsQueryNode::phrase(Ptr l, Ptr r, uint16_t distance) {
  Ptr n = binary(Kind::Phrase, std::move(l), std::move(r));
  n->distance = distance;
  return n;
}

TsQueryNode::~TsQueryNode() {
  std::vector<Ptr> pending;
  if (left) pending.push_back(std::move(left));
  if (right) pending.push_back(std::move(right));
  while (!pending.empty()) {
    Ptr n = std::move(pending.back());
    pending.pop_back();
    if (n->left) pending.push_back(std::move(n->left));
    if (n->right) pending.push_back(std::move(n->right));
  }
}

namespace {

// Pre-order walk with an explicit stack; `visit(node, depth)` may fail.
template <class Visit>
Result<void, FtsError> walk_preorder(const TsQueryNode& root, Visit visit) {
  std::vector<std::pair<const TsQueryNode*, size_t>> stack{{&root, 1}};
  while (!stack.empty()) {
    auto [node, depth] = stack.back();
    stack.pop_back();
    DZ_CHECK(visit(*node, depth));
    if (node->right) stack.push_back({node->right.get(), depth + 1});
    if (node->left) stack.push_back({node->left.get(), depth + 1});
  }
  return {};
}

}  // namespace

size_t TsQueryNode::count_nodes() const {
  FtsSteps no_flag(nullptr);
  return *count_nodes_cancellable(no_flag);
}

Result<size_t, FtsError> TsQueryNode::count_nodes_cancellable(FtsSteps& steps) const {
  size_t count = 0;
  DZ_CHECK(walk_preorder(*this, [&](const TsQueryNode&, size_t) -> Result<void, FtsError> {
    ++count;
    return steps.step();
  }));
  return count;
}

namespace {

Result<void, FtsError> append_text(const TsQueryNode& n, std::string& out, FtsSteps& steps) {
  DZ_CHECK(steps.step());
  switch (n.kind) {
    case TsQueryNode::Kind::Lexeme:
      out += '\'';
      append_utf8_lossy(out, n.lexeme);
      out += '\'';
      if (n.prefix || n.weight_mask != 0) {
        out += ':';
        if (n.prefix) out += '*';
        if (n.weight_mask & 8) out += 'A';
        if (n.weight_mask & 4) out += 'B';
        if (n.weight_mask & 2) out += 'C';
        if (n.weight_mask & 1) out += 'D';
      }
      return {};
    case TsQueryNode::Kind::Not:
      out += '!';
      return append_text(*n.left, out, steps);
    case TsQueryNode::Kind::And:
      DZ_CHECK(append_text(*n.left, out, steps));
      out += " & ";
      return append_text(*n.right, out, steps);
    case TsQueryNode::Kind::Or:
      out += '(';
      DZ_CHECK(append_text(*n.left, out, steps));
      out += " | ";
      DZ_CHECK(append_text(*n.right, out, steps));
      out += ')';
      return {};
    case TsQueryNode::Kind::Phrase:
      DZ_CHECK(append_text(*n.left, out, steps));
      out += n.distance == 1 ? std::string(" <-> ") : " <" + std::to_string(n.distance) + "> ";
      return append_text(*n.right, out, steps);
  }
  return {};
}

}  // namespace

std::string TsQueryNode::to_text() const {
  FtsSteps no_flag(nullptr);
  return *to_text_cancellable(no_flag);
}

Result<std::string, FtsError> TsQueryNode::to_text_cancellable(FtsSteps& steps) const {
  std::string out;
  DZ_CHECK(append_text(*this, out, steps));
  return out;
}

bool TsQueryNode::equals(const TsQueryNode& o) const {
  if (kind != o.kind || lexeme != o.lexeme || prefix != o.prefix || weight_mask != o.weight_mask ||
      distance != o.distance)
    return false;
  if (static_cast<bool>(left) != static_cast<bool>(o.left) || static_cast<bool>(right) != static_cast<bool>(o.right))
    return false;
  if (left && !left->equals(*o.left)) return false;
  if (right && !right->equals(*o.right)) return false;
  return true;
}

namespace {

class Decoder {
 public:
  Decoder(std::span<const uint8_t> bytes, FtsSteps& steps) : b_(bytes), steps_(steps) {}

  Result<TsQueryNode::Ptr, FtsError> root() {
    TsQueryNode::Ptr n = DZ_TRY(node(1));
    if (pos_ != b_.size()) return fail(FtsError::invalid_value("trailing tsquery bytes"));
    DZ_CHECK(steps_.check());
    return n;
  }

 private:
  size_t left() const { return b_.size() - pos_; }

  // The depth and count limits are checked before anything is read, so a
  // hostile input can never recurse deeper than the limit.
  Result<TsQueryNode::Ptr, FtsError> node(size_t depth) {
    if (depth > TSQUERY_MAX_DEPTH || count_ >= TSQUERY_MAX_NODES) return fail(tsquery_too_complex());
    DZ_CHECK(steps_.step());
    ++count_;
    if (left() == 0) return fail(FtsError::invalid_value("truncated tsquery"));
    const uint8_t tag = b_[pos_++];
    switch (tag) {
      case 0x00: {
        if (left() < 2) return fail(FtsError::invalid_value("truncated tsquery lex"));
        const uint16_t n = load_u16(b_.data() + pos_);
        pos_ += 2;
        if (left() < static_cast<size_t>(n) + 2) return fail(FtsError::invalid_value("truncated tsquery lex body"));
        std::string lexeme(reinterpret_cast<const char*>(b_.data() + pos_), n);
        pos_ += n;
        const uint8_t weight = b_[pos_++];
        const bool prefix = (b_[pos_++] & 1) != 0;
        return TsQueryNode::leaf(std::move(lexeme), prefix, weight);
      }
      case 0x01:
      case 0x02: {
        TsQueryNode::Ptr l = DZ_TRY(node(depth + 1));
        TsQueryNode::Ptr r = DZ_TRY(node(depth + 1));
        return tag == 0x01 ? TsQueryNode::and_(std::move(l), std::move(r))
                           : TsQueryNode::or_(std::move(l), std::move(r));
      }
      case 0x03: {
        TsQueryNode::Ptr c = DZ_TRY(node(depth + 1));
        return TsQueryNode::not_(std::move(c));
      }
      case 0x04: {
        if (left() < 2) return fail(FtsError::invalid_value("truncated phrase distance"));
        const uint16_t d = load_u16(b_.data() + pos_);
        pos_ += 2;
        TsQueryNode::Ptr l = DZ_TRY(node(depth + 1));
        TsQueryNode::Ptr r = DZ_TRY(node(depth + 1));
        return TsQueryNode::phrase(std::move(l), std::move(r), d);
      }
      default:
        return fail(FtsError::invalid_value("unknown tsquery tag: " + std::to_string(tag)));
    }
  }

  std::span<const uint8_t> b_;
  FtsSteps& steps_;
  size_t pos_ = 0;
  size_t count_ = 0;
};

Result<void, FtsError> check_tree(const TsQueryNode& tree, FtsSteps* steps) {
  size_t visited = 0;
  return walk_preorder(tree, [&](const TsQueryNode& n, size_t depth) -> Result<void, FtsError> {
    if (visited >= TSQUERY_MAX_NODES || depth > TSQUERY_MAX_DEPTH) return fail(tsquery_too_complex());
    if (n.kind == TsQueryNode::Kind::Lexeme && n.lexeme.size() > FTS_MAX_LEXEME_BYTES)
      return fail(lexeme_too_long(n.lexeme.size()));
    ++visited;
    if (steps != nullptr) return steps->step();
    return {};
  });
}

Result<std::vector<uint8_t>, FtsError> encode_tree(const TsQueryNode& tree, FtsSteps& steps) {
  DZ_CHECK(check_tree(tree, nullptr));
  std::vector<uint8_t> out;
  ByteWriter w(out);
  DZ_CHECK(walk_preorder(tree, [&](const TsQueryNode& n, size_t) -> Result<void, FtsError> {
    DZ_CHECK(steps.step());
    w.u8(static_cast<uint8_t>(n.kind));
    if (n.kind == TsQueryNode::Kind::Lexeme) {
      w.u16(static_cast<uint16_t>(n.lexeme.size()));
      w.bytes(n.lexeme.data(), n.lexeme.size());
      w.u8(n.weight_mask);
      w.u8(n.prefix ? 1 : 0);
    } else if (n.kind == TsQueryNode::Kind::Phrase) {
      w.u16(n.distance);
    }
    return {};
  }));
  DZ_CHECK(steps.check());
  return out;
}

}  // namespace

namespace TsQuery {

Result<TsQueryNode::Ptr, FtsError> decode(std::span<const uint8_t> bytes) { return decode_cancellable(bytes, nullptr); }

Result<TsQueryNode::Ptr, FtsError> decode_cancellable(std::span<const uint8_t> bytes, const CancelFlag* cancel) {
  FtsSteps steps(cancel);
  return Decoder(bytes, steps).root();
}

Result<void, FtsError> check_complexity(const TsQueryNode& tree) { return check_tree(tree, nullptr); }

Result<std::vector<uint8_t>, FtsError> encode(const TsQueryNode& tree) { return encode_cancellable(tree, nullptr); }

Result<std::vector<uint8_t>, FtsError> encode_cancellable(const TsQueryNode& tree, const CancelFlag* cancel) {
  FtsSteps steps(cancel);
  return encode_tree(tree, steps);
}

}  // namespace TsQuery

Result<TsQueryNode::Ptr, FtsError> tsquery_join_pairwise(std::vector<TsQueryNode::Ptr> nodes,
                                                         TsQueryCombiner combiner) {
  if (nodes.empty()) return TsQueryNode::Ptr{};
  while (nodes.size() >= 2) {
    std::vector<TsQueryNode::Ptr> next;
    next.reserve(nodes.size() / 2 + 1);
    for (size_t i = 0; i + 1 < nodes.size(); i += 2) next.push_back(combiner(std::move(nodes[i]), std::move(nodes[i + 1])));
    if (nodes.size() % 2 == 1) next.push_back(std::move(nodes.back()));
    nodes = std::move(next);
  }
  DZ_CHECK(TsQuery::check_complexity(*nodes[0]));
  return std::move(nodes[0]);
}

Result<TsQueryNode::Ptr, FtsError> tsquery_and_of_lexemes(std::vector<std::string> lexemes) {
  std::vector<TsQueryNode::Ptr> leaves;
  leaves.reserve(lexemes.size());
  for (std::string& l : lexemes) leaves.push_back(TsQueryNode::leaf(std::move(l)));
  TsQueryNode::Ptr joined = DZ_TRY(tsquery_join_pairwise(std::move(leaves), &TsQueryNode::and_));
  if (!joined) return fail(tsquery_empty());
  return joined;
}

std::string tsquery_to_text(std::span<const uint8_t> bytes) {
  auto tree = TsQuery::decode(bytes);
  if (!tree) return "<invalid tsquery>";
  return (*tree)->to_text();
}

}  // namespace dz::sql::fts
