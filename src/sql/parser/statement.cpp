#include "sql/parser/statement.hpp"

namespace dz::sql {
namespace {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

void take(Box<Expr>& b, std::vector<std::unique_ptr<Expr>>& out) {
  if (!b.empty()) out.push_back(b.release_ptr());
}
void take(std::optional<Box<Expr>>& b, std::vector<std::unique_ptr<Expr>>& out) {
  if (b) take(*b, out);
}

// Moves the boxed operands of `e` into `out`; lists and subqueries stay,
// their depth being bounded by the parser's nesting budget.
void detach_operands(Expr& e, std::vector<std::unique_ptr<Expr>>& out) {
  std::visit(Overloaded{
                 [&](expr::BinaryOp& n) { take(n.left, out); take(n.right, out); },
                 [&](expr::UnaryOp& n) { take(n.expr, out); },
                 [&](expr::IsNull& n) { take(n.expr, out); },
                 [&](expr::IsNotNull& n) { take(n.expr, out); },
                 [&](expr::Between& n) { take(n.expr, out); take(n.low, out); take(n.high, out); },
                 [&](expr::IsDistinctFrom& n) { take(n.left, out); take(n.right, out); },
                 [&](expr::Like& n) { take(n.expr, out); take(n.pattern, out); take(n.escape, out); },
                 [&](expr::Cast& n) { take(n.expr, out); },
                 [&](expr::Collate& n) { take(n.expr, out); },
                 [&](auto&) {},
             },
             e.v);
}

bool has_operands(const Expr& e) {
  switch (e.tag()) {
    case 5: case 6: case 7: case 8: case 16: case 17: case 18: case 21: case 24: return true;
    default: return false;
  }
}

}  // namespace

Expr::Expr(const Expr& other) {
  if (!other.as<expr::BinaryOp>()) {
    v = other.v;
    return;
  }
  // A left-leaning chain: copy the leftmost operand, then rebuild the links
  // bottom-up.
  std::vector<const expr::BinaryOp*> spine;
  const Expr* cur = &other;
  while (const auto* b = cur->as<expr::BinaryOp>()) {
    spine.push_back(b);
    cur = &*b->left;
  }
  Expr acc(*cur);
  for (size_t i = spine.size(); i-- > 0;) {
    expr::BinaryOp link{Box<Expr>(std::move(acc)), spine[i]->op, Box<Expr>(*spine[i]->right)};
    acc = Expr(std::move(link));
  }
  v = std::move(acc.v);
}

Expr& Expr::operator=(const Expr& other) {
  if (this != &other) *this = Expr(other);
  return *this;
}

Expr& Expr::operator=(Expr&& other) noexcept {
  if (this != &other) {
    Expr old(std::move(*this));
    v = std::move(other.v);
  }
  return *this;
}

Expr::~Expr() {
  if (!has_operands(*this)) return;
  std::vector<std::unique_ptr<Expr>> pending;
  detach_operands(*this, pending);
  while (!pending.empty()) {
    std::unique_ptr<Expr> e = std::move(pending.back());
    pending.pop_back();
    detach_operands(*e, pending);
  }
}

namespace {

// Copies every field but `left`.
void copy_tail(CompoundSelect& to, const CompoundSelect& from) {
  to.op = from.op;
  to.all = from.all;
  to.right = from.right;
  to.order_by = from.order_by;
  to.limit = from.limit;
  to.offset = from.offset;
}

const CompoundSelect* compound_of(const SelectBody& b) {
  const auto* c = std::get_if<Box<CompoundSelect>>(&b.v);
  return c && !c->empty() ? &**c : nullptr;
}

}  // namespace

CompoundSelect::CompoundSelect(const CompoundSelect& other) {
  std::vector<const CompoundSelect*> spine{&other};
  const SelectBody* cur = &*other.left;
  while (const CompoundSelect* c = compound_of(*cur)) {
    spine.push_back(c);
    cur = &*c->left;
  }
  SelectBody acc = *cur;
  for (size_t i = spine.size(); i-- > 1;) {
    CompoundSelect link;
    copy_tail(link, *spine[i]);
    link.left = Box<SelectBody>(std::move(acc));
    acc = SelectBody{Box<CompoundSelect>(std::move(link))};
  }
  copy_tail(*this, other);
  left = Box<SelectBody>(std::move(acc));
}

CompoundSelect& CompoundSelect::operator=(const CompoundSelect& other) {
  if (this != &other) *this = CompoundSelect(other);
  return *this;
}

CompoundSelect& CompoundSelect::operator=(CompoundSelect&& other) noexcept {
  if (this != &other) {
    CompoundSelect old(std::move(*this));
    op = other.op;
    all = other.all;
    left = std::move(other.left);
    right = std::move(other.right);
    order_by = std::move(other.order_by);
    limit = std::move(other.limit);
    offset = std::move(other.offset);
  }
  return *this;
}

CompoundSelect::~CompoundSelect() {
  if (left.empty()) return;
  std::unique_ptr<SelectBody> next = left.release_ptr();
  while (next) {
    std::unique_ptr<SelectBody> body = std::move(next);
    if (auto* c = std::get_if<Box<CompoundSelect>>(&body->v); c && !c->empty() && !(*c)->left.empty())
      next = (*c)->left.release_ptr();
  }
}

}  // namespace dz::sql
