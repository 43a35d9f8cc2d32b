#include "json/json_value.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <iterator>
#include <variant>

#include "json/real_text.hpp"

namespace dz::json {

namespace {

// Key order: bytes compared as unsigned, a prefix first. Most keys already
// differ in their first byte, which decides without a call to memcmp.
bool key_less(const std::string& a, const std::string& b) {
  const size_t n = std::min(a.size(), b.size());
  if (n > 0 && a[0] != b[0]) return static_cast<unsigned char>(a[0]) < static_cast<unsigned char>(b[0]);
  const int c = std::memcmp(a.data(), b.data(), n);
  return c < 0 || (c == 0 && a.size() < b.size());
}

// Key equality, mostly settled by the lengths or the first bytes.
bool same_key(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return a[0] == b[0] && std::memcmp(a.data(), b.data(), a.size()) == 0;
}

bool strictly_sorted(std::span<const JsonMember> members) {
  for (size_t i = 1; i < members.size(); ++i) {
    if (!key_less(members[i - 1].first, members[i].first)) return false;
  }
  return true;
}

// Moves the members into `out` in key order, keeping the last of repeated
// keys. Orders positions rather than members, so each member moves once.
// Stable, so that among equal keys the one given last stays last; most
// objects are small, where insertion sort needs no buffer.
void move_sorted(std::span<JsonMember> members, std::vector<JsonMember>& out) {
  uint32_t small[16];
  std::vector<uint32_t> large;
  std::span<uint32_t> order;
  if (members.size() <= std::size(small)) {
    order = std::span<uint32_t>(small, members.size());
  } else {
    large.resize(members.size());
    order = large;
  }
  for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<uint32_t>(i);
  auto less = [&](uint32_t a, uint32_t b) { return key_less(members[a].first, members[b].first); };
  if (order.size() <= std::size(small)) {
    for (size_t i = 1; i < order.size(); ++i) {
      uint32_t moving = order[i];
      size_t j = i;
      for (; j > 0 && less(moving, order[j - 1]); --j) order[j] = order[j - 1];
      order[j] = moving;
    }
  } else {
    std::stable_sort(order.begin(), order.end(), less);
  }
  out.reserve(order.size());
  for (size_t i = 0; i < order.size(); ++i) {
    if (i + 1 < order.size() && same_key(members[order[i + 1]].first, members[order[i]].first)) continue;
    out.push_back(std::move(members[order[i]]));
  }
}

}  // namespace

JsonObject JsonObject::from_members(std::vector<JsonMember> members) {
  JsonObject out;
  if (strictly_sorted(members)) {
    out.members_ = std::move(members);
  } else {
    move_sorted(members, out.members_);
  }
  return out;
}

JsonObject JsonObject::from_member_range(std::span<JsonMember> members) {
  JsonObject out;
  if (strictly_sorted(members)) {
    out.members_.assign(std::make_move_iterator(members.begin()), std::make_move_iterator(members.end()));
  } else {
    move_sorted(members, out.members_);
  }
  return out;
}

std::vector<JsonMember>::const_iterator JsonObject::lower_bound(std::string_view key) const {
  return std::lower_bound(members_.begin(), members_.end(), key,
                          [](const JsonMember& m, std::string_view k) { return std::string_view(m.first) < k; });
}

const JsonValue* JsonObject::find(std::string_view key) const {
  auto it = lower_bound(key);
  if (it == members_.end() || it->first != key) return nullptr;
  return &it->second;
}

JsonValue* JsonObject::find(std::string_view key) {
  return const_cast<JsonValue*>(std::as_const(*this).find(key));
}

void JsonObject::set(std::string key, JsonValue value) {
  auto pos = static_cast<size_t>(lower_bound(key) - members_.begin());
  if (pos < members_.size() && members_[pos].first == key) {
    members_[pos].second = std::move(value);
    return;
  }
  members_.insert(members_.begin() + static_cast<ptrdiff_t>(pos), JsonMember(std::move(key), std::move(value)));
}

bool JsonObject::erase(std::string_view key) {
  auto it = lower_bound(key);
  if (it == members_.end() || it->first != key) return false;
  members_.erase(it);
  return true;
}

bool JsonObject::operator==(const JsonObject& other) const { return members_ == other.members_; }

void JsonValue::destroy() noexcept {
  switch (kind_) {
    case JsonKind::Null:
    case JsonKind::Bool: break;
    case JsonKind::Number: number_.~JsonNumber(); break;
    case JsonKind::String: string_.~basic_string(); break;
    case JsonKind::Array: array_.~JsonArray(); break;
    case JsonKind::Object: object_.~JsonObject(); break;
  }
}

void JsonValue::construct_from(const JsonValue& other) {
  switch (other.kind_) {
    case JsonKind::Null: break;
    case JsonKind::Bool: bool_ = other.bool_; break;
    case JsonKind::Number: new (&number_) JsonNumber(other.number_); break;
    case JsonKind::String: new (&string_) std::string(other.string_); break;
    case JsonKind::Array: new (&array_) JsonArray(other.array_); break;
    case JsonKind::Object: new (&object_) JsonObject(other.object_); break;
  }
  kind_ = other.kind_;
}

JsonValue::JsonValue(const JsonValue& other) { construct_from(other); }

JsonValue& JsonValue::operator=(const JsonValue& other) {
  // Copied aside first: `other` may live inside this value.
  if (this != &other) *this = JsonValue(other);
  return *this;
}

bool JsonValue::operator==(const JsonValue& other) const {
  if (kind_ != other.kind_) return false;
  switch (kind_) {
    case JsonKind::Null: return true;
    case JsonKind::Bool: return bool_ == other.bool_;
    case JsonKind::Number: return number_ == other.number_;
    case JsonKind::String: return string_ == other.string_;
    case JsonKind::Array: return array_ == other.array_;
    case JsonKind::Object: return object_ == other.object_;
  }
  return false;
}

void JsonValue::wrong_kind() { throw std::bad_variant_access(); }

JsonValue JsonValue::from_i64(int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return number_from_valid_text(std::string(buf, r.ptr));
}

JsonValue JsonValue::from_u64(uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return number_from_valid_text(std::string(buf, r.ptr));
}

std::optional<JsonValue> JsonValue::from_double(double v) {
  if (!std::isfinite(v)) return std::nullopt;
  return number_from_valid_text(format_json_real(v));
}

std::string format_json_real(double v) {
  const bool negative = std::signbit(v);
  const double mag = std::fabs(v);
  if (mag == 0.0) return negative ? "-0.0" : "0.0";
  auto [digits, exp] = shortest_real_digits(mag);
  return real_layout(negative, digits, exp);
}

namespace {

int depth_capped(const JsonValue& v, int level) {
  // `level` is the depth of v's container chain so far; stop counting past
  // the limit so that the walk itself stays shallow.
  if (!v.is_array() && !v.is_object()) return 0;
  if (level > kMaxJsonDepth) return 1;
  int deepest = 0;
  if (v.is_array()) {
    for (const JsonValue& e : v.as_array()) {
      deepest = std::max(deepest, depth_capped(e, level + 1));
      if (level + deepest > kMaxJsonDepth) break;
    }
  } else {
    for (const JsonMember& m : v.as_object()) {
      deepest = std::max(deepest, depth_capped(m.second, level + 1));
      if (level + deepest > kMaxJsonDepth) break;
    }
  }
  return deepest + 1;
}

}  // namespace

int json_depth(const JsonValue& v) { return std::min(depth_capped(v, 1), kMaxJsonDepth + 1); }

}  // namespace dz::json
