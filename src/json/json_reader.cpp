#include "json/json_reader.hpp"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "json/json_io.hpp"

namespace dz::json {

namespace {

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// Bytes a string may hold as they are: printable ASCII other than the double
// quote and the backslash (UTF-8 sequences are checked separately).
constexpr auto kPlainStringByte = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x80; ++c) plain[static_cast<size_t>(c)] = c != '"' && c != '\\';
  return plain;
}();

// The first byte in [p, end) that is not a plain string byte (or end). Eight
// bytes at a time while they last: strings are mostly long runs of plain
// ASCII.
const char* skip_plain(const char* p, const char* end) {
  if constexpr (std::endian::native == std::endian::little) {
    constexpr uint64_t kOnes = 0x0101010101010101ull;
    constexpr uint64_t kHigh = 0x8080808080808080ull;
    auto zero_bytes = [](uint64_t x) { return (x - kOnes) & ~x & kHigh; };
    while (end - p >= 8) {
      uint64_t w;
      std::memcpy(&w, p, 8);
      // The borrows of these subtractions only flag bytes above a byte that
      // is flagged rightly, so the lowest flag is exact.
      uint64_t stop = zero_bytes(w ^ (kOnes * '"')) | zero_bytes(w ^ (kOnes * '\\')) |
                      ((w - kOnes * 0x20) & ~w & kHigh) | (w & kHigh);
      if (stop != 0) return p + (std::countr_zero(stop) >> 3);
      p += 8;
    }
  }
  while (p < end && kPlainStringByte[static_cast<unsigned char>(*p)]) ++p;
  return p;
}

int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// The element and member stacks of a reader. One set per thread is kept
// between documents so that small documents allocate nothing for them; a
// reader started while another runs on the thread uses its own.
struct Scratch {
  std::vector<JsonValue> values;
  std::vector<JsonMember> members;
  bool busy = false;
};

thread_local Scratch t_scratch;

// Stacks that grew past this many entries are released after the document
// rather than kept for the thread's lifetime.
constexpr size_t kKeptScratch = 4096;

class ScratchLease {
 public:
  ScratchLease() : scratch_(t_scratch.busy ? &own_ : &t_scratch) { scratch_->busy = true; }
  ~ScratchLease() {
    scratch_->values.clear();
    scratch_->members.clear();
    if (scratch_->values.capacity() > kKeptScratch) std::vector<JsonValue>().swap(scratch_->values);
    if (scratch_->members.capacity() > kKeptScratch) std::vector<JsonMember>().swap(scratch_->members);
    scratch_->busy = false;
  }
  ScratchLease(const ScratchLease&) = delete;
  ScratchLease& operator=(const ScratchLease&) = delete;
  std::vector<JsonValue>& values() { return scratch_->values; }
  std::vector<JsonMember>& members() { return scratch_->members; }

 private:
  Scratch own_;
  Scratch* scratch_;
};

// Recursive descent over the source's chunks. Failures record the first error
// and unwind by returning false, so a value in progress is simply dropped.
class Reader {
 public:
  explicit Reader(JsonByteSource& source, NumberText numbers = NumberText::Normalized)
      : source_(source), numbers_(numbers), value_stack_(scratch_.values()), member_stack_(scratch_.members()) {}

  // `out` must hold null.
  bool parse_document(JsonValue& out) {
    if (!parse_value([&]() -> JsonValue& { return out; }, 0)) return false;
    skip_whitespace();
    if (more()) return fail_here(JsonErrorCode::TrailingCharacters);
    return !io_error_;
  }

  bool parse_lone_number(JsonValue& out) {
    skip_whitespace();
    if (!more()) return false;
    unsigned char c = peek();
    if (c != '-' && !is_digit(c)) return false;
    if (!parse_number_in_chunk(out) && !parse_number(out)) return false;
    skip_whitespace();
    return !more() && !io_error_;
  }

  JsonError take_error() {
    if (io_error_) return JsonError{JsonErrorCode::Io, 0, 0, std::move(*io_error_)};
    return std::move(error_);
  }

 private:
  // True when a byte is available at p_, refilling from the source if needed.
  bool more() {
    if (p_ < end_) return true;
    return refill();
  }

