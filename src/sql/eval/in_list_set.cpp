#include "sql/eval/in_list_set.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "sql/eval/collate.hpp"
#include "sql/eval/eval_internal.hpp"
#include "sql/parser/convert/integer_in_list.hpp"

namespace dz::sql {

namespace {

std::atomic<bool> g_sets_on{true};

// One item of a list as the set was built from it: a parameter's number, or
// else a literal's value.
struct ItemStamp {
  uint64_t parameter = 0;
  Value literal;
};

// The values of one list under one installed parameter list. A list is
// named by its node and its items' storage, and its parameters' values by
// the version of the thread's slot, which every statement with parameters
// installs anew. Within one version a node can be freed and another list
// built at the same address (a subquery's condition rebuilt per outer row
// with that row's values as literals), so every probe also checks each
// item against the stamp the set was built from: a cheap comparison of
// numbers and literals, never an evaluation. Parameters read from a
// session's own span (a write's context) have no such version: such lists
// go item by item.
struct ListSet {
  const expr::InList* node = nullptr;
  const Expr* items = nullptr;
  std::vector<ItemStamp> stamps;
  const Value* params = nullptr;
  size_t param_count = 0;
  uint64_t version = 0;
  bool usable = false;  // only parameters and literals, all INTEGER or all TEXT besides NULLs
  bool texts = false;
  bool saw_null = false;
  std::vector<int64_t> integers;  // sorted
  std::vector<std::string> strings;  // sorted
};

// Lists of one WHERE are usually one or two (`id IN (...) AND kind IN (...)`).
constexpr size_t kSlots = 4;

struct Sets {
  std::array<ListSet, kSlots> slots;
  size_t next = 0;
};

std::span<const Value> params_of(const EvalContext& ctx) {
  return ctx.session.params.empty() ? std::span<const Value>(thread_parameters()) : ctx.session.params;
}

bool reads_thread_slot(std::span<const Value> params) { return params.data() == thread_parameters().data(); }

// The item's value when it is a literal or a parameter in range.
const Value* constant_item(const Expr& item, std::span<const Value> params) {
  if (const auto* lit = item.as<expr::Literal>()) return &lit->value;
  if (const auto* p = item.as<expr::Parameter>()) {
    if (p->index == 0 || p->index > params.size() || !reads_thread_slot(params)) return nullptr;
    return &params[p->index - 1];
  }
  return nullptr;
}

void fill(ListSet& s, const expr::InList& list, std::span<const Value> params) {
  s.usable = false;
  s.saw_null = false;
  s.integers.clear();
  s.strings.clear();
  bool integers = false;
  for (const Expr& item : list.list) {
    const Value* v = constant_item(item, params);
    if (v == nullptr) return;
    if (v->is_null()) {
      s.saw_null = true;
    } else if (v->is(ValueKind::Integer)) {
      integers = true;
      s.integers.push_back(v->as_integer());
    } else if (v->is(ValueKind::Text)) {
      s.strings.emplace_back(v->as_text());
    } else {
      return;
    }
  }
  if (integers && !s.strings.empty()) return;
  s.texts = !integers;
  std::sort(s.integers.begin(), s.integers.end());
  std::sort(s.strings.begin(), s.strings.end());
  s.usable = true;
  in_list_counters().sets_built.fetch_add(1, std::memory_order_relaxed);
}

bool same_literal(const Value& a, const Value& b) {
  return a.kind() == b.kind() && a.cmp_full(b) == Ordering::Equal;
}

// Whether `list` holds, item for item, what the set was built from.
bool same_items(const ListSet& s, const expr::InList& list) {
  if (s.stamps.size() != list.list.size()) return false;
  for (size_t i = 0; i < s.stamps.size(); ++i) {
    const Expr& item = list.list[i];
    const ItemStamp& stamp = s.stamps[i];
    if (const auto* p = item.as<expr::Parameter>()) {
      if (stamp.parameter != p->index) return false;
    } else if (const auto* lit = item.as<expr::Literal>()) {
      if (stamp.parameter != 0 || !same_literal(lit->value, stamp.literal)) return false;
    } else {
      return false;
    }
  }
  return true;
}

void stamp_items(ListSet& s, const expr::InList& list) {
  s.stamps.resize(list.list.size());
  for (size_t i = 0; i < list.list.size(); ++i) {
    ItemStamp& stamp = s.stamps[i];
    stamp.parameter = 0;
    stamp.literal = Value::null();
    if (const auto* p = list.list[i].as<expr::Parameter>()) {
      stamp.parameter = p->index;
    } else if (const auto* lit = list.list[i].as<expr::Literal>()) {
      stamp.literal = lit->value;
    }
  }
}

const ListSet& set_for(const expr::InList& list, const EvalContext& ctx) {
  thread_local Sets sets;
  const std::span<const Value> params = params_of(ctx);
  const uint64_t version = detail::thread_parameters_version();
  for (const ListSet& s : sets.slots) {
    if (s.node == &list && s.items == list.list.data() && s.params == params.data() &&
        s.param_count == params.size() && s.version == version && same_items(s, list)) {
      return s;
    }
  }
  ListSet& s = sets.slots[sets.next];
  sets.next = (sets.next + 1) % kSlots;
  s.node = &list;
  s.items = list.list.data();
  stamp_items(s, list);
  s.params = params.data();
  s.param_count = params.size();
  s.version = version;
  fill(s, list, params);
  return s;
}

}  // namespace

InListCounters& in_list_counters() {
  static InListCounters counters;
  return counters;
}

void set_in_list_sets(bool on) { g_sets_on.store(on, std::memory_order_relaxed); }

std::optional<InListAnswer> probe_in_list_set(const expr::InList& list, const Value& x, const EvalContext& ctx) {
  if (list.list.size() < kSortedInListMinItems || !g_sets_on.load(std::memory_order_relaxed)) return std::nullopt;
  // Other kinds meet REAL, date/time or collation rules item by item.
  if (!x.is(ValueKind::Integer) && !x.is(ValueKind::Text)) return std::nullopt;
  const Expr& first = list.list.front();
  if (first.as<expr::Parameter>() == nullptr || !reads_thread_slot(params_of(ctx))) return std::nullopt;
  const ListSet& s = set_for(list, ctx);
  if (!s.usable) return std::nullopt;
  // Equality between an INTEGER and a TEXT is false, as is any comparison
  // of two different kinds that are not both numbers.
  if (x.is(ValueKind::Integer)) {
    if (s.texts) return InListAnswer{false, s.saw_null};
    return InListAnswer{std::binary_search(s.integers.begin(), s.integers.end(), x.as_integer()), s.saw_null};
  }
  if (!s.texts) return InListAnswer{false, s.saw_null};
  // Items carry no collation of their own: the operand's governs them all.
  if (comparison_collation(*list.expr, first, ctx.session.columns) != kNoCollationCode) return std::nullopt;
  const std::string_view text = x.as_text();
  const auto at = std::lower_bound(s.strings.begin(), s.strings.end(), text,
                                   [](const std::string& a, std::string_view b) { return std::string_view(a) < b; });
  return InListAnswer{at != s.strings.end() && std::string_view(*at) == text, s.saw_null};
}

}  // namespace dz::sql
