// Helpers shared by the text-search tests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sql/fts/constructors.hpp"
#include "sql/fts/tsquery.hpp"

namespace dz::sql::fts::testing {

using Bytes = std::vector<uint8_t>;

inline Bytes hex(std::string_view text) {
  Bytes out;
  std::string digits;
  for (char c : text)
    if (c != ' ' && c != '|') digits += c;
  for (size_t i = 0; i + 1 < digits.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
  return out;
}

inline std::string to_hex(const Bytes& b) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < b.size(); ++i) {
    if (i) out += ' ';
    out += d[b[i] >> 4];
    out += d[b[i] & 15];
  }
  return out;
}

template <class T>
T ok(Result<T, FtsError> r) {
  if (!r) {
    ADD_FAILURE() << "unexpected error: " << r.error().display();
    return T{};
  }
  return std::move(*r);
}

template <class T>
std::string err(const Result<T, FtsError>& r) {
  if (r) return "<no error>";
  return r.error().display();
}

inline Bytes tsv(const char* text, bool english = false) { return ok(to_tsvector_bytes(english, text, nullptr)); }
inline Bytes tsq(const char* text, bool english = false) { return ok(to_tsquery_bytes(english, text, nullptr)); }

}  // namespace dz::sql::fts::testing