  bool refill() {
    while (!at_end_) {
      auto chunk = source_.next_chunk();
      if (!chunk) {
        io_error_ = std::move(chunk).error();
        at_end_ = true;
        return false;
      }
      if (chunk->empty()) {
        at_end_ = true;
        return false;
      }
      chunk_base_ += static_cast<uint64_t>(end_ - chunk_begin_);
      chunk_begin_ = p_ = chunk->data();
      end_ = p_ + chunk->size();
      return true;
    }
    return false;
  }

  unsigned char peek() const { return static_cast<unsigned char>(*p_); }

  // Sets the empty `out` to the bytes [from, to), which lie in the current
  // chunk. A short text with sixteen bytes of chunk behind its start takes
  // one fixed-size copy (the bytes past `to` land beyond the new length).
  void assign_from_chunk(std::string& out, const char* from, const char* to) const {
    const size_t n = static_cast<size_t>(to - from);
    constexpr size_t kShort = 16;
    const size_t room = n < kShort && end_ - from >= static_cast<ptrdiff_t>(kShort) ? kShort - 1 : n;
    out.resize_and_overwrite(room, [&](char* dst, size_t) {
      std::memcpy(dst, from, room == n ? n : kShort);
      return n;
    });
  }

  uint64_t offset() const { return chunk_base_ + static_cast<uint64_t>(p_ - chunk_begin_); }

  // An error at the byte at `at` (an absolute offset).
  bool fail_at(JsonErrorCode code, uint64_t at) {
    failed_ = true;
    error_ = JsonError{code, line_, at - line_start_ + 1, {}};
    return false;
  }
  // An error at the current byte, or at the end of the text when none is left.
  bool fail_here(JsonErrorCode code) {
    if (p_ < end_) return fail_at(code, offset());
    failed_ = true;
    error_ = JsonError{code, line_, offset() - line_start_, {}};
    return false;
  }
  bool fail_eof(JsonErrorCode code) { return fail_here(code); }

