#include "sql/compiled/scan_path_cache.hpp"

#include <algorithm>
#include <span>
#include <utility>

#include "sql/access/key_values.hpp"
#include "sql/access/pk_prefix_plan.hpp"
#include "sql/compiled/counters.hpp"
#include "sql/eval/session.hpp"

namespace dz::sql {

namespace {

constexpr size_t kMaxChoices = 8;
// Parameters a key list's kept plan is matched on at most; a longer list
// plans every run rather than copying its parameters for a repeat.
constexpr size_t kMaxKeptParameters = 16;

bool is_comparison(BinaryOperator op) {
  return op == BinaryOperator::Eq || op == BinaryOperator::Lt || op == BinaryOperator::Gt ||
         op == BinaryOperator::LtEq || op == BinaryOperator::GtEq;
}

std::optional<uint16_t> column_position(const Expr& e, const TableSchema& table) {
  if (const auto* c = e.as<expr::Column>()) return table.find_column(c->name);
  if (const auto* q = e.as<expr::QualifiedColumn>()) return table.find_column(q->column);
  return std::nullopt;
}

// `column op value` or `value op column` over one of the table's columns.
std::optional<std::pair<uint16_t, BinaryOperator>> compared_column(const Expr& conjunct, const TableSchema& table) {
  const auto* op = conjunct.as<expr::BinaryOp>();
  if (op == nullptr || !is_comparison(op->op)) return std::nullopt;
  std::optional<uint16_t> column;
  if (expr_is_key_constant(*op->right)) column = column_position(*op->left, table);
  if (!column && expr_is_key_constant(*op->left)) column = column_position(*op->right, table);
  if (!column) return std::nullopt;
  return std::pair{*column, op->op};
}

// Whether two predicate values build the same path: the same integer or the
// same text bytes (other kinds are never taken as the same).
bool same_kept_value(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return false;
  if (a.is(ValueKind::Integer)) return a.as_integer() == b.as_integer();
  if (a.is(ValueKind::Text)) return a.as_text() == b.as_text();
  return false;
}

// Whether a run's predicates compare with the values a run before kept.
bool same_values(std::span<const std::optional<ColumnPredicate>> predicates,
                 std::span<const std::optional<Value>> kept) {
  if (predicates.size() != kept.size()) return false;
  for (size_t i = 0; i < predicates.size(); ++i) {
    if (!predicates[i] || !kept[i]) {
      if (predicates[i] || kept[i]) return false;
      continue;
    }
    if (!same_kept_value(predicates[i]->value, *kept[i])) return false;
  }
  return true;
}

// Whether a run's parameters are those of a run before, each the same
// integer or text (no list without parameters is taken as the same).
bool same_parameters(std::span<const Value> a, std::span<const Value> b) {
  if (a.size() != b.size() || a.empty()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!same_kept_value(a[i], b[i])) return false;
  }
  return true;
}

// One full-scan path for every run and cache that chooses it.
const std::shared_ptr<const AccessPath>& full_scan() {
  static const auto path = std::make_shared<const AccessPath>(path::FullScan{});
  return path;
}

bool memo_kind(const std::optional<ColumnPredicate>& p) {
  return !p || p->value.is(ValueKind::Integer) || p->value.is(ValueKind::Text);
}

// A conjunct no rule of the planner reads, whatever the values: IS [NOT]
// NULL, or an OR with an IS [NOT] NULL disjunct (a union needs every
// disjunct to bound a key), such as the memory layer's `(expires_at IS NULL
// OR expires_at > $3)`. Only a partial index's predicate may name it, and
// that match is by the WHERE's text.
bool planner_ignores(const Expr& conjunct) {
  if (conjunct.as<expr::IsNull>() != nullptr || conjunct.as<expr::IsNotNull>() != nullptr) return true;
  const auto* op = conjunct.as<expr::BinaryOp>();
  if (op == nullptr || op->op != BinaryOperator::Or) return false;
  for (const Expr* d : split_chain(conjunct, BinaryOperator::Or)) {
    if (d->as<expr::IsNull>() != nullptr || d->as<expr::IsNotNull>() != nullptr) return true;
  }
  return false;
}

// Expression keys are matched against the WHERE by value; plain column
// keys only by the facts the signature holds.
bool indexes_key_plain_columns(const TableSchema& table) {
  for (const IndexDef& index : table.indexes) {
    if (index.is_inverted()) continue;
    for (const IndexKeyItem& item : index.keys) {
      if (!std::holds_alternative<ColumnKey>(item)) return false;
    }
  }
  return true;
}

// `key IN (v, ...)` over the lone INTEGER column of the primary key, every
// item a key constant, as the memory layer reads an edge's two ends.
bool lists_integer_keys(const TableSchema& table, const Expr& where) {
  const auto* in = where.as<expr::InList>();
  if (in == nullptr || in->negated || table.primary_key.size() != 1) return false;
  const auto column = column_position(*in->expr, table);
  if (!column || *column != table.primary_key[0] || !table.columns[*column].data_type.is(ValueKind::Integer)) {
    return false;
  }
  return in->sorted_integers != nullptr || std::all_of(in->list.begin(), in->list.end(), [](const Expr& item) {
           return expr_is_key_constant(item);
         });
}

}  // namespace

