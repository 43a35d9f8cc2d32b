#include "sql/compiled/compiled_join.hpp"

#include <unordered_set>

#include "sql/access/access_path.hpp"
#include "sql/access/expr_walk.hpp"
#include "sql/access/row_decoding.hpp"
#include "sql/access/scan_source.hpp"
#include "sql/compiled/cacheability.hpp"
#include "sql/compiled/compiled_key.hpp"
#include "sql/compiled/counters.hpp"
#include "sql/eval/binary_op.hpp"
#include "sql/eval/session.hpp"
#include "sql/exec/memory_budget.hpp"
#include "sql/parser/convert/expr_checks.hpp"
#include "sql/select/output_columns.hpp"
#include "sql/select/join_aggregate_stream.hpp"
#include "sql/select/join_hash_table.hpp"
#include "sql/select/join_projection.hpp"
#include "sql/select/join_form.hpp"
#include "sql/select/key_order_read.hpp"
#include "sql/select/join_where_split.hpp"
#include "sql/select/pipeline.hpp"
#include "sql/select/referenced_names.hpp"
#include "sql/select/road_switches.hpp"
#include "sql/select/shared_rows.hpp"
#include "sql/select/table_rows.hpp"
#include "sql/select/tree_prefix_counts.hpp"

namespace dz::sql {

namespace {

std::atomic<uint64_t> g_trip_at_poll{0};

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// A stored table that no other kind of FROM item shadows.
const TableSchema* base_table(const Schema& schema, std::string_view name) {
  const std::string folded = lower(name);
  if (schema.system_tables.contains(folded) || schema.view(folded) != nullptr || schema.matview(folded) != nullptr) {
    return nullptr;
  }
  return schema.table(folded);
}

TableSchema plain_table(const TableSchema& t) {
  TableSchema out;
  for (const ColumnDef& c : t.columns) out.columns.push_back(plain_copy(c));
  return out;
}

// The columns of the table that the statement names; every column when the
// reads cannot be told.
SelectStmt read_statement(const TableSchema& table, std::string_view name,
                          const std::optional<std::unordered_set<std::string>>& names) {
  SelectStmt read;
  read.from = std::string(name);
  if (names) {
    for (const ColumnDef& c : table.columns) {
      if (!names->contains(lower(c.name))) continue;
      read.columns.push_back(
          SelectColumn{SelectColumn::Kind::Expr, Box<Expr>(Expr(expr::Column{c.name})), std::nullopt});
    }
  }
  if (read.columns.empty()) read.columns.push_back(SelectColumn{});
  return read;
}

// The decode layout of the rows a source's probes and driving read take:
// the columns `read_statement` reads and the primary key (by which those
// reads put their rows in key order), the others left NULL. Whole rows
// where the read takes every column, or where a VIRTUAL column, computed on
// decoding, could fail.
std::shared_ptr<const RowTemplate> read_row_template(const TableSchema& table,
                                                     const std::optional<std::unordered_set<std::string>>& names) {
  if (!names || table.has_virtual_columns) return std::make_shared<const RowTemplate>(table);
  std::vector<size_t> positions(table.primary_key.begin(), table.primary_key.end());
  bool named = false;
  for (size_t i = 0; i < table.columns.size(); ++i) {
    if (!names->contains(lower(table.columns[i].name))) continue;
    positions.push_back(i);
    named = true;
  }
  if (!named) return std::make_shared<const RowTemplate>(table);
  return std::make_shared<const RowTemplate>(table, positions);
}

Result<std::vector<Row>, SqlError> read_rows(txn::ReadTxn& snapshot, const CompiledJoinSource& source,
                                             const CancelFlag* cancel) {
  TableRows read = DZ_TRY(execute_access_path_rows(snapshot, *source.table, source.read, std::nullopt, cancel));
  return std::move(read.rows);
}

// The driving filter's path under this run's parameters, planned once for
// the choice of the driving walk and for the read; none without a filter.
std::optional<AccessPath> driving_filter_path(const CompiledJoinPlan& plan) {
  if (!plan.driving_filter) return std::nullopt;
  return plan_access_path(*plan.sources.front().table, &*plan.driving_filter, true);
}

// The driving table's rows in primary-key order, under the driving filter
// through `path` (`driving_filter_path`).
Result<std::vector<Row>, SqlError> read_driving_rows(txn::ReadTxn& snapshot, const CompiledJoinPlan& plan,
                                                     const std::optional<AccessPath>& path, const CancelFlag* cancel) {
  const CompiledJoinSource& driving = plan.sources.front();
  if (!plan.driving_filter) return read_rows(snapshot, driving, cancel);
  count(compiled_counters().driving_filters);
  return read_filtered_in_key_order(snapshot, *driving.table, driving.read, *plan.driving_filter, *path,
                                    *plan.driving_row, cancel);
}

// The right position an integer key map can pair one join's rows on: its
// one column key with nothing else in the ON, or its one computed key
// alone, whose pairs are those its INTEGER values equal.
std::optional<size_t> integer_map_position(const JoinKeyPlan& kp) {
  if (kp.no_residual && kp.keys.size() == 1) return kp.keys[0].right;
  if (kp.computed_key_alone) return kp.computed[0].right;
  return std::nullopt;
}

// The lookup of one join over its inner rows: an integer key map for one
// INTEGER key, else the key table over the ON equalities.
Result<void, SqlError> build_join_lookup(JoinInner& inner, const JoinKeyPlan& kp, const CancelFlag* cancel) {
  if (cache_build_cancelled(cancel)) return fail(SqlError::interrupted());
  if (const std::optional<size_t> integer_at = integer_map_position(kp)) {
    inner.map.emplace();
    const size_t at = *integer_at;
    for (size_t i = 0; i < inner.rows.size(); ++i) {
      if (i % 256 == 255 && cache_build_cancelled(cancel)) return fail(SqlError::interrupted());
      const Value& v = inner.rows[i][at];
      if (v.is_null()) continue;
      if (!v.is(ValueKind::Integer)) {
        inner.map.reset();
        break;
      }
      (*inner.map)[v.as_integer()].push_back(static_cast<uint32_t>(i));
    }
  }
  if (!inner.map && !kp.keys.empty()) {
    CancelCountdown countdown(cancel);
    inner.key_table = std::make_shared<const JoinHashTable>(DZ_TRY(build_join_key_table(inner.rows, kp, countdown)));
    count(compiled_counters().join_key_tables);
  }
  return {};
}

uint64_t held_values(const JoinInner& inner) {
  return inner.rows.empty() ? 0 : inner.rows.size() * inner.rows.front().size();
}

// Join k's inner rows for the left rows of this run: the slot's, when it
// holds them for this snapshot; else those holding the left side's key
// values (a column's, or those its computed key gives), read by key, when
// the join has a probe road and the table holds at least kRowsPerProbedKey
// rows per distinct value; else the whole table, kept in the slot when it
// fits.
// `computed`: the left rows' values of join k's computed keys, none when
// it has none or one failed to compute.
Result<std::shared_ptr<const JoinInner>, SqlError> inner_rows_for(txn::ReadTxn& snapshot, const CompiledJoinPlan& plan,
                                                                 JoinCacheSlot& slot, size_t k,
                                                                 const std::vector<Row>& left, CancelPoll& poll,
                                                                 bool whole = false,
                                                                 const std::vector<Value>* computed = nullptr) {
  const CancelFlag* cancel = snapshot.cancel_token().empty() ? nullptr : &snapshot.cancel_token();
  const bool keep = !snapshot.has_overlay();
  const uint64_t generation = snapshot.generation();
  if (keep) {
    std::lock_guard guard(slot.lock);
    if (slot.generation == generation && slot.joins[k]) return slot.joins[k];
  }
  const CompiledJoinSource& source = plan.sources[k + 1];
  std::optional<JoinProbe> probe = whole ? std::nullopt : plan.probes[k];
  std::optional<std::vector<int64_t>> keys;
  if (probe) {
    keys = DZ_TRY(left_probe_keys(left, probe->left_at, poll));
  } else if (const std::optional<ComputedJoinProbe>& by_value = plan.computed_probes[k];
             by_value && !whole && computed != nullptr) {
    // A value that failed to compute leaves the pairs to the whole table,
    // where the join meets its error as written.
    probe = by_value->probe;
    keys = DZ_TRY(computed_probe_keys(*computed, plan.key_plans[k].computed.size(), by_value->key, poll));
  }
  if (probe && keys) {
    ReadScanSource reader(snapshot);
    auto tree = reader.resolve(source.table->name);
    if (!tree) return fail(SqlError(std::move(tree).error()));
    if (keys->size() * kRowsPerProbedKey <= tree->entry_count) {
      auto inner = std::make_shared<JoinInner>();
      const std::optional<Expr>& own = plan.own_filters[k];
      inner->rows = DZ_TRY(read_probed_rows(snapshot, *source.table, source.read, *probe, *keys, cancel,
                                            own ? &*own : nullptr, source.read_row.get()));
      DZ_CHECK(build_join_lookup(*inner, plan.key_plans[k], cancel));
      count(compiled_counters().join_probes);
      return std::shared_ptr<const JoinInner>(std::move(inner));
    }
  }
  // Held while the table is read, so that concurrent runs wait for it.
  std::lock_guard guard(slot.lock);
  if (keep && slot.generation == generation && slot.joins[k]) return slot.joins[k];
  auto inner = std::make_shared<JoinInner>();
  inner->rows = DZ_TRY(read_rows(snapshot, source, cancel));
  DZ_CHECK(build_join_lookup(*inner, plan.key_plans[k], cancel));
  count(compiled_counters().join_cache_builds);
  std::shared_ptr<const JoinInner> built = std::move(inner);
  if (keep) {
    if (slot.generation != generation) {
      slot.generation = generation;
      slot.joins.assign(plan.key_plans.size(), nullptr);
      slot.values = 0;
    }
    const uint64_t values = held_values(*built);
    if (slot.values + values <= kJoinCacheMaxValues) {
      slot.joins[k] = built;
      slot.values += values;
    }
  }
  return built;
}

// The last join's fold from the counts of its inner tree's entries, when
// the left rows' key values are few enough that `inner_rows_for` would
// probe for them; none otherwise, or when a value does not fold.
Result<std::optional<QueryResult>, SqlError> count_and_fold(txn::ReadTxn& snapshot, const CompiledJoinPlan& plan,
                                                            const std::vector<Row>& left, CancelPoll& poll,
                                                            const CancelFlag* cancel) {
  using Out = std::optional<QueryResult>;
  const size_t k = plan.key_plans.size() - 1;
  const JoinProbe& probe = *plan.probes[k];
  const auto keys = DZ_TRY(left_probe_keys(left, probe.left_at, poll));
  if (!keys) return Out();
  ReadScanSource reader(snapshot);
  auto tree = reader.resolve(plan.sources[k + 1].table->name);
  if (!tree) return fail(SqlError(std::move(tree).error()));
  if (keys->size() * kRowsPerProbedKey > tree->entry_count) return Out();
  JoinGroupFolder folder(*plan.group_fold, plan.left_widths[k], plan.joins[k].join_type == JoinType::Left);
  std::optional<QueryResult> folded = DZ_TRY(fold_counted_join(*plan.entry_counting, tree_prefix_counts_of(snapshot),
                                                               *keys, folder, left, probe.left_at, plan.residual,
                                                               cancel));
  if (folded) {
    count(compiled_counters().join_group_folds);
    count(compiled_counters().join_entry_counts);
  }
  return folded;
}

Result<bool, SqlError> left_keys_are_integers(const std::vector<Row>& left, size_t at, CancelPoll& poll) {
  for (const Row& row : left) {
    if (poll.tick()) return fail(SqlError::interrupted());
    const Value& v = row[at];
    if (!v.is_null() && !v.is(ValueKind::Integer)) return false;
  }
  return true;
}

Result<bool, SqlError> values_are_integers(const std::vector<Value>& values, CancelPoll& poll) {
  for (const Value& v : values) {
    if (poll.tick()) return fail(SqlError::interrupted());
    if (!v.is_null() && !v.is(ValueKind::Integer)) return false;
  }
  return true;
}

// Where each left row's key value is: a left column, or the values its one
// computed key gave, one per left row. A computed key's pairs were the
// general join's, which charges the rows it builds against the memory
// budget: here they are charged as it did.
struct LeftKeys {
  size_t at = 0;
  const std::vector<Value>* computed = nullptr;

