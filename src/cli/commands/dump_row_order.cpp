#include "cli/commands/dump_row_order.hpp"

#include <algorithm>
#include <string>
#include <unordered_map>
#include <utility>

#include "cli/commands/dump.hpp"
#include "cli/startup/text.hpp"

namespace dz::cli {

namespace {

// One self-reference: where its key columns and the columns they refer to
// sit in the rows read.
struct SelfKey {
  std::vector<size_t> referring;
  std::vector<size_t> referred;
  bool nullable = true;  // every referring column can hold NULL
};

std::optional<size_t> column_named(const sql::TableSchema& t, std::span<const std::optional<size_t>> selected,
                                   const std::string& name) {
  for (size_t p = 0; p < t.columns.size(); ++p)
    if (ascii_lower(t.columns[p].name) == ascii_lower(name)) return selected[p];
  return std::nullopt;
}

std::vector<SelfKey> self_keys(const sql::TableSchema& t, std::span<const std::optional<size_t>> selected) {
  std::vector<SelfKey> keys;
  for (const auto& fk : t.foreign_keys) {
    // A key checked at commit needs no order, and its rings would break the
    // order the other keys need.
    if (fk.deferrable && fk.initially_deferred) continue;
    if (ascii_lower(fk.foreign_table) != ascii_lower(t.name) || fk.columns.size() != fk.referred_columns.size())
      continue;
    SelfKey key;
    bool complete = true;
    for (size_t i = 0; i < fk.columns.size() && complete; ++i) {
      const auto from = fk.columns[i] < selected.size() ? selected[fk.columns[i]] : std::nullopt;
      const auto to = column_named(t, selected, fk.referred_columns[i]);
      complete = from && to;
      if (complete) key.referring.push_back(*from), key.referred.push_back(*to);
      if (complete) key.nullable = key.nullable && t.columns[fk.columns[i]].nullable;
    }
    if (complete) keys.push_back(std::move(key));
  }
  return keys;
}

// The key's values as the dump writes them; nothing when one is null, which
// refers to no row.
std::optional<std::string> key_text(const sql::Row& row, const std::vector<size_t>& at) {
  std::string text;
  for (size_t i : at) {
    if (row[i].is_null()) return std::nullopt;
    text += render_sql_literal(row[i]);
    text += '\0';
  }
  return text;
}

// Whether a ring row's key can be written NULL and set afterwards: its
// columns take NULL, no self key refers to them (nulling them would lose
// rows their children need), and a primary key, all read, finds the row.
bool can_hold_back(const sql::TableSchema& t, std::span<const std::optional<size_t>> selected,
                   const std::vector<SelfKey>& keys, const SelfKey& key) {
  if (!key.nullable || t.primary_key.empty()) return false;
  for (uint16_t pos : t.primary_key)
    if (pos >= selected.size() || !selected[pos]) return false;
  for (const SelfKey& other : keys)
    for (size_t col : key.referring)
      if (std::find(other.referred.begin(), other.referred.end(), col) != other.referred.end()) return false;
  return true;
}

}  // namespace

RowOrder referenced_rows_first(const sql::TableSchema& t, std::span<const std::optional<size_t>> selected,
                               std::span<const sql::Row> rows) {
  RowOrder result;
  std::vector<size_t>& order = result.rows;
  order.reserve(rows.size());
  result.held_back.resize(rows.size());
  const std::vector<SelfKey> keys = self_keys(t, selected);
  if (keys.empty()) {
    for (size_t i = 0; i < rows.size(); ++i) order.push_back(i);
    return result;
  }
  // parents[r]: the rows that row r refers to, and under which key.
  std::vector<std::vector<size_t>> parents(rows.size());
  std::vector<std::vector<std::pair<size_t, size_t>>> parent_keys(rows.size());
  for (size_t ki = 0; ki < keys.size(); ++ki) {
    const SelfKey& key = keys[ki];
    std::unordered_map<std::string, size_t> by_referred;
    for (size_t r = 0; r < rows.size(); ++r)
      if (auto k = key_text(rows[r], key.referred)) by_referred.emplace(std::move(*k), r);
    for (size_t r = 0; r < rows.size(); ++r) {
      const auto k = key_text(rows[r], key.referring);
      if (!k) continue;
      const auto found = by_referred.find(*k);
      if (found != by_referred.end() && found->second != r) {
        parents[r].push_back(found->second);
        parent_keys[r].emplace_back(found->second, ki);
      }
    }
  }
  // Depth first from each row in turn, a row written once all it refers to
  // is; an explicit stack, since a chain can be as long as the table.
  enum class Mark : uint8_t { New, Open, Written };
  std::vector<Mark> mark(rows.size(), Mark::New);
  std::vector<std::pair<size_t, size_t>> stack;  // row, next parent to visit
  for (size_t start = 0; start < rows.size(); ++start) {
    if (mark[start] != Mark::New) continue;
    stack.emplace_back(start, 0);
    mark[start] = Mark::Open;
    while (!stack.empty()) {
      auto& [row, next] = stack.back();
      if (next < parents[row].size()) {
        const size_t parent = parents[row][next++];
        // An open parent is a ring: its row goes where the walk reaches it.
        if (mark[parent] == Mark::New) {
          mark[parent] = Mark::Open;
          stack.emplace_back(parent, 0);
        }
        continue;
      }
      mark[row] = Mark::Written;
      order.push_back(row);
      stack.pop_back();
    }
  }
  // A row written before a parent is one of a ring.
  std::vector<bool> written(rows.size(), false);
  for (size_t r : order) {
    for (const auto& [parent, ki] : parent_keys[r]) {
      if (written[parent] || !can_hold_back(t, selected, keys, keys[ki])) continue;
      auto& held = result.held_back[r];
      for (size_t col : keys[ki].referring)
        if (std::find(held.begin(), held.end(), col) == held.end()) held.push_back(col);
    }
    written[r] = true;
  }
  return result;
}

}  // namespace dz::cli