std::shared_ptr<ScanPathCache> ScanPathCache::for_where(const TableSchema& table, const Expr* where) {
  if (where != nullptr && lists_integer_keys(table, *where)) {
    auto cache = std::make_shared<ScanPathCache>();
    cache->by_parameters_only_ = true;
    return cache;
  }
  if (where == nullptr || !indexes_key_plain_columns(table)) return nullptr;
  const std::vector<const Expr*> conjuncts = split_conjuncts(*where);
  if (conjuncts.size() > kMaxConjuncts) return nullptr;
  for (const Expr* c : conjuncts) {
    if (planner_ignores(*c)) continue;
    const auto compared = compared_column(*c, table);
    if (!compared) return nullptr;
    // A range over a single-column primary key weighs an index against the
    // key range by the bounds' values.
    const bool range = compared->second != BinaryOperator::Eq;
    if (range && table.primary_key.size() == 1 && table.primary_key[0] == compared->first) return nullptr;
  }
  return std::make_shared<ScanPathCache>();
}

std::shared_ptr<const AccessPath> ScanPathCache::choose(const TableSchema& table, const Expr& where) {
  // The WHERE is the plan's, fixed for the cache's life: split once.
  std::call_once(split_once_, [&] {
    conjuncts_ = split_conjuncts(where);
    split_where_ = &where;
  });
  // The values compared come from the literals (fixed) and the parameters:
  // under the parameters of the last rebuilt run, every fact the choice
  // reads is that run's, and so is the path. (A key list's plan also
  // follows the switch of key-list reads: it is kept only while they are on.)
  const bool keeps = !by_parameters_only_ || pk_list_lookups();
  if (split_where_ == &where && keeps) {
    const std::vector<Value>& parameters = thread_parameters();
    std::lock_guard lock(mu_);
    if (last_ && same_parameters(last_->parameters, parameters)) {
      count(compiled_counters().scan_paths_reused);
      return last_->path;
    }
  }
  if (by_parameters_only_) {
    count(compiled_counters().scan_paths_planned);
    auto path = std::make_shared<const AccessPath>(plan_access_path(table, &where, true));
    const std::vector<Value>& parameters = thread_parameters();
    if (split_where_ == &where && keeps && parameters.size() <= kMaxKeptParameters) {
      std::optional<LastRun> before;
      std::lock_guard lock(mu_);
      before = std::exchange(last_, LastRun{Signature{}, {}, path, parameters});
    }
    return path;
  }
  std::vector<const Expr*> other_where;
  if (split_where_ != &where) other_where = split_conjuncts(where);
  const std::vector<const Expr*>& conjuncts = split_where_ == &where ? conjuncts_ : other_where;
  std::vector<std::optional<ColumnPredicate>> predicates;
  predicates.reserve(conjuncts.size());
  Signature signature{};
  bool failed = false;
  for (size_t i = 0; i < conjuncts.size(); ++i) {
    std::optional<ColumnPredicate> p = ColumnPredicate::from_conjunct(*conjuncts[i], table);
    if (p) {
      const bool converts = coerce_key_value(table.columns[p->column].data_type, p->op, p->value).has_value();
      signature[i] = static_cast<uint16_t>(1 | (converts ? 2 : 0) | (static_cast<unsigned>(p->value.kind()) << 2));
    } else if (conjunct_bound_fails(*conjuncts[i])) {
      failed = true;
    }
    predicates.push_back(std::move(p));
  }
  // A bound that fails to evaluate: the planner plans the statement as
  // though no computed bound were written, which no kept choice tells.
  if (failed) {
    count(compiled_counters().scan_paths_planned);
    return std::make_shared<const AccessPath>(plan_access_path(table, &where, true));
  }
  std::optional<int32_t> known;
  {
    std::lock_guard lock(mu_);
    for (const Choice& c : choices_) {
      if (c.signature == signature) known = c.index;
    }
  }
  // Only integer and text values are matched with the last run's.
  const bool memo = known && *known != kFullScan && !predicates.empty() &&
                    std::all_of(predicates.begin(), predicates.end(), memo_kind);
  if (memo) {
    std::lock_guard lock(mu_);
    if (last_ && last_->signature == signature && same_values(predicates, last_->values)) {
      count(compiled_counters().scan_paths_reused);
      return last_->path;
    }
  }
  // The path rebuilt for a known choice, kept for the next run's values.
  // The kept values and parameters are rewritten in place, so that runs
  // whose values always change reuse their room; the run before's path is
  // let go outside the lock.
  auto remember = [&](AccessPath path) {
    auto shared = std::make_shared<const AccessPath>(std::move(path));
    std::shared_ptr<const AccessPath> before;
    if (memo) {
      std::lock_guard lock(mu_);
      if (!last_) last_.emplace();
      LastRun& last = *last_;
      last.signature = signature;
      last.values.resize(predicates.size());
      for (size_t i = 0; i < predicates.size(); ++i) {
        if (predicates[i]) {
          last.values[i] = predicates[i]->value;
        } else {
          last.values[i].reset();
        }
      }
      if (split_where_ == &where) {
        last.parameters = thread_parameters();
      } else {
        last.parameters.clear();
      }
      before = std::exchange(last.path, shared);
    }
    return shared;
  };
  if (known) {
    if (*known == kFullScan) {
      count(compiled_counters().scan_paths_reused);
      return full_scan();
    }
    if (*known == kKeyPrefix) {
      if (auto prefix = plan_pk_prefix(table, conjuncts, predicates)) {
        count(compiled_counters().scan_paths_reused);
        return remember(std::move(*prefix));
      }
    }
    auto candidate = *known >= 0 ? plan_btree_index_scan(table, table.indexes[static_cast<size_t>(*known)], predicates)
                                 : std::nullopt;
    if (candidate) {
      count(compiled_counters().scan_paths_reused);
      return remember(std::move(candidate->scan));
    }
  }
  count(compiled_counters().scan_paths_planned);
  AccessPath path = plan_access_path(table, &where, true);
  std::optional<int32_t> chosen;
  if (std::holds_alternative<path::FullScan>(path)) chosen = kFullScan;
  if (std::holds_alternative<path::PkPrefix>(path)) chosen = kKeyPrefix;
  if (const auto* scan = std::get_if<path::IndexScan>(&path)) {
    for (size_t i = 0; i < table.indexes.size(); ++i) {
      if (table.indexes[i].name == scan->index_name) chosen = static_cast<int32_t>(i);
    }
  }
  if (chosen && !known) {
    std::lock_guard lock(mu_);
    if (choices_.size() < kMaxChoices) choices_.push_back(Choice{signature, *chosen});
  }
  return std::make_shared<const AccessPath>(std::move(path));
}

}  // namespace dz::sql