  static bool is_whitespace(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

  void skip_whitespace() {
    // Compact text has none: decide that without a call.
    if (p_ < end_ && !is_whitespace(peek())) return;
    while (more()) {
      unsigned char c = peek();
      if (c == ' ' || c == '\t' || c == '\r') {
        ++p_;
      } else if (c == '\n') {
        ++p_;
        ++line_;
        line_start_ = offset();
      } else {
        return;
      }
    }
  }

  // Reads the value at the current position into the value `slot()` names,
  // which holds null. Scalars are built straight in their slot. Arrays and
  // objects are built aside and then moved in, because building them grows
  // the shared stacks a slot may live on: slot() finds it anew. False on
  // failure, with failed_ set.
  template <class Slot>
  bool parse_value(Slot slot, int depth) {
    skip_whitespace();
    if (!more()) return fail_eof(JsonErrorCode::EofWhileParsingValue);
    switch (peek()) {
      case 'n':
        return parse_literal("null");
      case 't':
        if (!parse_literal("true")) return false;
        slot() = JsonValue::boolean(true);
        return true;
      case 'f':
        if (!parse_literal("false")) return false;
        slot() = JsonValue::boolean(false);
        return true;
      case '"':
        ++p_;
        return parse_string(slot().emplace_string());
      case '[': {
        JsonValue array = parse_array(depth + 1);
        if (failed_) return false;
        slot() = std::move(array);
        return true;
      }
      case '{': {
        JsonValue object = parse_object(depth + 1);
        if (failed_) return false;
        slot() = std::move(object);
        return true;
      }
      default:
        if (peek() == '-' || is_digit(peek())) return parse_number_in_chunk(slot()) || parse_number(slot());
        return fail_here(JsonErrorCode::ExpectedValue);
    }
  }

  bool parse_literal(std::string_view word) {
    ++p_;  // the first letter, already matched
    for (char want : word.substr(1)) {
      if (!more()) return fail_eof(JsonErrorCode::EofWhileParsingValue);
      if (static_cast<char>(peek()) != want) return fail_here(JsonErrorCode::ExpectedIdent);
      ++p_;
    }
    return true;
  }

  // Appends a run of digits; true when at least one was there.
  bool take_digits(std::string& text) {
    bool any = false;
    while (more()) {
      const char* run = p_;
      while (p_ < end_ && is_digit(peek())) ++p_;
      if (p_ == run) break;
      text.append(run, p_);
      any = true;
      if (p_ < end_) break;
    }
    return any;
  }

  // One required digit after a sign, point or exponent marker.
  bool require_digit() {
    if (!more()) return fail_eof(JsonErrorCode::EofWhileParsingValue);
    if (!is_digit(peek())) return fail_here(JsonErrorCode::InvalidNumber);
    return true;
  }

  // A number that ends inside the current chunk and follows the grammar,
  // read without refills; false (nothing consumed) for anything else, which
  // parse_number then reads or refuses byte by byte.
  bool parse_number_in_chunk(JsonValue& out) {
    const char* q = p_;
    auto digits = [&] {
      const char* from = q;
      while (q < end_ && is_digit(static_cast<unsigned char>(*q))) ++q;
      return q > from && q < end_;
    };
    if (*q == '-') ++q;
    if (q < end_ && *q == '0') {
      if (++q == end_ || is_digit(static_cast<unsigned char>(*q))) return false;
    } else if (!digits()) {
      return false;
    }
    if (*q == '.') {
      ++q;
      if (!digits()) return false;
    }
    if (*q != 'e' && *q != 'E') {
      assign_from_chunk(out.emplace_number_text(), p_, q);
      p_ = q;
      return true;
    }
    const char* marker = q++;
    char sign = '+';
    if (q < end_ && (*q == '+' || *q == '-')) sign = *q++;
    const char* exponent = q;
    if (!digits()) return false;
    if (numbers_ == NumberText::Verbatim) {
      assign_from_chunk(out.emplace_number_text(), p_, q);
      p_ = q;
      return true;
    }
    std::string& text = out.emplace_number_text();
    text.reserve(static_cast<size_t>(marker - p_) + 2 + static_cast<size_t>(q - exponent));
    text.append(p_, marker);
    text.push_back('e');
    text.push_back(sign);
    text.append(exponent, q);
    p_ = q;
    return true;
  }

  // Byte by byte, across chunks; on failure `out` is to be dropped.
  bool parse_number(JsonValue& out) {
    std::string& text = out.emplace_number_text();
    if (peek() == '-') {
      text.push_back('-');
      ++p_;
      if (!require_digit()) return false;
    }
    if (peek() == '0') {
      text.push_back('0');
      ++p_;
      if (more() && is_digit(peek())) return fail_here(JsonErrorCode::InvalidNumber);
    } else {
      take_digits(text);
    }
    if (more() && peek() == '.') {
      text.push_back('.');
      ++p_;
      if (!require_digit()) return false;
      take_digits(text);
    }
    if (more() && (peek() == 'e' || peek() == 'E')) {
      const bool verbatim = numbers_ == NumberText::Verbatim;
      text.push_back(verbatim ? static_cast<char>(peek()) : 'e');
      ++p_;
      char sign = '+';
      bool signed_exponent = false;
      if (more() && (peek() == '+' || peek() == '-')) {
        sign = static_cast<char>(peek());
        signed_exponent = true;
        ++p_;
      }
      if (!verbatim || signed_exponent) text.push_back(sign);
      if (!require_digit()) return false;
      take_digits(text);
    }
    return true;
  }

  // Four hex digits of a \u escape.
  bool parse_hex4(uint32_t& cp) {
    cp = 0;
    for (int i = 0; i < 4; ++i) {
      if (!more()) return fail_eof(JsonErrorCode::EofWhileParsingString);
      int h = hex_value(peek());
      if (h < 0) return fail_here(JsonErrorCode::InvalidEscape);
      cp = cp * 16 + static_cast<uint32_t>(h);
      ++p_;
    }
    return true;
  }

  bool parse_unicode_escape(std::string& out) {
    uint32_t cp;
    if (!parse_hex4(cp)) return false;
    uint64_t last_digit = offset() - 1;
    if (cp >= 0xDC00 && cp <= 0xDFFF) return fail_at(JsonErrorCode::LoneLeadingSurrogate, last_digit);
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      for (char want : {'\\', 'u'}) {
        if (!more()) return fail_eof(JsonErrorCode::EofWhileParsingString);
        if (static_cast<char>(peek()) != want) return fail_here(JsonErrorCode::UnexpectedEndOfHexEscape);
        ++p_;
      }
      uint32_t low;
      if (!parse_hex4(low)) return false;
      if (low < 0xDC00 || low > 0xDFFF) return fail_at(JsonErrorCode::LoneLeadingSurrogate, offset() - 1);
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    append_utf8(out, cp);
    return true;
  }

  bool parse_escape(std::string& out) {
    ++p_;  // the backslash
    if (!more()) return fail_eof(JsonErrorCode::EofWhileParsingString);
    char c = static_cast<char>(peek());
    switch (c) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case '/': out.push_back('/'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u':
        ++p_;
        return parse_unicode_escape(out);
      default:
        return fail_here(JsonErrorCode::InvalidEscape);
    }
    ++p_;
    return true;
  }

  // One multi-byte UTF-8 sequence, checked for shortest form and range.
  bool parse_utf8_sequence(std::string& out) {
    unsigned char lead = peek();
    int extra;
    unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
      extra = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      extra = 2;
      if (lead == 0xE0) lo = 0xA0;
      if (lead == 0xED) hi = 0x9F;  // no UTF-16 surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      extra = 3;
      if (lead == 0xF0) lo = 0x90;
      if (lead == 0xF4) hi = 0x8F;
    } else {
      return fail_here(JsonErrorCode::InvalidUtf8InString);
    }
    out.push_back(static_cast<char>(lead));
    ++p_;
    for (int i = 0; i < extra; ++i) {
      if (!more()) return fail_eof(JsonErrorCode::EofWhileParsingString);
      unsigned char c = peek();
      if (c < lo || c > hi) return fail_here(JsonErrorCode::InvalidUtf8InString);
      out.push_back(static_cast<char>(c));
      ++p_;
      lo = 0x80;
      hi = 0xBF;
    }
    return true;
  }

