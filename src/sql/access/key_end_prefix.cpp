#include "sql/access/key_end_prefix.hpp"

namespace dz::sql {

std::optional<PrefixEnd> plan_prefix_end(const TableSchema& table, size_t column, const Expr& where,
                                         const AccessPath& path) {
  for (const Expr* conjunct : split_conjuncts(where)) {
    if (!ColumnPredicate::from_conjunct(*conjunct, table)) return std::nullopt;
  }
  const size_t pk_columns = table.primary_key.size();
  if (const auto* p = std::get_if<path::PkPrefix>(&path)) {
    const size_t k = p->prefix_values.size();
    if (k >= pk_columns || table.primary_key[k] != column) return std::nullopt;
    PrefixEnd end;
    end.tree = table.name;
    end.prefix = p->prefix_key;
    end.bounds = p->bounds;
    end.eq_count = k;
    end.range_columns = pk_columns;
    return end;
  }
  const auto* p = std::get_if<path::IndexScan>(&path);
  if (p == nullptr || p->key_positions.empty()) return std::nullopt;
  const IndexDef* index = table.find_index(p->index_name);
  if (index == nullptr) return std::nullopt;
  const size_t keys = p->key_positions.size();
  const size_t k = p->eq_count;
  if (k < keys) {
    // Under another collation the entries' order is not the values'.
    if (p->key_positions[k] != column || std::get<ColumnKey>(index->keys[k]).collation != Collation::Binary) {
      return std::nullopt;
    }
  } else if (p->unique || pk_columns == 0 || table.primary_key[0] != column) {
    // A unique entry keeps its row key in its value, out of key order.
    return std::nullopt;
  }
  PrefixEnd end;
  end.tree = p->tree_name;
  end.prefix = p->eq_prefix_key;
  end.bounds = p->bounds;
  end.eq_count = k;
  end.range_columns = keys + (p->unique ? 0 : pk_columns);
  end.index_key_columns = keys;
  end.unique = p->unique;
  end.exact = p->exact;
  return end;
}

}  // namespace dz::sql
