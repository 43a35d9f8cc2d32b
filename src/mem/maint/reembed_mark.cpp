#include "mem/maint/reembed_mark.hpp"

#include "mem/atoms/atom_input.hpp"
#include "mem/engine/memory_sql.hpp"

namespace dz::mem {
namespace {

using sql::Value;

constexpr std::string_view kMarkKeys[] = {"reembed_to_model", "reembed_to_dim", "reembed_to_metric",
                                          "reembed_done_through", "reembed_phase"};

Result<std::string, MemoryError> to_text(const json::JsonValue& object) {
  auto text = compact_json(object);
  if (!text) return fail(MemoryError::invalid_data("memory region metadata is not serializable: " + text.error().display()));
  return std::move(*text);
}

Result<std::string, MemoryError> merged_text(sql::Connection& conn, int64_t region_id, const ReembedMark& mark) {
  json::JsonValue object = DZ_TRY(parse_region_metadata(DZ_TRY(read_region_metadata(conn, region_id))));
  json::JsonObject& members = object.as_object();
  members.set("reembed_to_model", json::JsonValue::string(mark.to_model));
  members.set("reembed_to_dim", json::JsonValue::from_i64(mark.to_dim));
  members.set("reembed_to_metric", json::JsonValue::string(mark.to_metric));
  members.set("reembed_done_through", json::JsonValue::from_i64(mark.done_through));
  members.set("reembed_phase", json::JsonValue::string(std::string(reembed_phase_name(mark.phase))));
  return to_text(object);
}

}  // namespace

bool reembed_marks_equal(const ReembedMark& a, const ReembedMark& b) {
  return a.to_dim == b.to_dim && a.done_through == b.done_through && a.to_model == b.to_model &&
         a.to_metric == b.to_metric && a.phase == b.phase;
}

std::string_view reembed_phase_name(ReembedPhase phase) { return phase == ReembedPhase::Repair ? "repair" : "vectors"; }

Result<void, MemoryError> write_reembed_mark(sql::Connection& conn, int64_t region_id, const ReembedMark& mark) {
  const std::string text = DZ_TRY(merged_text(conn, region_id, mark));
  const Value params[] = {Value::text(text), Value::integer(region_id)};
  DZ_TRY(conn.execute_prepared("UPDATE memory_regions SET metadata = $1 WHERE id = $2", params));
  return {};
}

Result<void, MemoryError> finish_reembed(sql::Connection& conn, int64_t region_id, std::string_view model_id,
                                         std::string_view metric, uint16_t dim, int64_t done_through) {
  const ReembedMark mark{std::string(model_id), dim, std::string(metric), done_through, ReembedPhase::Repair};
  const std::string text = DZ_TRY(merged_text(conn, region_id, mark));
  const Value params[] = {Value::text(model_id), Value::integer(dim), Value::text(metric), Value::text(text),
                          Value::integer(region_id)};
  DZ_TRY(conn.execute_prepared(
      "UPDATE memory_regions SET model_id = $1, embedding_dim = $2, embedding_metric = $3, metadata = $4 WHERE id = $5",
      params));
  return {};
}

Result<void, MemoryError> restore_metadata_if_marked(sql::Connection& conn, int64_t region_id, const ReembedMark& mark,
                                                     const std::optional<std::string>& prior) {
  const Value params[] = {prior ? Value::text(*prior) : Value::null(),
                          Value::integer(region_id),
                          Value::text(mark.to_model),
                          Value::text(std::to_string(mark.to_dim)),
                          Value::text(mark.to_metric),
                          Value::text(std::to_string(mark.done_through)),
                          Value::text(reembed_phase_name(mark.phase))};
  DZ_TRY(conn.execute_recovery(
      "UPDATE memory_regions SET metadata = $1 WHERE id = $2 AND metadata ->> 'reembed_to_model' = $3 AND metadata "
      "->> 'reembed_to_dim' = $4 AND metadata ->> 'reembed_to_metric' = $5 AND metadata ->> 'reembed_done_through' = "
      "$6 AND metadata ->> 'reembed_phase' = $7",
      params));
  return {};
}

Result<void, MemoryError> restore_region_metadata(sql::Connection& conn, int64_t region_id,
                                                  const std::optional<std::string>& prior) {
  const Value params[] = {prior ? Value::text(*prior) : Value::null(), Value::integer(region_id)};
  DZ_TRY(conn.execute_recovery("UPDATE memory_regions SET metadata = $1 WHERE id = $2", params));
  return {};
}

Result<void, MemoryError> remove_reembed_mark(sql::Connection& conn, int64_t region_id) {
  json::JsonValue object = DZ_TRY(parse_region_metadata(DZ_TRY(read_region_metadata(conn, region_id))));
  for (std::string_view key : kMarkKeys) object.as_object().erase(key);
  if (object.as_object().empty()) {
    const Value params[] = {Value::integer(region_id)};
    DZ_TRY(conn.execute_prepared("UPDATE memory_regions SET metadata = NULL WHERE id = $1", params));
    return {};
  }
  const std::string text = DZ_TRY(to_text(object));
  const Value params[] = {Value::text(text), Value::integer(region_id)};
  DZ_TRY(conn.execute_prepared("UPDATE memory_regions SET metadata = $1 WHERE id = $2", params));
  return {};
}

}  // namespace dz::mem