  // The rest of a string after its opening quote, into an empty `out`. A
  // string of plain bytes closed within the chunk is copied at once.
  bool parse_string(std::string& out) {
    const char* run = p_;
    const char* stop = skip_plain(p_, end_);
    if (stop < end_ && *stop == '"') {
      assign_from_chunk(out, run, stop);
      p_ = stop + 1;
      return true;
    }
    return parse_string_body(out);
  }

  // The rest of a string after its opening quote, appended to `out`. Kept
  // out of line, so that the plain-string path inlined into its callers
  // stays small.
  [[gnu::noinline]] bool parse_string_body(std::string& out) {
    for (;;) {
      const char* run = p_;
      p_ = skip_plain(p_, end_);
      out.append(run, p_);
      if (!more()) return fail_eof(JsonErrorCode::EofWhileParsingString);
      unsigned char c = peek();
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c == '\\') {
        if (!parse_escape(out)) return false;
      } else if (c < 0x20) {
        return fail_here(JsonErrorCode::ControlCharacterInString);
      } else if (c >= 0x80) {
        if (!parse_utf8_sequence(out)) return false;
      }
    }
  }

  JsonValue parse_array(int depth) {
    if (depth > kMaxJsonDepth) {
      fail_here(JsonErrorCode::RecursionLimitExceeded);
      return {};
    }
    ++p_;
    skip_whitespace();
    if (!more()) {
      fail_eof(JsonErrorCode::EofWhileParsingList);
      return {};
    }
    if (peek() == ']') {
      ++p_;
      return JsonValue::array();
    }
    // Elements collect on a stack shared by all levels and move into an
    // exactly sized array at the end, so arrays never regrow.
    const size_t base = value_stack_.size();
    for (;;) {
      const size_t slot = value_stack_.size();
      value_stack_.emplace_back();
      if (!parse_value([&]() -> JsonValue& { return value_stack_[slot]; }, depth)) return {};
      skip_whitespace();
      if (!more()) {
        fail_eof(JsonErrorCode::EofWhileParsingList);
        return {};
      }
      unsigned char c = peek();
      if (c == ']') {
        ++p_;
        break;
      }
      if (c != ',') {
        fail_here(JsonErrorCode::ExpectedListCommaOrEnd);
        return {};
      }
      ++p_;
      skip_whitespace();
      if (!more()) {
        fail_eof(JsonErrorCode::EofWhileParsingValue);
        return {};
      }
      if (peek() == ']') {
        fail_here(JsonErrorCode::TrailingComma);
        return {};
      }
    }
    JsonArray items(std::make_move_iterator(value_stack_.begin() + static_cast<ptrdiff_t>(base)),
                    std::make_move_iterator(value_stack_.end()));
    value_stack_.resize(base);
    return JsonValue::array(std::move(items));
  }

  // A member key; the current byte must open it.
  bool parse_key(std::string& key) {
    if (peek() == '}') return fail_here(JsonErrorCode::TrailingComma);
    if (peek() != '"') return fail_here(JsonErrorCode::KeyMustBeAString);
    ++p_;
    return parse_string(key);
  }

  JsonValue parse_object(int depth) {
    if (depth > kMaxJsonDepth) {
      fail_here(JsonErrorCode::RecursionLimitExceeded);
      return {};
    }
    ++p_;
    skip_whitespace();
    if (!more()) {
      fail_eof(JsonErrorCode::EofWhileParsingObject);
      return {};
    }
    if (peek() == '}') {
      ++p_;
      return JsonValue::object();
    }
    // Members are built in place on the shared stack: the key is read
    // straight into its slot, and each member moves once, into the object.
    const size_t base = member_stack_.size();
    for (;;) {
      const size_t slot = member_stack_.size();
      if (!parse_key(member_stack_.emplace_back().first)) return {};
      skip_whitespace();
      if (!more()) {
        fail_eof(JsonErrorCode::EofWhileParsingObject);
        return {};
      }
      if (peek() != ':') {
        fail_here(JsonErrorCode::ExpectedColon);
        return {};
      }
      ++p_;
      if (!parse_value([&]() -> JsonValue& { return member_stack_[slot].second; }, depth)) return {};
      skip_whitespace();
      if (!more()) {
        fail_eof(JsonErrorCode::EofWhileParsingObject);
        return {};
      }
      unsigned char c = peek();
      if (c == '}') {
        ++p_;
        break;
      }
      if (c != ',') {
        fail_here(JsonErrorCode::ExpectedObjectCommaOrEnd);
        return {};
      }
      ++p_;
      skip_whitespace();
      if (!more()) {
        fail_eof(JsonErrorCode::EofWhileParsingValue);
        return {};
      }
    }
    JsonObject object = JsonObject::from_member_range(std::span(member_stack_).subspan(base));
    member_stack_.resize(base);
    return JsonValue::object(std::move(object));
  }

  JsonByteSource& source_;
  NumberText numbers_;
  const char* chunk_begin_ = nullptr;
  const char* p_ = nullptr;
  const char* end_ = nullptr;
  uint64_t chunk_base_ = 0;  // offset of chunk_begin_ in the whole text
  uint64_t line_ = 1;
  uint64_t line_start_ = 0;  // offset of the first byte of the current line
  bool at_end_ = false;
  bool failed_ = false;
  std::optional<std::string> io_error_;
  JsonError error_{JsonErrorCode::EofWhileParsingValue, 1, 0, {}};
  ScratchLease scratch_;
  std::vector<JsonValue>& value_stack_;
  std::vector<JsonMember>& member_stack_;
};

}  // namespace

Result<JsonValue, JsonError> json_from_source(JsonByteSource& source) {
  Reader reader(source);
  JsonValue out;
  if (!reader.parse_document(out)) return fail(reader.take_error());
  return out;
}

Result<JsonValue, JsonError> json_from_str(std::string_view text) {
  JsonTextSource source(text);
  return json_from_source(source);
}

Result<JsonValue, JsonError> json_from_str_verbatim(std::string_view text) {
  JsonTextSource source(text);
  Reader reader(source, NumberText::Verbatim);
  JsonValue out;
  if (!reader.parse_document(out)) return fail(reader.take_error());
  return out;
}

std::optional<JsonValue> json_number_from_text(std::string_view text) {
  JsonTextSource source(text);
  Reader reader(source);
  JsonValue out;
  if (!reader.parse_lone_number(out)) return std::nullopt;
  return out;
}

}  // namespace dz::json
