#include "sql/schema/catalog_records.hpp"

#include "sql/schema/record_io.hpp"

namespace dz::sql {

namespace {

constexpr uint8_t kDefinitionVersion = 1;

// Record event tags: 0 Insert, 1 Delete, 2 Update (not the variant order).
uint8_t event_tag(TriggerEvent::Kind k) {
  switch (k) {
    case TriggerEvent::Kind::Insert: return 0;
    case TriggerEvent::Kind::Delete: return 1;
    case TriggerEvent::Kind::Update: return 2;
  }
  return 0;
}

SqlError invalid(const char* text) { return SqlError::invalid_value(text); }

}  // namespace

Result<std::vector<uint8_t>, SqlError> encode_trigger_def(const TriggerDef& d) {
  SchemaWriter w;
  w.put_u8(kDefinitionVersion);
  DZ_CHECK(w.put_short_text(d.name));
  w.put_u8(static_cast<uint8_t>(d.timing));
  DZ_CHECK(w.put_count(d.events.size()));
  for (const TriggerEvent& e : d.events) {
    w.put_u8(event_tag(e.kind));
    if (e.kind != TriggerEvent::Kind::Update) continue;
    DZ_CHECK(w.put_count(e.columns.size()));
    for (const std::string& c : e.columns) DZ_CHECK(w.put_short_text(c));
  }
  DZ_CHECK(w.put_short_text(d.target));
  w.put_u8(static_cast<uint8_t>(d.granularity));
  if (d.referencing) {
    w.put_u8(1);
    DZ_CHECK(w.put_opt_short_text(d.referencing->new_table_alias));
    DZ_CHECK(w.put_opt_short_text(d.referencing->old_table_alias));
  } else {
    w.put_u8(0);
  }
  if (d.when_sql) {
    w.put_u8(1);
    DZ_CHECK(w.put_long_text(*d.when_sql));
  } else {
    w.put_u8(0);
  }
  DZ_CHECK(w.put_long_text(d.body_sql));
  w.put_u8(d.enabled ? 1 : 0);
  w.put_u64(d.created);
  return std::move(w).take();
}

Result<std::vector<uint8_t>, SqlError> encode_view_def(const ViewDef& d) {
  SchemaWriter w;
  w.put_u8(kDefinitionVersion);
  DZ_CHECK(w.put_short_text(d.name));
  DZ_CHECK(w.put_long_text(d.sql));
  DZ_CHECK(w.put_count(d.column_aliases.size()));
  for (const std::string& a : d.column_aliases) DZ_CHECK(w.put_short_text(a));
  return std::move(w).take();
}

Result<std::vector<uint8_t>, SqlError> encode_matview_def(const MatviewDef& d) {
  SchemaWriter w;
  w.put_u8(kDefinitionVersion);
  DZ_CHECK(w.put_short_text(d.name));
  DZ_CHECK(w.put_long_text(d.definition));
  DZ_CHECK(w.put_short_text(d.backing_table));
  w.put_u8(d.populated ? 1 : 0);
  w.put_u64(d.created);
  return std::move(w).take();
}

Result<TriggerDef, SqlError> decode_trigger_def(std::span<const uint8_t> record) {
  if (record.empty() || record[0] != kDefinitionVersion) return fail(invalid("invalid trigger definition version"));
  if (record.size() < 3) return fail(truncated_schema_metadata());
  SchemaReader r(record.subspan(1));
  TriggerDef d;
  d.name = DZ_TRY(r.read_short_text());
  if (r.remaining() == 0) return fail(truncated_schema_metadata());
  const uint8_t timing = DZ_TRY(r.read_u8());
  if (timing > 2) return fail(invalid("invalid trigger timing tag"));
  d.timing = static_cast<TriggerTiming>(timing);
  const uint16_t count = DZ_TRY(r.read_u16());
  d.events.reserve(reservation_cap(count, r.remaining(), 1));
  for (uint16_t i = 0; i < count; ++i) {
    const uint8_t tag = DZ_TRY(r.read_u8());
    TriggerEvent e;
    if (tag == 0) {
      e.kind = TriggerEvent::Kind::Insert;
    } else if (tag == 1) {
      e.kind = TriggerEvent::Kind::Delete;
    } else if (tag == 2) {
      e.kind = TriggerEvent::Kind::Update;
      const uint16_t cols = DZ_TRY(r.read_u16());
      e.columns.reserve(reservation_cap(cols, r.remaining(), 2));
      for (uint16_t j = 0; j < cols; ++j) e.columns.push_back(DZ_TRY(r.read_short_text()));
    } else {
      return fail(invalid("invalid trigger event tag"));
    }
    d.events.push_back(std::move(e));
  }
  d.target = DZ_TRY(r.read_short_text());
  const uint8_t granularity = DZ_TRY(r.read_u8());
  if (granularity > 1) return fail(invalid("invalid trigger granularity tag"));
  d.granularity = static_cast<TriggerGranularity>(granularity);
  if (DZ_TRY(r.read_u8()) != 0) {
    TransitionTables tt;
    tt.new_table_alias = DZ_TRY(r.read_opt_short_text());
    tt.old_table_alias = DZ_TRY(r.read_opt_short_text());
    d.referencing = std::move(tt);
  }
  if (DZ_TRY(r.read_u8()) != 0) d.when_sql = DZ_TRY(r.read_long_text());
  d.body_sql = DZ_TRY(r.read_long_text());
  d.enabled = DZ_TRY(r.read_u8()) != 0;
  d.created = DZ_TRY(r.read_u64());
  return d;
}

Result<ViewDef, SqlError> decode_view_def(std::span<const uint8_t> record) {
  if (record.empty() || record[0] != kDefinitionVersion) return fail(invalid("invalid view definition version"));
  SchemaReader r(record.subspan(1));
  ViewDef d;
  d.name = DZ_TRY(r.read_short_text());
  d.sql = DZ_TRY(r.read_long_text());
  const uint16_t count = DZ_TRY(r.read_u16());
  d.column_aliases.reserve(reservation_cap(count, r.remaining(), 2));
  for (uint16_t i = 0; i < count; ++i) d.column_aliases.push_back(DZ_TRY(r.read_short_text()));
  return d;
}

Result<MatviewDef, SqlError> decode_matview_def(std::span<const uint8_t> record) {
  if (record.empty() || record[0] != kDefinitionVersion) return fail(invalid("invalid matview definition version"));
  SchemaReader r(record.subspan(1));
  MatviewDef d;
  d.name = DZ_TRY(r.read_short_text());
  d.definition = DZ_TRY(r.read_long_text());
  d.backing_table = DZ_TRY(r.read_short_text());
  d.populated = DZ_TRY(r.read_u8()) != 0;
  d.created = DZ_TRY(r.read_u64());
  return d;
}

}  // namespace dz::sql
