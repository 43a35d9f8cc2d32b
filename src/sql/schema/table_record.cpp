#include "sql/schema/table_record.hpp"

#include <string>

#include "sql/parser/convert/parse_sql.hpp"
#include "sql/schema/column_layout.hpp"
#include "sql/schema/record_io.hpp"
#include "sql/schema/stored_expr.hpp"

namespace dz::sql {

namespace {

SqlError invalid(std::string text) { return SqlError::invalid_value(std::move(text)); }

constexpr ValueKind kKindOfTag[] = {
    ValueKind::Null, ValueKind::Blob, ValueKind::Text, ValueKind::Boolean, ValueKind::Integer, ValueKind::Real,
    ValueKind::Time, ValueKind::Date, ValueKind::Timestamp, ValueKind::Interval, ValueKind::Json, ValueKind::Jsonb,
    ValueKind::TsVector, ValueKind::TsQuery, ValueKind::Array, ValueKind::Vector,
};
constexpr uint8_t kVectorTag = 15;

// ---------------------------------------------------------------- encoding

bool any_runtime_bound(const TableSchema& t) {
  auto bound = [](const std::optional<Box<Expr>>& e) { return e && contains_runtime_bound_column(**e); };
  for (const ColumnDef& c : t.columns) {
    if (bound(c.default_expr) || bound(c.check_expr) || bound(c.generated_expr)) return true;
  }
  for (const TableCheckConstraint& c : t.check_constraints) {
    if (contains_runtime_bound_column(*c.expr)) return true;
  }
  for (const IndexDef& idx : t.indexes) {
    if (bound(idx.predicate_expr)) return true;
    for (const IndexKeyItem& k : idx.keys) {
      if (const auto* ek = std::get_if<ExpressionKey>(&k); ek && contains_runtime_bound_column(*ek->expr)) {
        return true;
      }
    }
  }
  return false;
}

uint8_t kind_tag(const IndexKind& k) {
  if (k.kind == IndexKind::Kind::BTree) return 0;
  switch (k.inverted.kind) {
    case InvertedIndexKind::Kind::Gin: return 1;
    case InvertedIndexKind::Kind::Fts: return 2;
    case InvertedIndexKind::Kind::Ann: return 3;
  }
  return 0;
}

uint8_t kind_option(const IndexKind& k) {
  switch (k.inverted.kind) {
    case InvertedIndexKind::Kind::Gin: return static_cast<uint8_t>(k.inverted.opclass);
    case InvertedIndexKind::Kind::Fts: return k.inverted.config_id;
    case InvertedIndexKind::Kind::Ann: return static_cast<uint8_t>(k.inverted.metric);
  }
  return 0;
}

Result<void, SqlError> write_record(const TableSchema& t, SchemaWriter& w) {
  w.put_u8(kTableRecordVersion);
  DZ_CHECK(w.put_short_text(t.name));
  // 3: columns
  DZ_CHECK(w.put_count(t.columns.size()));
  for (const ColumnDef& c : t.columns) {
    DZ_CHECK(w.put_short_text(c.name));
    const uint8_t tag = data_type_record_tag(c.data_type);
    w.put_u8(tag);
    if (tag == kVectorTag) w.put_u16(c.data_type.dim());
    w.put_u8(c.nullable ? 1 : 0);
    w.put_u16(c.position);
  }
  // 4: primary key
  DZ_CHECK(w.put_count(t.primary_key.size()));
  for (uint16_t p : t.primary_key) w.put_u16(p);
  // 5: indexes
  DZ_CHECK(w.put_count(t.indexes.size()));
  for (const IndexDef& idx : t.indexes) {
    DZ_CHECK(w.put_short_text(idx.name));
    DZ_CHECK(w.put_count(idx.keys.size()));
    for (const IndexKeyItem& k : idx.keys) {
      const auto* ck = std::get_if<ColumnKey>(&k);
      w.put_u16(ck ? ck->position : kExpressionKeyPosition);
    }
    w.put_u8(idx.unique ? 1 : 0);
  }
  // 6: column DEFAULT and CHECK
  for (const ColumnDef& c : t.columns) {
    w.put_u8(static_cast<uint8_t>((c.default_sql ? 1 : 0) | (c.check_sql ? 2 : 0)));
    if (c.default_sql) DZ_CHECK(w.put_short_text(*c.default_sql));
    if (c.check_sql) {
      DZ_CHECK(w.put_short_text(*c.check_sql));
      DZ_CHECK(w.put_opt_short_text(c.check_name));
    }
  }
  // 7: table CHECKs
  DZ_CHECK(w.put_count(t.check_constraints.size()));
  for (const TableCheckConstraint& c : t.check_constraints) {
    DZ_CHECK(w.put_opt_short_text(c.name));
    DZ_CHECK(w.put_short_text(c.sql));
  }
  // 8: foreign keys
  DZ_CHECK(w.put_count(t.foreign_keys.size()));
  for (const ForeignKeyConstraint& fk : t.foreign_keys) {
    DZ_CHECK(w.put_opt_short_text(fk.name));
    DZ_CHECK(w.put_count(fk.columns.size()));
    for (uint16_t p : fk.columns) w.put_u16(p);
    DZ_CHECK(w.put_short_text(fk.foreign_table));
    DZ_CHECK(w.put_count(fk.referred_columns.size()));
    for (const std::string& name : fk.referred_columns) DZ_CHECK(w.put_short_text(name));
  }
  // 9: dropped positions
  DZ_CHECK(w.put_count(t.dropped_positions.size()));
  for (uint16_t p : t.dropped_positions) w.put_u16(p);
  // 10: generated columns
  for (const ColumnDef& c : t.columns) {
    if (!c.generated_kind) {
      w.put_u8(0);
      continue;
    }
    w.put_u8(static_cast<uint8_t>(static_cast<uint8_t>(*c.generated_kind) + 1));
    DZ_CHECK(w.put_long_text(c.generated_sql ? std::string_view(*c.generated_sql) : std::string_view()));
  }
  // 11: partial-index predicates
  for (const IndexDef& idx : t.indexes) {
    if (idx.predicate_sql) {
      w.put_u8(1);
      DZ_CHECK(w.put_long_text(*idx.predicate_sql));
    } else {
      w.put_u8(0);
    }
  }
  // 12, 13: foreign-key actions and deferral
  for (const ForeignKeyConstraint& fk : t.foreign_keys) {
    w.put_u8(static_cast<uint8_t>(fk.on_delete));
    w.put_u8(static_cast<uint8_t>(fk.on_update));
  }
  for (const ForeignKeyConstraint& fk : t.foreign_keys) {
    w.put_u8(static_cast<uint8_t>((fk.deferrable ? 1 : 0) | (fk.initially_deferred ? 2 : 0)));
  }
  // 14, 15: collations
  for (const ColumnDef& c : t.columns) w.put_u8(static_cast<uint8_t>(c.collation));
  for (const IndexDef& idx : t.indexes) {
    DZ_CHECK(w.put_count(idx.keys.size()));
    for (const IndexKeyItem& k : idx.keys) {
      const auto* ck = std::get_if<ColumnKey>(&k);
      w.put_u8(ck ? static_cast<uint8_t>(ck->collation) : 0);
    }
  }
  // 16: index kinds
  for (const IndexDef& idx : t.indexes) {
    const uint8_t tag = kind_tag(idx.kind);
    w.put_u8(tag);
    if (tag != 0) w.put_u8(kind_option(idx.kind));
  }
  // 17: table flags
  w.put_u8(t.strict);
  // 18: expression keys
  for (const IndexDef& idx : t.indexes) {
    size_t count = 0;
    for (const IndexKeyItem& k : idx.keys) count += std::holds_alternative<ExpressionKey>(k) ? 1 : 0;
    DZ_CHECK(w.put_count(count));
    for (size_t i = 0; i < idx.keys.size(); ++i) {
      const auto* ek = std::get_if<ExpressionKey>(&idx.keys[i]);
      if (!ek) continue;
      w.put_u16(static_cast<uint16_t>(i));
      DZ_CHECK(w.put_long_text(ek->sql));
    }
  }
  // 19: ANN filter columns
  for (const IndexDef& idx : t.indexes) {
    DZ_CHECK(w.put_count(idx.ann_filter_cols.size()));
    for (uint16_t p : idx.ann_filter_cols) w.put_u16(p);
  }
  return {};
}

// ---------------------------------------------------------------- decoding

Result<Expr, SqlError> parse_or(std::string_view sql, const char* what) {
  auto parsed = parse_expression_sql(sql);
  if (!parsed) return fail(invalid(std::string("cannot parse ") + what + ": " + std::string(sql)));
  return std::move(*parsed);
}

Result<ColumnDef, SqlError> read_column(SchemaReader& r) {
  ColumnDef c;
  c.name = DZ_TRY(r.read_short_text());
  const uint8_t tag = DZ_TRY(r.read_u8());
  if (tag > kVectorTag) return fail(invalid("unknown data type tag"));
  if (tag == kVectorTag) {
    c.data_type = DataType::vector(DZ_TRY(r.read_u16()));
  } else {
    c.data_type = DataType(kKindOfTag[tag]);
  }
  if (r.remaining() < 3) return fail(truncated_schema_metadata());
  c.nullable = DZ_TRY(r.read_u8()) != 0;
  c.position = DZ_TRY(r.read_u16());
  return c;
}

Result<std::vector<uint16_t>, SqlError> read_u16_list(SchemaReader& r) {
  const uint16_t n = DZ_TRY(r.read_u16());
  std::vector<uint16_t> out;
  out.reserve(reservation_cap(n, r.remaining(), 2));
  for (uint16_t i = 0; i < n; ++i) out.push_back(DZ_TRY(r.read_u16()));
  return out;
}

Result<void, SqlError> read_indexes(SchemaReader& r, TableSchema& t) {
  const uint16_t m = DZ_TRY(r.read_u16());
  t.indexes.reserve(reservation_cap(m, r.remaining(), 5));
  for (uint16_t i = 0; i < m; ++i) {
    IndexDef idx;
    idx.name = DZ_TRY(r.read_short_text());
    const std::vector<uint16_t> positions = DZ_TRY(read_u16_list(r));
    idx.keys.reserve(positions.size());
    for (uint16_t p : positions) idx.keys.emplace_back(ColumnKey{p, Collation::Binary});
    idx.unique = DZ_TRY(r.read_u8()) != 0;
    t.indexes.push_back(std::move(idx));
  }
  return {};
}

Result<void, SqlError> read_column_constraints(SchemaReader& r, TableSchema& t) {
  for (ColumnDef& c : t.columns) {
    const uint8_t flags = DZ_TRY(r.read_u8());
    if (flags & 1) {
      std::string sql = DZ_TRY(r.read_short_text());
      c.default_expr = Box<Expr>(DZ_TRY(parse_or(sql, "DEFAULT expression")));
      c.default_sql = std::move(sql);
    }
    if (flags & 2) {
      std::string sql = DZ_TRY(r.read_short_text());
      c.check_expr = Box<Expr>(DZ_TRY(parse_or(sql, "CHECK expression")));
      c.check_sql = std::move(sql);
      c.check_name = DZ_TRY(r.read_opt_short_text());
    }
  }
  return {};
}

Result<void, SqlError> read_table_checks(SchemaReader& r, TableSchema& t) {
  const uint16_t n = DZ_TRY(r.read_u16());
  t.check_constraints.reserve(reservation_cap(n, r.remaining(), 2));
  for (uint16_t i = 0; i < n; ++i) {
    TableCheckConstraint c;
    c.name = DZ_TRY(r.read_opt_short_text());
    c.sql = DZ_TRY(r.read_short_text());
    c.expr = Box<Expr>(DZ_TRY(parse_or(c.sql, "CHECK expression")));
    t.check_constraints.push_back(std::move(c));
  }
  return {};
}

Result<void, SqlError> read_foreign_keys(SchemaReader& r, TableSchema& t) {
  const uint16_t n = DZ_TRY(r.read_u16());
  t.foreign_keys.reserve(reservation_cap(n, r.remaining(), 2));
  for (uint16_t i = 0; i < n; ++i) {
    ForeignKeyConstraint fk;
    fk.name = DZ_TRY(r.read_opt_short_text());
    fk.columns = DZ_TRY(read_u16_list(r));
    fk.foreign_table = DZ_TRY(r.read_short_text());
    const uint16_t refs = DZ_TRY(r.read_u16());
    fk.referred_columns.reserve(reservation_cap(refs, r.remaining(), 2));
    for (uint16_t j = 0; j < refs; ++j) fk.referred_columns.push_back(DZ_TRY(r.read_short_text()));
    t.foreign_keys.push_back(std::move(fk));
  }
  return {};
}

Result<void, SqlError> read_generated(SchemaReader& r, TableSchema& t) {
  for (ColumnDef& c : t.columns) {
    const uint8_t tag = DZ_TRY(r.read_u8());
    if (tag == 0) continue;
    std::string sql = DZ_TRY(r.read_long_text());
    Expr e = DZ_TRY(parse_or(sql, "GENERATED expression"));
    if (tag == 1) {
      c.generated_kind = GeneratedKind::Stored;
    } else if (tag == 2) {
      c.generated_kind = GeneratedKind::Virtual;
    } else {
      return fail(invalid("unknown GENERATED kind tag"));
    }
    c.generated_expr = Box<Expr>(std::move(e));
    c.generated_sql = std::move(sql);
  }
  return {};
}

Result<void, SqlError> read_predicates_and_actions(SchemaReader& r, TableSchema& t, uint8_t version) {
  for (IndexDef& idx : t.indexes) {
    if (DZ_TRY(r.read_u8()) != 1) continue;
    std::string sql = DZ_TRY(r.read_long_text());
    idx.predicate_expr = Box<Expr>(DZ_TRY(parse_or(sql, "partial-index predicate")));
    idx.predicate_sql = std::move(sql);
  }
  for (ForeignKeyConstraint& fk : t.foreign_keys) {
    const uint8_t del = DZ_TRY(r.read_u8());
    if (del > 4) return fail(invalid("unknown FK on_delete tag"));
    const uint8_t upd = DZ_TRY(r.read_u8());
    if (upd > 4) return fail(invalid("unknown FK on_update tag"));
    fk.on_delete = static_cast<ForeignKeyAction>(del);
    fk.on_update = static_cast<ForeignKeyAction>(upd);
  }
  if (version >= 11) {
    for (ForeignKeyConstraint& fk : t.foreign_keys) {
      const uint8_t flags = DZ_TRY(r.read_u8());
      fk.deferrable = (flags & 1) != 0;
      fk.initially_deferred = (flags & 2) != 0;
    }
  }
  return {};
}

Result<Collation, SqlError> read_collation(SchemaReader& r) {
  const uint8_t tag = DZ_TRY(r.read_u8());
  if (tag > 3) return fail(invalid("unknown collation tag"));
  return static_cast<Collation>(tag);
}

Result<void, SqlError> read_collations(SchemaReader& r, TableSchema& t) {
  for (ColumnDef& c : t.columns) c.collation = DZ_TRY(read_collation(r));
  for (IndexDef& idx : t.indexes) {
    const uint16_t count = DZ_TRY(r.read_u16());
    for (uint16_t i = 0; i < count; ++i) {
      const Collation c = DZ_TRY(read_collation(r));
      if (i < idx.keys.size()) {
        if (auto* ck = std::get_if<ColumnKey>(&idx.keys[i])) ck->collation = c;
      }
    }
  }
  return {};
}

Result<void, SqlError> read_kinds(SchemaReader& r, TableSchema& t) {
  for (IndexDef& idx : t.indexes) {
    const uint8_t tag = DZ_TRY(r.read_u8());
    if (tag > 3) return fail(invalid("unknown IndexKind tag"));
    if (tag == 0) continue;
    static constexpr const char* kMissing[] = {"", "GIN index missing opclass tag", "FTS index missing config_id",
                                               "ANN index missing metric tag"};
    if (r.remaining() == 0) return fail(invalid(kMissing[tag]));
    const uint8_t option = DZ_TRY(r.read_u8());
    idx.kind.kind = IndexKind::Kind::Inverted;
    if (tag == 1) {
      if (option > 1) return fail(invalid("unknown GIN opclass tag"));
      idx.kind.inverted.kind = InvertedIndexKind::Kind::Gin;
      idx.kind.inverted.opclass = static_cast<GinOpclass>(option);
    } else if (tag == 2) {
      idx.kind.inverted.kind = InvertedIndexKind::Kind::Fts;
      idx.kind.inverted.config_id = option;
    } else {
      if (option > 2) return fail(invalid("unknown ANN metric tag"));
      idx.kind.inverted.kind = InvertedIndexKind::Kind::Ann;
      idx.kind.inverted.metric = static_cast<AnnMetric>(option);
    }
  }
  return {};
}

Result<void, SqlError> read_expression_keys(SchemaReader& r, TableSchema& t) {
  for (IndexDef& idx : t.indexes) {
    const uint16_t count = DZ_TRY(r.read_u16());
    for (uint16_t i = 0; i < count; ++i) {
      if (r.remaining() < 6) return fail(invalid("truncated index expression key"));
      const uint16_t key_index = DZ_TRY(r.read_u16());
      const uint32_t len = DZ_TRY(r.read_u32());
      if (len > r.remaining()) return fail(invalid("truncated expression-key SQL"));
      std::string sql = DZ_TRY(r.read_text(len));
      Expr e = DZ_TRY(parse_or(sql, "index expression"));
      if (key_index < idx.keys.size()) idx.keys[key_index] = ExpressionKey{Box<Expr>(std::move(e)), std::move(sql)};
    }
  }
  return {};
}

Result<void, SqlError> read_ann_filters(SchemaReader& r, TableSchema& t) {
  for (IndexDef& idx : t.indexes) {
    const uint16_t count = DZ_TRY(r.read_u16());
    idx.ann_filter_cols.reserve(reservation_cap(count, r.remaining(), 2));
    for (uint16_t i = 0; i < count; ++i) {
      if (r.remaining() < 2) return fail(invalid("truncated ANN filter columns"));
      idx.ann_filter_cols.push_back(DZ_TRY(r.read_u16()));
    }
  }
  return {};
}

// Sections 2 onwards; returns the table flags byte.
Result<uint8_t, SqlError> read_sections(SchemaReader& r, uint8_t version, TableSchema& t) {
  t.name = DZ_TRY(r.read_short_text());
  const uint16_t n = DZ_TRY(r.read_u16());
  t.columns.reserve(reservation_cap(n, r.remaining(), 6));
  for (uint16_t i = 0; i < n; ++i) t.columns.push_back(DZ_TRY(read_column(r)));
  t.primary_key = DZ_TRY(read_u16_list(r));
  if (version >= 2) DZ_CHECK(read_indexes(r, t));
  if (version < 3) return 0;
  DZ_CHECK(read_column_constraints(r, t));
  DZ_CHECK(read_table_checks(r, t));
  DZ_CHECK(read_foreign_keys(r, t));
  if (version < 4) return 0;
  t.dropped_positions = DZ_TRY(read_u16_list(r));
  if (version < 5) return 0;
  DZ_CHECK(read_generated(r, t));
  if (version < 6) return 0;
  DZ_CHECK(read_predicates_and_actions(r, t, version));
  if (version < 7) return 0;
  DZ_CHECK(read_collations(r, t));
  if (version >= 9) DZ_CHECK(read_kinds(r, t));
  uint8_t flags = 0;
  if (version == kTableRecordVersion || r.remaining() > 0) flags = DZ_TRY(r.read_u8());
  if (version >= 12 && !t.indexes.empty()) DZ_CHECK(read_expression_keys(r, t));
  if (version >= 14 && !t.indexes.empty()) DZ_CHECK(read_ann_filters(r, t));
  return flags;
}

SqlError bad_position(const TableSchema& t, size_t position) {
  return invalid("schema metadata for table '" + t.name + "' names column position " + std::to_string(position) +
                 " of " + std::to_string(t.columns.size()) + " columns");
}

}  // namespace

uint8_t data_type_record_tag(const DataType& type) {
  for (uint8_t tag = 0; tag <= kVectorTag; ++tag) {
    if (kKindOfTag[tag] == type.kind()) return tag;
  }
  return 0;
}

Result<void, SqlError> check_table_positions(const TableSchema& t) {
  const size_t n = t.columns.size();
  for (size_t i = 0; i < n; ++i) {
    if (t.columns[i].position != i) return fail(bad_position(t, t.columns[i].position));
  }
  for (size_t i = 0; i < t.primary_key.size(); ++i) {
    const uint16_t p = t.primary_key[i];
    if (p >= n) return fail(bad_position(t, p));
    for (size_t j = 0; j < i; ++j) {
      if (t.primary_key[j] == p) {
        return fail(invalid("schema metadata for table '" + t.name + "' repeats primary-key position " +
                            std::to_string(p)));
      }
    }
  }
  for (const IndexDef& idx : t.indexes) {
    for (const IndexKeyItem& k : idx.keys) {
      const auto* ck = std::get_if<ColumnKey>(&k);
      if (ck && ck->position >= n) return fail(bad_position(t, ck->position));
    }
    for (uint16_t p : idx.ann_filter_cols) {
      if (p >= n) return fail(bad_position(t, p));
    }
  }
  for (const ForeignKeyConstraint& fk : t.foreign_keys) {
    for (uint16_t p : fk.columns) {
      if (p >= n) return fail(bad_position(t, p));
    }
  }
  return {};
}

Result<std::vector<uint8_t>, SqlError> encode_table_schema(const TableSchema& table) {
  if (any_runtime_bound(table)) {
    return fail(invalid("runtime-bound columns cannot be stored in schema definitions"));
  }
  DZ_CHECK(check_physical_column_count(table));
  DZ_CHECK(check_table_positions(table));
  SchemaWriter w;
  DZ_CHECK(write_record(table, w));
  return std::move(w).take();
}

Result<TableSchema, SqlError> decode_table_schema(std::span<const uint8_t> record) {
  if (record.empty() || record[0] < 1 || record[0] > kTableRecordVersion) {
    return fail(invalid("invalid schema version"));
  }
  if (record.size() < 3) return fail(truncated_schema_metadata());
  const uint8_t version = record[0];
  SchemaReader r(record.subspan(1));
  TableSchema parts;
  const uint8_t flags = DZ_TRY(read_sections(r, version, parts));
  TableSchema t = DZ_TRY(build_column_layout(std::move(parts)));
  DZ_CHECK(check_physical_column_count(t));
  t.strict = flags;
  DZ_CHECK(check_table_positions(t));
  return t;
}

}  // namespace dz::sql
