#include "sql/select/projection.hpp"

#include <memory>

#include <fmt/format.h>

#include "absl/container/flat_hash_set.h"
#include "sql/exec/memory_budget.hpp"
#include "sql/select/output_columns.hpp"
#include "sql/select/road_switches.hpp"
#include "sql/select/shared_rows.hpp"

namespace dz::sql {

namespace {

using Kind = SelectColumn::Kind;

std::vector<std::string> source_names(std::span<const ColumnDef> source) {
  std::vector<std::string> names;
  names.reserve(source.size());
  for (const ColumnDef& c : source) names.push_back(c.name);
  return names;
}

Result<void, SqlError> truncate_rows_to_width(std::vector<Row>& rows, size_t width, const CancelFlag* cancel) {
  if (!rows.empty() && rows[0].size() > width) {
    for (size_t i = 0; i < rows.size(); ++i) {
      if (i % CancelPoll::kInterval == 0) DZ_CHECK(check_cancel(cancel));
      if (rows[i].size() >= width) rows[i].resize(width);
    }
  }
  return check_cancel(cancel);
}

// Whether item i reproduces source column i exactly.
bool passes_through(const SelectColumn& item, size_t i, std::span<const ColumnDef> source) {
  if (item.kind != Kind::Expr) return false;
  const Expr& e = **item.expr;
  if (const auto* col = e.as<expr::Column>()) {
    const std::string n = str_to_ascii_lowercase(col->name);
    std::optional<size_t> match;
    for (size_t j = 0; j < source.size(); ++j) {
      const std::string& s = source[j].name;
      const bool hit = s == n || (s.size() > n.size() + 1 && s.ends_with(n) && s[s.size() - n.size() - 1] == '.');
      if (!hit) continue;
      if (match) return false;
      match = j;
    }
    return match == i;
  }
  if (const auto* q = e.as<expr::QualifiedColumn>()) {
    return source[i].name == str_to_ascii_lowercase(q->table) + "." + str_to_ascii_lowercase(q->column);
  }
  return false;
}

struct SlotEntry {
  std::string name;
  size_t slot;
};

// The slot list when every output column is one distinct input column.
std::optional<std::vector<SlotEntry>> slot_entries(std::span<const ColumnDef> source, const ColumnMap& map,
                                                   std::span<const SelectColumn> items, bool has_apply) {
  absl::flat_hash_set<size_t> used;
  std::vector<SlotEntry> entries;
  auto take = [&](std::string name, size_t slot) {
    if (!used.insert(slot).second) return false;
    entries.push_back({std::move(name), slot});
    return true;
  };
  for (const SelectColumn& item : items) {
    if (item.kind == Kind::AllColumns) {
      for (const ColumnDef& c : source) {
        if (!take(c.name, c.position)) return std::nullopt;
      }
      continue;
    }
    if (item.kind != Kind::Expr) return std::nullopt;
    const Expr& e = **item.expr;
    std::optional<size_t> slot;
    if (const auto* ref = e.as<expr::InputRef>()) {
      slot = ref->index;
    } else if (const auto* col = e.as<expr::Column>()) {
      auto r = map.resolve(str_to_ascii_lowercase(col->name));
      if (r) slot = *r;
    } else if (const auto* q = e.as<expr::QualifiedColumn>()) {
      auto r = map.resolve_qualified(str_to_ascii_lowercase(q->table), str_to_ascii_lowercase(q->column));
      if (r) slot = *r;
    }
    if (!slot || !take(select_item_name(item), *slot)) return std::nullopt;
  }
  if (has_apply) {
    for (const SlotEntry& e : entries) {
      if (e.slot >= source.size()) return std::nullopt;
    }
  }
  return entries;
}

Result<Row, SqlError> take_row_slots(std::span<const SlotEntry> entries, Row& row) {
  Row out;
  out.reserve(entries.size());
  for (const SlotEntry& e : entries) {
    if (e.slot >= row.size()) {
      return fail(SqlError::plan(fmt::format("input slot {} is outside the projection row", e.slot)));
    }
    out.push_back(std::move(row[e.slot]));
  }
  return out;
}

// One output value of a row: a copied slot or an evaluated expression.
// `known_slot`: where the expression (a bare column or input slot) reads,
// resolved once instead of per row; rows too narrow for it evaluate it.
struct Fetcher {
  std::optional<size_t> slot;
  const Expr* expr = nullptr;
  std::optional<size_t> known_slot = std::nullopt;
};

// The slot a bare column or input slot reads, resolved as evaluation would;
// nothing for other expressions, or when slots may be answered by `apply`.
std::optional<size_t> known_slot_of(const Expr& e, const ColumnMap& map, bool has_apply) {
  if (has_apply) return std::nullopt;
  if (const auto* ref = e.as<expr::InputRef>()) return static_cast<size_t>(ref->index);
  if (const auto* col = e.as<expr::Column>()) {
    if (auto slot = map.resolve(col->name)) return *slot;
  }
  return std::nullopt;
}

}  // namespace

Result<QueryResult, SqlError> project_rows(std::span<const ColumnDef> source, std::span<const SelectColumn> items,
                                           std::vector<Row> rows, const CancelFlag* cancel,
                                           const SubqueryApplyFn* apply, const ColumnMap* source_map) {
  std::optional<ColumnMap> built;
  const auto map_of_source = [&]() -> const ColumnMap& {
    if (source_map != nullptr) return *source_map;
    return built ? *built : built.emplace(column_map_of(source));
  };
  DZ_CHECK(check_cancel(cancel));
  if (select_road_switches().slot_projection.load(std::memory_order_relaxed)) {
    if (items.size() == 1 && items[0].kind == Kind::AllColumns) {
      DZ_CHECK(truncate_rows_to_width(rows, source.size(), cancel));
      return QueryResult{source_names(source), std::move(rows)};
    }
    if (items.size() == source.size() && !items.empty()) {
      bool all = true;
      for (size_t i = 0; i < items.size() && all; ++i) all = passes_through(items[i], i, source);
      if (all) {
        std::vector<std::string> names;
        for (const SelectColumn& item : items) names.push_back(select_item_name(item));
        DZ_CHECK(truncate_rows_to_width(rows, source.size(), cancel));
        return QueryResult{std::move(names), std::move(rows)};
      }
    }
    if (auto entries = slot_entries(source, map_of_source(), items, apply != nullptr)) {
      std::vector<std::string> names;
      bool identity = entries->size() == source.size();
      for (size_t k = 0; k < entries->size(); ++k) {
        names.push_back((*entries)[k].name);
        identity = identity && (*entries)[k].slot == k;
      }
      if (identity) {
        DZ_CHECK(truncate_rows_to_width(rows, source.size(), cancel));
        return QueryResult{std::move(names), std::move(rows)};
      }
      std::vector<Row> out;
      out.reserve(rows.size());
      HeldRows held;
      for (size_t i = 0; i < rows.size(); ++i) {
        if (i % CancelPoll::kInterval == 0) DZ_CHECK(check_cancel(cancel));
        out.push_back(DZ_TRY(take_row_slots(*entries, rows[i])));
        DZ_CHECK(held.charge(out));
      }
      DZ_CHECK(check_cancel(cancel));
      return QueryResult{std::move(names), std::move(out)};
    }
  }

  const ColumnMap& map = map_of_source();
  std::vector<std::string> names;
  std::vector<Fetcher> fetchers;
  for (const SelectColumn& item : items) {
    if (item.kind != Kind::Expr) {
      for (const ColumnDef& c : source) {
        names.push_back(c.name);
        fetchers.push_back(Fetcher{c.position, nullptr});
      }
      continue;
    }
    names.push_back(select_item_name(item));
    fetchers.push_back(Fetcher{std::nullopt, &**item.expr, known_slot_of(**item.expr, map, apply != nullptr)});
  }
  EvalSession session;
  session.columns = &map;
  session.cancel = cancel;
  EvalSessionScope scope(session);
  if (scope.error()) return fail(*scope.error());
  std::vector<Row> out;
  out.reserve(rows.size());
  HeldRows held;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i % CancelPoll::kInterval == 0) DZ_CHECK(check_cancel(cancel));
    const Row& row = rows[i];
    session.row = row;
    Row projected;
    projected.reserve(fetchers.size());
    for (const Fetcher& f : fetchers) {
      if (f.slot) {
        if (*f.slot >= row.size()) {
          return fail(SqlError::plan(fmt::format("input slot {} is outside the projection row", *f.slot)));
        }
        projected.push_back(row[*f.slot]);
      } else if (f.known_slot && *f.known_slot < row.size()) {
        projected.push_back(row[*f.known_slot]);
      } else {
        projected.push_back(DZ_TRY(eval_expr_with_session(*f.expr, EvalContext{session, apply})));
      }
    }
    out.push_back(std::move(projected));
    DZ_CHECK(held.charge(out));
  }
  DZ_CHECK(check_cancel(cancel));
  return QueryResult{std::move(names), std::move(out)};
}

Result<std::optional<size_t>, SqlError> resolve_order_by_position(const OrderByItem& item, const ColumnMap& output) {
  if (item.output_ordinal) {
    if (*item.output_ordinal >= output.collations().size()) {
      return fail(SqlError::invalid_value(fmt::format("ORDER BY position {} out of range", *item.output_ordinal + 1)));
    }
    return std::optional<size_t>(*item.output_ordinal);
  }
  if (!item.output_name) return std::optional<size_t>();
  return std::optional<size_t>(DZ_TRY(output.resolve(str_to_ascii_lowercase(*item.output_name))));
}

}  // namespace dz::sql
