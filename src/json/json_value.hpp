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
#include <new>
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
  JsonValue() noexcept {}  // null
  JsonValue(const JsonValue& other);
  JsonValue(JsonValue&& other) noexcept;
  JsonValue& operator=(const JsonValue& other);
  JsonValue& operator=(JsonValue&& other) noexcept;
  ~JsonValue() {
    if (owns_storage()) destroy();
  }

  static JsonValue null() { return JsonValue(); }
  static JsonValue boolean(bool b) {
    JsonValue v;
    v.kind_ = JsonKind::Bool;
    v.bool_ = b;
    return v;
  }
  static JsonValue string(std::string s) {
    JsonValue v;
    v.emplace_string() = std::move(s);
    return v;
  }
  static JsonValue array(JsonArray items = {}) {
    JsonValue v;
    new (&v.array_) JsonArray(std::move(items));
    v.kind_ = JsonKind::Array;
    return v;
  }
  static JsonValue object(JsonObject members = {}) {
    JsonValue v;
    new (&v.object_) JsonObject(std::move(members));
    v.kind_ = JsonKind::Object;
    return v;
  }
  // A number with the given text, which the caller guarantees to follow the
  // JSON number grammar (use json_number_from_text for untrusted text).
  static JsonValue number_from_valid_text(std::string text) {
    JsonValue v;
    v.emplace_number_text() = std::move(text);
    return v;
  }
  // Make this value an empty string, or a number with empty text, and give
  // that text to be filled in place: readers build values where they are to
  // stay rather than moving them there. The number text must end up
  // following the JSON number grammar, as for number_from_valid_text.
  std::string& emplace_string() {
    reset();
    new (&string_) std::string();
    kind_ = JsonKind::String;
    return string_;
  }
  std::string& emplace_number_text() {
    reset();
    new (&number_) JsonNumber();
    kind_ = JsonKind::Number;
    return number_.text;
  }

  static JsonValue from_i64(int64_t v);
  static JsonValue from_u64(uint64_t v);
  // The shortest text that reads back as the same double (see
  // format_json_real); nothing for NaN and infinities, which JSON cannot hold.
  static std::optional<JsonValue> from_double(double v);

  JsonKind kind() const { return kind_; }
  bool is_null() const { return kind_ == JsonKind::Null; }
  bool is_bool() const { return kind_ == JsonKind::Bool; }
  bool is_number() const { return kind_ == JsonKind::Number; }
  bool is_string() const { return kind_ == JsonKind::String; }
  bool is_array() const { return kind_ == JsonKind::Array; }
  bool is_object() const { return kind_ == JsonKind::Object; }

  // Accessors of one kind; calling one on a value of another kind is a bug,
  // reported by throwing std::bad_variant_access.
  bool as_bool() const { return expect(JsonKind::Bool).bool_; }
  const std::string& number_text() const { return expect(JsonKind::Number).number_.text; }
  const std::string& as_string() const { return expect(JsonKind::String).string_; }
  std::string& as_string() { return expect(JsonKind::String).string_; }
  const JsonArray& as_array() const { return expect(JsonKind::Array).array_; }
  JsonArray& as_array() { return expect(JsonKind::Array).array_; }
  const JsonObject& as_object() const { return expect(JsonKind::Object).object_; }
  JsonObject& as_object() { return expect(JsonKind::Object).object_; }

  // Structural equality; numbers compare by their text (1.0 and 1 differ).
  bool operator==(const JsonValue& other) const;

 private:
  // A tagged union rather than std::variant: moves and destruction, the
  // bulk of building and dropping documents, switch inline on the tag
  // instead of dispatching through tables.
  bool owns_storage() const { return kind_ >= JsonKind::Number; }
  void destroy() noexcept;
  void reset() noexcept {
    if (owns_storage()) destroy();
    kind_ = JsonKind::Null;
  }
  // Constructs from `other`'s alternative; this holds nothing.
  void construct_from(JsonValue&& other) noexcept;
  void construct_from(const JsonValue& other);
  const JsonValue& expect(JsonKind k) const {
    if (kind_ != k) [[unlikely]] wrong_kind();
    return *this;
  }
  JsonValue& expect(JsonKind k) {
    if (kind_ != k) [[unlikely]] wrong_kind();
    return *this;
  }
  [[noreturn]] static void wrong_kind();

  union {
    bool bool_;
    JsonNumber number_;
    std::string string_;
    JsonArray array_;
    JsonObject object_;
  };
  JsonKind kind_ = JsonKind::Null;
};

inline void JsonValue::construct_from(JsonValue&& other) noexcept {
  switch (other.kind_) {
    case JsonKind::Null: break;
    case JsonKind::Bool: bool_ = other.bool_; break;
    case JsonKind::Number: new (&number_) JsonNumber(std::move(other.number_)); break;
    case JsonKind::String: new (&string_) std::string(std::move(other.string_)); break;
    case JsonKind::Array: new (&array_) JsonArray(std::move(other.array_)); break;
    case JsonKind::Object: new (&object_) JsonObject(std::move(other.object_)); break;
  }
  kind_ = other.kind_;
}

inline JsonValue::JsonValue(JsonValue&& other) noexcept { construct_from(std::move(other)); }

inline JsonValue& JsonValue::operator=(JsonValue&& other) noexcept {
  if (this == &other) return *this;
  if (kind_ == other.kind_) {
    switch (kind_) {
      case JsonKind::Null: break;
      case JsonKind::Bool: bool_ = other.bool_; break;
      case JsonKind::Number: number_ = std::move(other.number_); break;
      case JsonKind::String: string_ = std::move(other.string_); break;
      case JsonKind::Array: array_ = std::move(other.array_); break;
      case JsonKind::Object: object_ = std::move(other.object_); break;
    }
    return *this;
  }
  if (owns_storage()) {
    // Moved aside first: `other` may live inside this value.
    JsonValue aside(std::move(other));
    reset();
    construct_from(std::move(aside));
  } else {
    construct_from(std::move(other));
  }
  return *this;
}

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