  const Value& of(const std::vector<Row>& left, size_t i) const {
    return computed != nullptr ? (*computed)[i] : left[i][at];
  }
};

// Requires: every non-NULL left key value and every key the map holds is
// an INTEGER, so that a pair's keys are equal exactly where the map pairs
// them.
Result<std::vector<Row>, SqlError> integer_probe_join(std::vector<Row> left, const std::vector<Row>& inner,
                                                      const IntegerKeyMap& map, JoinType type, LeftKeys left_keys,
                                                      size_t left_width, size_t right_width,
                                                      const JoinProjectionSplit* projection, CancelPoll& poll) {
  const bool keep_left = type == JoinType::Left || type == JoinType::FullOuter;
  const bool keep_right = type == JoinType::Right || type == JoinType::FullOuter;
  std::vector<uint8_t> matched(keep_right ? inner.size() : 0, 0);
  std::vector<Row> out;
  out.reserve(left.size());
  std::optional<HeldRows> held;
  if (left_keys.computed != nullptr) held.emplace();
  for (size_t l = 0; l < left.size(); ++l) {
    if (poll.tick()) return fail(SqlError::interrupted());
    if (held) DZ_CHECK(held->charge(out));
    Row& row = left[l];
    const Value& key = left_keys.of(left, l);
    const IntegerKeyRows::mapped_type* hits = nullptr;
    if (key.is(ValueKind::Integer)) {
      if (auto it = map.find(key.as_integer()); it != map.end() && !it->second.empty()) hits = &it->second;
    }
    if (hits == nullptr) {
      if (!keep_left) continue;
      if (projection != nullptr) {
        out.push_back(assemble_join_row(*projection, std::move(row), nullptr));
      } else {
        row.resize(left_width + right_width);
        out.push_back(std::move(row));
      }
      continue;
    }
    for (size_t h = 0; h < hits->size(); ++h) {
      const uint32_t i = (*hits)[h];
      if (keep_right) matched[i] = 1;
      const Row& right = inner[i];
      if (projection != nullptr) {
        // The last match may take the left row's values.
        out.push_back(h + 1 < hits->size() ? project_matched_pair(row, right, projection->picks)
                                           : assemble_join_row(*projection, std::move(row), &right));
      } else if (h + 1 < hits->size()) {
        Row joined;
        joined.reserve(left_width + right_width);
        joined.insert(joined.end(), row.begin(), row.end());
        joined.insert(joined.end(), right.begin(), right.end());
        out.push_back(std::move(joined));
      } else {
        // The last match reuses the left row's storage.
        row.insert(row.end(), right.begin(), right.end());
        out.push_back(std::move(row));
      }
    }
  }
  if (keep_right) {
    for (size_t i = 0; i < inner.size(); ++i) {
      if (poll.tick()) return fail(SqlError::interrupted());
      if (held) DZ_CHECK(held->charge(out));
      if (matched[i]) continue;
      if (projection != nullptr) {
        out.push_back(project_row_values(projection->picks, inner[i]));
        continue;
      }
      Row joined(left_width);
      joined.insert(joined.end(), inner[i].begin(), inner[i].end());
      out.push_back(std::move(joined));
    }
  }
  if (held) DZ_CHECK(held->charge(out));
  return out;
}

// The grouped single join answered from the driving table's walk (see
// CompiledJoinPlan::driving_walk); none when the join does not take it
// (a filter that bounds the driving read to a key range or an index, an
// inner table larger than the driving one, which its probe road may read
// in part; no integer key map) or a row does not fold.
Result<std::optional<QueryResult>, SqlError> walk_and_fold(txn::ReadTxn& snapshot, const CompiledJoinPlan& plan,
                                                           JoinCacheSlot& slot,
                                                           const std::optional<AccessPath>& filter_path,
                                                           const CancelFlag* cancel) {
  using Out = std::optional<QueryResult>;
  if (!driving_walk_reads_whole_table(*plan.driving_walk, filter_path)) return Out();
  ReadScanSource reader(snapshot);
  const TableSchema& driving = *plan.sources[0].table;
  if (plan.probes[0]) {
    auto left_tree = reader.resolve(driving.name);
    if (!left_tree) return fail(SqlError(std::move(left_tree).error()));
    auto inner_tree = reader.resolve(plan.sources[1].table->name);
    if (!inner_tree) return fail(SqlError(std::move(inner_tree).error()));
    if (inner_tree->entry_count > left_tree->entry_count) return Out();
  }
  CancelPoll poll(cancel);
  const std::vector<Row> no_left;
  const std::shared_ptr<const JoinInner> joined = DZ_TRY(inner_rows_for(snapshot, plan, slot, 0, no_left, poll, true));
  if (!joined->map) return Out();
  const JoinKeyPlan& kp = plan.key_plans[0];
  JoinGroupFolder folder(*plan.group_fold, joined->rows, *joined->map, kp.keys[0].left, plan.left_widths[0],
                         plan.joins[0].join_type == JoinType::Left);
  if (!DZ_TRY(walk_driving_table(reader, driving, *plan.driving_walk, plan.driving_columns, folder))) return Out();
  count(compiled_counters().join_group_folds);
  count(compiled_counters().join_group_walks);
  return Out(DZ_TRY(folder.finish(plan.residual, cancel)));
}

// Whether the last join may build only the output projection's values: its
// ON is column keys alone, or one computed key alone, whose pairs need no
// other column.
bool plans_projection(const CompiledJoinPlan& plan) {
  const JoinKeyPlan& last = plan.key_plans.back();
  return plan.output_projection && (last.no_residual || last.computed_key_alone);
}

// The output names when the projected rows are the result as they stand:
// the SELECT list is the projected columns themselves, in order, and the
// statement has no WHERE left, grouping, DISTINCT, ORDER BY, LIMIT or
// OFFSET.
std::optional<std::vector<std::string>> direct_output_names(const SelectStmt& residual,
                                                            std::span<const ColumnDef> projected) {
  if (residual.where_clause || !residual.group_by.empty() || residual.having || residual.distinct ||
      !residual.order_by.empty() || residual.limit || residual.offset || residual.columns.size() != projected.size()) {
    return std::nullopt;
  }
  const ColumnMap map = column_map_of(projected);
  for (size_t i = 0; i < residual.columns.size(); ++i) {
    const SelectColumn& item = residual.columns[i];
    if (item.kind != SelectColumn::Kind::Expr || resolved_position(map, **item.expr) != i) return std::nullopt;
  }
  Result<std::vector<ColumnDef>, SqlError> outputs = derive_output_columns(residual.columns, projected);
  if (!outputs) return std::nullopt;
  std::vector<std::string> names;
  for (const ColumnDef& c : *outputs) names.push_back(c.name);
  return names;
}

}  // namespace

void trip_cancel_at_cache_build_poll_for_testing(uint64_t n) { g_trip_at_poll.store(n, std::memory_order_relaxed); }

bool cache_build_cancelled(const CancelFlag* cancel) {
  if (cancel == nullptr) return false;
  uint64_t left = g_trip_at_poll.load(std::memory_order_relaxed);
  while (left != 0) {
    if (g_trip_at_poll.compare_exchange_weak(left, left - 1, std::memory_order_relaxed)) {
      if (left == 1) cancel->cancel();
      break;
    }
  }
  return cancel->is_cancelled();
}

std::optional<std::vector<size_t>> output_projection_positions(const SelectStmt& s,
                                                               std::span<const ColumnDef> combined) {
  const ColumnMap map = column_map_of(combined);
  std::vector<size_t> positions;
  bool resolved = true;
  auto read = [&](const Expr& root) {
    walk_expr(root, [&](const Expr& e) {
      if (e.as<expr::Column>() == nullptr && e.as<expr::QualifiedColumn>() == nullptr) return resolved;
      const std::optional<size_t> at = resolved_position(map, e);
      resolved = resolved && at.has_value();
      // A repeated read takes the same value; the pipeline's SELECT list
      // copies it, and a column list without repeats keeps names unambiguous.
      if (resolved && std::find(positions.begin(), positions.end(), *at) == positions.end()) {
        positions.push_back(*at);
      }
      return resolved;
    });
  };
  for (const SelectColumn& item : s.columns) {
    if (item.kind != SelectColumn::Kind::Expr) return std::nullopt;
    read(**item.expr);
  }
  if (s.where_clause) read(**s.where_clause);
  for (const Expr& g : s.group_by) read(g);
  if (s.having) read(**s.having);
  for (const OrderByItem& o : s.order_by) read(*o.expr);
  if (!resolved || positions.empty()) return std::nullopt;
  return positions;
}

std::optional<CompiledJoinPlan> build_compiled_join_plan(const Schema& schema, const SelectStmt& written,
                                                         bool probes) {
  if (written.joins.empty() || written.from.empty() || written.from_subquery || written.from_args ||
      written.from_json_table) {
    return std::nullopt;
  }
  if (select_contains_subquery(written)) return std::nullopt;
  std::vector<const TableSchema*> tables{base_table(schema, written.from)};
  for (const JoinClause& j : written.joins) {
    if (j.subquery || j.table.args) return std::nullopt;
    tables.push_back(base_table(schema, j.table.name));
  }
  if (std::find(tables.begin(), tables.end(), nullptr) != tables.end()) return std::nullopt;
  std::vector<Expr> computed_constants;
  if (written.where_clause) collect_computed_constants(**written.where_clause, computed_constants);
  for (const JoinClause& j : written.joins) {
    if (j.on_clause) collect_computed_constants(**j.on_clause, computed_constants);
  }
  // Planned as if none of them fails: a run where one does declines.
  const std::optional<SelectStmt> planned = planned_join_form(written, tables);
  const SelectStmt& s = planned ? *planned : written;

  std::optional<std::unordered_set<std::string>> names;
  bool plain_items = true;
  for (const SelectColumn& c : s.columns) plain_items = plain_items && c.kind == SelectColumn::Kind::Expr;
  if (plain_items) {
    names.emplace();
    if (!collect_referenced_names(s, *names)) names.reset();
  }

  CompiledJoinPlan plan;
  plan.computed_constants = std::move(computed_constants);
  plan.joins = s.joins;
  auto add_source = [&](const std::string& name, const std::optional<std::string>& alias) {
    const TableSchema* table = base_table(schema, name);
    if (table == nullptr || !table_columns_are_cacheable(schema, table->columns)) return false;
    const std::string qualifier = alias.value_or(name);
    plan.left_widths.push_back(plan.combined.size());
    append_source_columns(plan.combined, qualifier, plain_table(*table));
    auto shared = std::make_shared<const TableSchema>(table->clone());
    plan.sources.push_back(CompiledJoinSource{shared, qualifier, read_statement(*table, name, names),
                                              read_row_template(*shared, names)});
    return true;
  };
  if (!add_source(s.from, s.from_alias)) return std::nullopt;
  for (const JoinClause& j : s.joins) {
    if (!add_source(j.table.name, j.table.alias)) return std::nullopt;
    const size_t left_width = plan.left_widths.back();
    const Expr* on = j.on_clause ? &**j.on_clause : nullptr;
    plan.key_plans.push_back(plan_join_keys(on, plan.combined, left_width));
    const TableSchema& inner = *plan.sources.back().table;
    plan.probes.push_back(probes ? plan_join_probe(inner, j.join_type, plan.key_plans.back()) : std::nullopt);
    plan.computed_probes.push_back(probes && !plan.probes.back()
                                       ? plan_computed_join_probe(inner, j.join_type, plan.key_plans.back())
                                       : std::nullopt);
  }
  plan.left_widths.erase(plan.left_widths.begin());  // widths before each join
  {
    std::vector<size_t> starts{0};
    starts.insert(starts.end(), plan.left_widths.begin(), plan.left_widths.end());
    for (size_t k = 1; k < starts.size(); ++k) plan.own_filters.push_back(item_filter(s, plan.combined, starts, k));
  }

  auto [pushed, rest] = split_driving_conjuncts(s, plan.combined, plan.sources.front().table->columns.size());
  plan.driving_filter = conjoin(std::move(pushed));
  if (plan.driving_filter) {
    plan.driving_columns = column_map_of(plan.sources.front().table->columns);
  }
  plan.residual.columns = s.columns;
  plan.residual.from = plan.sources.back().qualifier;
  plan.residual.distinct = s.distinct;
  if (std::optional<Expr> where = conjoin(std::move(rest))) plan.residual.where_clause = Box<Expr>(std::move(*where));
  plan.residual.order_by = s.order_by;
  plan.residual.limit = s.limit;
  plan.residual.offset = s.offset;
  plan.residual.group_by = s.group_by;
  plan.residual.having = s.having;
  plan.output_projection = output_projection_positions(plan.residual, plan.combined);
  const JoinType last_type = plan.joins.back().join_type;
  const JoinKeyPlan& last_keys = plan.key_plans.back();
  if ((last_type == JoinType::Inner || last_type == JoinType::Left) && last_keys.no_residual &&
      last_keys.keys.size() == 1 && !plan.residual.where_clause) {
    plan.group_fold = plan_join_group_fold(plan.residual, plan.combined);
  }
  if (plan.group_fold && plan.probes.back() && fold_reads_left_only(*plan.group_fold, plan.left_widths.back())) {
    plan.entry_counting = plan_join_entry_counting(*plan.sources.back().table, *plan.probes.back());
  }
  if (plan.group_fold && plan.key_plans.size() == 1) {
    const size_t width = plan.left_widths[0];
    std::vector<size_t> read{last_keys.keys[0].left};
    for (size_t at : plan.group_fold->key_positions) {
      if (at < width) read.push_back(at);
    }
    for (const JoinGroupItem& item : plan.group_fold->items) {
      if (item.position < width && !(item.aggregate && item.kind == AggregateKind::CountStar)) {
        read.push_back(item.position);
      }
    }
    plan.driving_walk =
        plan_driving_walk(*plan.sources.front().table, plan.sources.front().qualifier, plan.driving_filter, read);
  }
  plan.driving_row = plan.sources.front().read_row;
  if (plan.output_projection) {
    plan.projected = project_column_defs(plan.combined, *plan.output_projection);
    plan.last_split = split_output_projection(*plan.output_projection, plan.left_widths.back());
  }
  const bool projected = plans_projection(plan);
  plan.pipeline_map = column_map_of(projected ? std::span<const ColumnDef>(plan.projected) : plan.combined);
  if (projected) plan.direct_output = direct_output_names(plan.residual, plan.projected);

  if (s.where_clause) {
    const TableSchema& driving = *plan.sources.front().table;
    std::vector<const TableSchema*> others;
    for (size_t i = 1; i < plan.sources.size(); ++i) others.push_back(plan.sources[i].table.get());
    const PrimaryKeyTarget target{plan.sources.front().qualifier, driving, [others](std::string_view n) {
                                    for (const TableSchema* t : others) {
                                      if (t->find_column(n)) return true;
                                    }
                                    return false;
                                  }};
    plan.driving_key = bind_primary_key_equalities(target, **s.where_clause);
  }
  return plan;
}

bool compiled_join_declines(const CompiledJoinPlan& plan) { return any_computed_constant_fails(plan.computed_constants); }

Result<QueryResult, SqlError> execute_compiled_join(txn::ReadTxn& snapshot, const CompiledJoinPlan& plan,
                                                    JoinCacheSlot& slot) {
  count(compiled_counters().join_runs);
  const CancelFlag* cancel = snapshot.cancel_token().empty() ? nullptr : &snapshot.cancel_token();

  // Planned once for the walk's choice and the driving read; a key lookup
  // needs none.
  const std::optional<AccessPath> filter_path = plan.driving_key ? std::nullopt : driving_filter_path(plan);
  if (plan.driving_walk && !plan.driving_key && select_road_switches().join_group_fold.load(std::memory_order_relaxed)) {
    if (auto folded = DZ_TRY(walk_and_fold(snapshot, plan, slot, filter_path, cancel))) return std::move(*folded);
  }
  // The driving rows, read afresh on every run.
  std::vector<Row> rows;
  const CompiledJoinSource& driving = plan.sources.front();
  bool read_whole = true;
  if (plan.driving_key) {
    auto key = DZ_TRY(encode_compiled_key(*plan.driving_key, *driving.table));
    if (key) {
      read_whole = false;
      ReadScanSource source(snapshot);
      auto value = source.get(driving.table->name, *key);
      if (!value) return fail(SqlError(std::move(value).error()));
      if (*value) {
        EvalSession session;
        session.cancel = cancel;
        rows.push_back(DZ_TRY(plan.driving_row->decode(*key, **value, &session)));
      }
      if (plan.driving_filter) {
        count(compiled_counters().driving_filters);
        DZ_CHECK(keep_rows_passing(*plan.driving_filter, plan.driving_columns, rows, cancel));
      }
    }
  }
  if (read_whole) {
    rows = DZ_TRY(read_driving_rows(snapshot, plan, plan.driving_key ? driving_filter_path(plan) : filter_path, cancel));
  }

  CancelPoll poll(cancel);
  // Whether the last join built only the output projection's values.
  bool rows_projected = false;
  for (size_t k = 0; k < plan.key_plans.size(); ++k) {
    DZ_CHECK(check_cancel(cancel));
    const JoinClause& join = plan.joins[k];
    const JoinKeyPlan& kp = plan.key_plans[k];
    const size_t left_width = plan.left_widths[k];
    const size_t right_width = plan.sources[k + 1].table->columns.size();
    if (k + 1 == plan.key_plans.size() && plan.entry_counting &&
        select_road_switches().join_group_fold.load(std::memory_order_relaxed)) {
      if (auto folded = DZ_TRY(count_and_fold(snapshot, plan, rows, poll, cancel))) return std::move(*folded);
    }
    // Computed once for the probe and the join.
    std::optional<std::vector<Value>> computed;
    if (!kp.computed.empty()) computed = computed_left_key_values(kp, rows, cancel);
    const std::vector<Value>* computed_keys = computed ? &*computed : nullptr;
    const std::shared_ptr<const JoinInner> joined =
        DZ_TRY(inner_rows_for(snapshot, plan, slot, k, rows, poll, false, computed_keys));
    const std::vector<Row>& inner = joined->rows;
    const std::optional<IntegerKeyMap>& map = joined->map;
    // The last join may build only the output's values; a residual ON
    // condition reads whole combined rows.
    const bool last = k + 1 == plan.key_plans.size();
    const JoinProjectionSplit* last_split = last && plan.last_split ? &*plan.last_split : nullptr;
    const JoinProjectionSplit* projection = kp.no_residual ? last_split : nullptr;
    // The ON is its computed key alone: INTEGER values pair as the map
    // does, so the pairs are found and projected as a column key's are.
    if (map && kp.computed_key_alone && computed_keys != nullptr && DZ_TRY(values_are_integers(*computed_keys, poll))) {
      count(compiled_counters().integer_probes);
      rows = DZ_TRY(integer_probe_join(std::move(rows), inner, *map, join.join_type, LeftKeys{0, computed_keys},
                                       left_width, right_width, last_split, poll));
      rows_projected = last_split != nullptr;
      continue;
    }
    if (map && kp.no_residual && kp.keys.size() == 1 && DZ_TRY(left_keys_are_integers(rows, kp.keys[0].left, poll))) {
      if (k + 1 == plan.key_plans.size() && plan.group_fold &&
          select_road_switches().join_group_fold.load(std::memory_order_relaxed)) {
        JoinGroupFolder folder(*plan.group_fold, inner, *map, kp.keys[0].left, left_width,
                               join.join_type == JoinType::Left);
        Result<std::optional<QueryResult>, SqlError> folded = fold_join_groups(folder, rows, plan.residual, cancel);
        if (!folded || *folded) {
          count(compiled_counters().join_group_folds);
          if (!folded) return fail(std::move(folded).error());
          return std::move(**folded);
        }
      }
      count(compiled_counters().integer_probes);
      rows = DZ_TRY(integer_probe_join(std::move(rows), inner, *map, join.join_type, LeftKeys{kp.keys[0].left},
                                       left_width, right_width, projection, poll));
      rows_projected = projection != nullptr;
      continue;
    }
    const std::span<const ColumnDef> combined(plan.combined.data(), left_width + right_width);
    JoinInput in{join.join_type, join.on_clause ? &**join.on_clause : nullptr, combined, left_width,
                 right_width, kp, cancel};
    in.projection = projection;
    in.right_keys = joined->key_table.get();
    in.computed_keys = computed_keys;
    if (in.right_keys == nullptr && !kp.keys.empty()) count(compiled_counters().join_key_tables);
    if (k + 1 == plan.key_plans.size() && statement_aggregates(plan.residual)) {
      const PipelineInput pipeline{plan.combined, plan.residual, plan.combined.size(), cancel, nullptr, false};
      if (auto folded = DZ_TRY(fold_aggregate_over_join(rows, inner, in, pipeline))) return std::move(*folded);
    }
    rows = DZ_TRY(execute_join(std::move(rows), inner, in));
    rows_projected = projection != nullptr;
  }
  if (rows_projected) {
    count(compiled_counters().projected_joins);
    if (plan.direct_output) return QueryResult{*plan.direct_output, std::move(rows)};
    const PipelineInput in{plan.projected, plan.residual, plan.projected.size(), cancel, nullptr, false,
                           false, &plan.pipeline_map};
    return run_select_pipeline(std::move(rows), in);
  }
  // The plan keeps the projected columns' map where the last join may
  // project; rows it left whole have the pipeline build their own.
  const PipelineInput in{plan.combined, plan.residual, plan.combined.size(), cancel, nullptr, false,
                         false, plans_projection(plan) ? nullptr : &plan.pipeline_map};
  return run_select_pipeline(std::move(rows), in);
}

}  // namespace dz::sql
