// A parsed JSON document: null, boolean, number, string, array or object.
//
// Numbers keep their decimal text, so a value read from text and written back
// keeps every digit (1.50 stays 1.50, 18446744073709551616 stays exact).
// Objects keep their members sorted by the bytes of their keys, one member per
// key, so two equal documents have equal members in equal order whatever the
// order of the text they were read from.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace dz::json {

enum class JsonKind : uint8_t { Null, Bool, Number, String, Array, Object };

// Nesting deeper than this many arrays and objects is refused by the reader,
// the writers and every builder: deeper documents would exhaust the stack of
// the recursive walks.
inline constexpr int kMaxJsonDepth = 127;

class JsonValue;
using JsonArray = std::vector<JsonValue>;
using JsonMember = std::pair<std::string, JsonValue>;

// Members sorted by ascending key bytes (a key that is a prefix of another
// sorts first), keys unique.
class JsonObject {
 public:
  JsonObject() = default;

  // Sorts the members by key; of repeated keys the last one given wins.
  static JsonObject from_members(std::vector<JsonMember> members);
  // The same, moving the members out of a range the caller keeps (each
  // member moves once, straight into place).
  static JsonObject from_member_range(std::span<JsonMember> members);

  const JsonValue* find(std::string_view key) const;
  JsonValue* find(std::string_view key);
  // Inserts the member, or replaces the value of an existing key.
  void set(std::string key, JsonValue value);
  // Removes the member with this key; false when there was none.
  bool erase(std::string_view key);

  size_t size() const { return members_.size(); }
  bool empty() const { return members_.empty(); }
  const std::vector<JsonMember>& members() const { return members_; }
  std::vector<JsonMember>::const_iterator begin() const { return members_.begin(); }
  std::vector<JsonMember>::const_iterator end() const { return members_.end(); }
  // Values may be changed in place; keys may not (the order depends on them).
  JsonValue& value_at(size_t i);
  // Moves the members out, in key order, leaving the object empty.
  std::vector<JsonMember> take_members() { return std::exchange(members_, {}); }

  bool operator==(const JsonObject& other) const;

 private:
  std::vector<JsonMember>::const_iterator lower_bound(std::string_view key) const;
  std::vector<JsonMember> members_;
};

// A number's decimal text, kept apart from strings.
struct JsonNumber {
  std::string text;
  bool operator==(const JsonNumber&) const = default;
};

class JsonValue {
 public:
  JsonValue() = default;  // null

  static JsonValue null() { return JsonValue(); }
  static JsonValue boolean(bool b) { return JsonValue(std::in_place_index<1>, b); }
  static JsonValue string(std::string s) { return JsonValue(std::in_place_index<3>, std::move(s)); }
  static JsonValue array(JsonArray items = {}) {
    return JsonValue(std::in_place_index<4>, std::move(items));
  }
  static JsonValue object(JsonObject members = {}) {
    return JsonValue(std::in_place_index<5>, std::move(members));
  }
  // A number with the given text, which the caller guarantees to follow the
  // JSON number grammar (use json_number_from_text for untrusted text).
  static JsonValue number_from_valid_text(std::string text) {
    return JsonValue(std::in_place_index<2>, JsonNumber{std::move(text)});
  }
  // Make this value an empty string, or a number with empty text, and give
  // that text to be filled in place: readers build values where they are to
  // stay rather than moving them there. The number text must end up
  // following the JSON number grammar, as for number_from_valid_text.
  std::string& emplace_string() { return repr_.emplace<3>(); }
  std::string& emplace_number_text() { return repr_.emplace<2>().text; }

  static JsonValue from_i64(int64_t v);
  static JsonValue from_u64(uint64_t v);
  // The shortest text that reads back as the same double (see
  // format_json_real); nothing for NaN and infinities, which JSON cannot hold.
  static std::optional<JsonValue> from_double(double v);

  JsonKind kind() const { return static_cast<JsonKind>(repr_.index()); }
  bool is_null() const { return repr_.index() == 0; }
  bool is_bool() const { return repr_.index() == 1; }
  bool is_number() const { return repr_.index() == 2; }
  bool is_string() const { return repr_.index() == 3; }
  bool is_array() const { return repr_.index() == 4; }
  bool is_object() const { return repr_.index() == 5; }

  // Accessors of one kind; calling one on a value of another kind is a bug.
  bool as_bool() const { return std::get<1>(repr_); }
  const std::string& number_text() const { return std::get<2>(repr_).text; }
  const std::string& as_string() const { return std::get<3>(repr_); }
  std::string& as_string() { return std::get<3>(repr_); }
  const JsonArray& as_array() const { return std::get<4>(repr_); }
  JsonArray& as_array() { return std::get<4>(repr_); }
  const JsonObject& as_object() const { return std::get<5>(repr_); }
  JsonObject& as_object() { return std::get<5>(repr_); }

  // Structural equality; numbers compare by their text (1.0 and 1 differ).
  bool operator==(const JsonValue& other) const { return repr_ == other.repr_; }

 private:
  using Repr = std::variant<std::monostate, bool, JsonNumber, std::string, JsonArray, JsonObject>;
  template <size_t I, class... Args>
  explicit JsonValue(std::in_place_index_t<I> at, Args&&... args) : repr_(at, std::forward<Args>(args)...) {}
  Repr repr_;
};

inline JsonValue& JsonObject::value_at(size_t i) { return members_[i].second; }

// The text of a finite double: the shortest digit string that reads back to
// the same double, as plain decimals with ".0" for whole values when the
// exponent is between -5 and 15, otherwise in exponent form ("1e+16",
// "1.5e-7"); zero is "0.0" and negative zero "-0.0".
std::string format_json_real(double v);

// Nesting depth of a value: 0 for a scalar, 1 for a flat array or object.
// Walks at most kMaxJsonDepth + 1 levels: anything deeper reports
// kMaxJsonDepth + 1 without descending further.
int json_depth(const JsonValue& v);

}  // namespace dz::json
