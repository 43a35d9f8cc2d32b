#include "sql/schema/record_io.hpp"

#include "base/le.hpp"
#include "base/utf8.hpp"

namespace dz::sql {

SqlError truncated_schema_metadata() { return SqlError::invalid_value("truncated schema metadata"); }

Result<uint8_t, SqlError> SchemaReader::read_u8() {
  if (remaining() < 1) return fail(truncated_schema_metadata());
  return in_[pos_++];
}

Result<uint16_t, SqlError> SchemaReader::read_u16() {
  if (remaining() < 2) return fail(truncated_schema_metadata());
  const uint16_t v = load_u16(in_.data() + pos_);
  pos_ += 2;
  return v;
}

Result<uint32_t, SqlError> SchemaReader::read_u32() {
  if (remaining() < 4) return fail(truncated_schema_metadata());
  const uint32_t v = load_u32(in_.data() + pos_);
  pos_ += 4;
  return v;
}

Result<uint64_t, SqlError> SchemaReader::read_u64() {
  if (remaining() < 8) return fail(truncated_schema_metadata());
  const uint64_t v = load_u64(in_.data() + pos_);
  pos_ += 8;
  return v;
}

Result<std::string, SqlError> SchemaReader::read_text(size_t n) {
  if (remaining() < n) return fail(truncated_schema_metadata());
  std::string_view raw(reinterpret_cast<const char*>(in_.data() + pos_), n);
  pos_ += n;
  if (utf8_valid(raw)) return std::string(raw);
  std::string out;
  out.reserve(n);
  append_utf8_lossy(out, raw);
  return out;
}

Result<std::string, SqlError> SchemaReader::read_short_text() {
  const uint16_t n = DZ_TRY(read_u16());
  return read_text(n);
}

Result<std::optional<std::string>, SqlError> SchemaReader::read_opt_short_text() {
  std::string s = DZ_TRY(read_short_text());
  if (s.empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::move(s));
}

Result<std::string, SqlError> SchemaReader::read_long_text() {
  const uint32_t n = DZ_TRY(read_u32());
  return read_text(n);
}

Result<void, SqlError> SchemaWriter::check_u16(size_t value) {
  if (value > 65535) return fail(SqlError::invalid_value("schema metadata field exceeds 65535 bytes or entries"));
  return {};
}

Result<void, SqlError> SchemaWriter::check_u32_len(size_t length) {
  if (length > 4294967295ull) return fail(SqlError::invalid_value("schema metadata text exceeds 4294967295 bytes"));
  return {};
}

void SchemaWriter::put_u16(uint16_t v) { ByteWriter(out_).u16(v); }
void SchemaWriter::put_u32(uint32_t v) { ByteWriter(out_).u32(v); }
void SchemaWriter::put_u64(uint64_t v) { ByteWriter(out_).u64(v); }

Result<void, SqlError> SchemaWriter::put_count(size_t count) {
  DZ_CHECK(check_u16(count));
  put_u16(static_cast<uint16_t>(count));
  return {};
}

Result<void, SqlError> SchemaWriter::put_short_text(std::string_view s) {
  DZ_CHECK(check_u16(s.size()));
  put_u16(static_cast<uint16_t>(s.size()));
  out_.insert(out_.end(), s.begin(), s.end());
  return {};
}

Result<void, SqlError> SchemaWriter::put_opt_short_text(const std::optional<std::string>& s) {
  return put_short_text(s ? std::string_view(*s) : std::string_view());
}

Result<void, SqlError> SchemaWriter::put_long_text(std::string_view s) {
  DZ_CHECK(check_u32_len(s.size()));
  put_u32(static_cast<uint32_t>(s.size()));
  out_.insert(out_.end(), s.begin(), s.end());
  return {};
}

}  // namespace dz::sql
