#include "sql/fts/tsvector.hpp"

#include <algorithm>

#include "base/le.hpp"
#include "sql/fts/fts_limits.hpp"
#include "sql/fts/fts_steps.hpp"

namespace dz::sql::fts {

Result<void, FtsError> TsVectorBuilder::add_position(std::string_view lexeme, uint16_t position, uint8_t weight) {
  if (lexeme.size() > FTS_MAX_LEXEME_BYTES) return fail(lexeme_too_long(lexeme.size()));
  if (position == 0 || position > FTS_MAX_POSITION) {
    overflow_ = true;
    return {};
  }
  auto it = lexemes_.find(lexeme);
  if (it == lexemes_.end()) it = lexemes_.emplace(std::string(lexeme), std::vector<uint16_t>{}).first;
  std::vector<uint16_t>& words = it->second;
  if (words.size() >= FTS_MAX_POSITIONS_PER_LEXEME) return {};
  const uint16_t word = make_word(position, weight);
  const uint16_t key = word_order_key(word);
  auto at = std::lower_bound(words.begin(), words.end(), key,
                             [](uint16_t w, uint16_t k) { return word_order_key(w) < k; });
  if (at != words.end() && *at == word) return {};
  words.insert(at, word);
  return {};
}

Result<void, FtsError> TsVectorBuilder::add_lexeme(std::string_view lexeme) {
  if (lexeme.size() > FTS_MAX_LEXEME_BYTES) return fail(lexeme_too_long(lexeme.size()));
  if (lexemes_.find(lexeme) == lexemes_.end()) lexemes_.emplace(std::string(lexeme), std::vector<uint16_t>{});
  return {};
}

namespace {

template <class Map>
Result<std::vector<uint8_t>, FtsError> encode_body(const Map& lexemes, bool overflow, FtsSteps& steps) {
  using Entry = typename Map::value_type;
  std::vector<const Entry*> ordered;
  ordered.reserve(lexemes.size());
  for (const Entry& e : lexemes) ordered.push_back(&e);
  std::sort(ordered.begin(), ordered.end(), [](const Entry* a, const Entry* b) { return a->first < b->first; });
  std::vector<uint8_t> out;
  out.reserve(16 * lexemes.size() + 8);
  ByteWriter w(out);
  w.u8(overflow ? TSVECTOR_FLAG_POSITION_OVERFLOW : 0);
  w.u32(static_cast<uint32_t>(lexemes.size()));
  for (const Entry* entry : ordered) {
    const auto& [lexeme, words] = *entry;
    DZ_CHECK(steps.step());
    if (lexeme.size() > FTS_MAX_LEXEME_BYTES) return fail(lexeme_too_long(lexeme.size()));
    w.u16(static_cast<uint16_t>(lexeme.size()));
    w.bytes(lexeme.data(), lexeme.size());
    w.u16(static_cast<uint16_t>(words.size()));
    for (uint16_t word : words) {
      DZ_CHECK(steps.step());
      w.u16(word);
    }
  }
  DZ_CHECK(steps.check());
  return out;
}

}  // namespace

std::vector<uint8_t> encode_tsvector(TsVectorBuilder builder) {
  FtsSteps no_flag(nullptr);
  return *encode_body(builder.lexemes_, builder.overflow_, no_flag);  // a builder never holds a long lexeme
}

Result<std::vector<uint8_t>, FtsError> encode_tsvector_cancellable(TsVectorBuilder builder, FtsSteps& steps) {
  return encode_body(builder.lexemes_, builder.overflow_, steps);
}

std::vector<uint16_t> PositionWords::to_vector() const {
  std::vector<uint16_t> out(count_);
  for (uint16_t i = 0; i < count_; ++i) out[i] = (*this)[i];
  return out;
}

Result<TsVectorHeader, FtsError> check_tsvector_header(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return fail(FtsError::invalid_value("empty tsvector"));
  if (bytes.size() < TSVECTOR_HEADER_BYTES) return fail(FtsError::invalid_value("truncated tsvector header"));
  return TsVectorHeader{bytes[0], load_u32(bytes.data() + 1)};
}

const char* TsVectorReader::read_entry(TsVectorEntry& entry) {
  --left_;
  const uint8_t* p = bytes_.data() + offset_;
  const uint8_t* end = bytes_.data() + bytes_.size();
  if (end - p < 2) return "truncated tsvector lex";
  const uint16_t len = load_u16(p);
  p += 2;
  if (end - p < len) return "truncated lex bytes";
  entry.lexeme = std::string_view(reinterpret_cast<const char*>(p), len);
  p += len;
  if (end - p < 2) return "truncated pos count";
  const uint16_t npos = load_u16(p);
  p += 2;
  if (end - p < 2 * static_cast<ptrdiff_t>(npos)) return "truncated positions";
  entry.words = PositionWords(p, npos);
  p += 2 * static_cast<size_t>(npos);
  offset_ = static_cast<size_t>(p - bytes_.data());
  return nullptr;
}

Result<std::optional<TsVectorEntry>, FtsError> TsVectorReader::next() {
  if (left_ == 0) return std::optional<TsVectorEntry>{};
  TsVectorEntry entry;
  if (const char* error = read_entry(entry)) return fail(FtsError::invalid_value(error));
  return std::optional<TsVectorEntry>(entry);
}

Result<DecodedTsVector, FtsError> decode_tsvector_entries(std::span<const uint8_t> bytes, FtsSteps& steps) {
  TsVectorHeader header = DZ_TRY(check_tsvector_header(bytes));
  DecodedTsVector out;
  out.flags = header.flags;
  // Every entry takes at least 4 bytes: never reserve from an unchecked count.
  out.entries.reserve(std::min<size_t>(header.count, (bytes.size() - TSVECTOR_HEADER_BYTES) / 4));
  TsVectorReader reader(bytes, header.count);
  TsVectorEntry entry;
  while (reader.left() > 0) {
    if (const char* error = reader.read_entry(entry)) return fail(FtsError::invalid_value(error));
    DZ_CHECK(steps.step());
    out.entries.push_back(entry);
  }
  return out;
}

}  // namespace dz::sql::fts
