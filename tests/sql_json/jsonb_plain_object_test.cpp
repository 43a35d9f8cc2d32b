// The scalar members of a plain JSONB object, read without decoding, against
// the decoder: seeded byte-level documents (keys in and out of order,
// repeated, not UTF-8; values of every type, containers, non-finite reals;
// truncated headers, trailing bytes) are taken exactly when the decoder
// takes them to an object of scalars stored in ascending key order, and
// then give the decoder's members.
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "base/le.hpp"
#include "json/json_writer.hpp"
#include "sql/json/jsonb.hpp"

namespace dz::sql {
namespace {

void put_header(std::vector<uint8_t>& out, uint8_t type, uint64_t length, bool long_form) {
  if (!long_form) {
    jsonb_write_header(type, length, out);
    return;
  }
  out.push_back(static_cast<uint8_t>(type << 4 | 13));  // two length bytes, even when one would do
  out.push_back(static_cast<uint8_t>(length));
  out.push_back(static_cast<uint8_t>(length >> 8));
}

void put_string(std::vector<uint8_t>& out, std::string_view s, bool long_form) {
  put_header(out, kJsonbString, s.size(), long_form);
  out.insert(out.end(), s.begin(), s.end());
}

void put_number(std::vector<uint8_t>& out, uint8_t type, uint64_t bits) {
  out.push_back(static_cast<uint8_t>(type << 4 | 8));
  uint8_t b[8];
  store_u64(b, bits);
  out.insert(out.end(), b, b + 8);
}

// The decoded member's text, as the reader's scalar must give it.
std::string scalar_text(const JsonbScalar& s) {
  std::vector<uint8_t> one;
  switch (s.type) {
    case kJsonbString: put_string(one, as_chars(s.payload), false); break;
    case kJsonbInteger:
    case kJsonbReal: put_number(one, s.type, load_u64(s.payload.data())); break;
    default: one.push_back(static_cast<uint8_t>(s.type << 4)); break;
  }
  auto decoded = jsonb_decode(one);
  return decoded ? json::render_json(*decoded).value() : "<" + decoded.error().display() + ">";
}

TEST(JsonbPlainObject, AgreesWithTheDecoder) {
  std::mt19937_64 rng(20261217);
  auto pick = [&](uint64_t n) { return rng() % n; };
  const std::string_view names[] = {"", "a", "ab", "b", "ba", "goal", "goal_ref", "z", "\xc3\xa9", "\xff", "\xc3"};
  const std::string_view listed[] = {"a", "b", "goal_ref", "z"};
  size_t taken = 0;
  for (int iter = 0; iter < 20000; ++iter) {
    std::vector<uint8_t> body;
    std::vector<std::string_view> keys;
    bool containers = false;
    const size_t members = pick(6);
    for (size_t m = 0; m < members; ++m) {
      const std::string_view key = pick(3) == 0 ? names[pick(std::size(names))] : listed[pick(std::size(listed))];
      if (pick(40) == 0) {
        put_number(body, kJsonbInteger, 1);  // a key that is no string
      } else {
        put_string(body, key, pick(8) == 0);
      }
      keys.push_back(key);
      switch (pick(9)) {
        case 0: body.push_back(static_cast<uint8_t>(pick(3) << 4)); break;
        case 1: put_number(body, kJsonbInteger, rng() >> pick(64)); break;
        case 2: {
          const double reals[] = {1.5, -0.0, 3.0, 1e300, std::numeric_limits<double>::infinity(),
                                  std::numeric_limits<double>::quiet_NaN()};
          put_number(body, kJsonbReal, std::bit_cast<uint64_t>(reals[pick(std::size(reals))]));
          break;
        }
        case 3:
        case 4: put_string(body, names[pick(std::size(names))], pick(8) == 0); break;
        case 5:
          containers = true;
          put_header(body, pick(2) ? kJsonbArray : kJsonbObject, 0, false);
          break;
        default: put_string(body, std::string(pick(40), 'x'), false); break;
      }
    }
    std::vector<uint8_t> doc;
    const uint8_t top = pick(20) == 0 ? kJsonbArray : kJsonbObject;
    put_header(doc, top, body.size(), pick(8) == 0);
    doc.insert(doc.end(), body.begin(), body.end());
    if (pick(20) == 0) doc.push_back(0);                          // trailing bytes
    if (pick(20) == 0 && !doc.empty()) doc.resize(pick(doc.size()));  // truncated
    SCOPED_TRACE(iter);

    std::array<JsonbScalar, std::size(listed)> found;
    std::array<const JsonbScalar*, std::size(listed)> out;
    const bool plain = jsonb_plain_object_scalars(doc, listed, found, out);
    auto decoded = jsonb_decode(doc);
    bool ascending = true;
    for (size_t i = 1; i < keys.size(); ++i) ascending = ascending && keys[i - 1] < keys[i];
    bool scalars = decoded && decoded->is_object();
    if (scalars) {
      for (const auto& [name, value] : decoded->as_object()) {
        scalars = scalars && !value.is_array() && !value.is_object();
      }
    }
    const bool expected = decoded && scalars && !containers && ascending;
    ASSERT_EQ(plain, expected);
    if (!plain) continue;
    ++taken;
    for (size_t k = 0; k < std::size(listed); ++k) {
      const json::JsonValue* want = decoded->as_object().find(listed[k]);
      ASSERT_EQ(out[k] != nullptr, want != nullptr) << listed[k];
      if (want) EXPECT_EQ(scalar_text(*out[k]), json::render_json(*want).value()) << listed[k];
    }
  }
  // Enough documents are plain for the comparison of members to count.
  EXPECT_GT(taken, 2000u);
}

}  // namespace
}  // namespace dz::sql
