// Seeded order documents of about 1 KiB as compact JSON text: a customer,
// a creation time, money amounts with two decimals, and five to seven items
// with a SKU, a price, a quantity, tags and a date. The same seed gives the
// same documents, so ours and the peers read the same bytes.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace dz_bench {

namespace docs_detail {

inline const char* const kTags[] = {"red", "blue", "green", "sale", "new", "eco", "gift", "bulk", "promo", "rare"};
inline const char* const kWords[] = {"alpha",  "bravo",  "charlie", "delta", "echo",  "foxtrot", "golf",
                                     "hotel",  "india",  "juliet",  "kilo",  "lima",  "mike",    "november",
                                     "oscar",  "papa",   "quebec",  "romeo", "sierra", "tango",  "uniform",
                                     "victor", "whisky", "xray",    "yankee", "zulu"};
inline const char* const kTiers[] = {"gold", "silver", "bronze"};

inline void two_digits(std::string& out, unsigned v) {
  out += static_cast<char>('0' + v / 10);
  out += static_cast<char>('0' + v % 10);
}

// A non-negative amount in cents as dddd.cc.
inline void money(std::string& out, uint64_t cents) {
  out += std::to_string(cents / 100);
  out += '.';
  two_digits(out, static_cast<unsigned>(cents % 100));
}

inline void date(std::string& out, std::mt19937_64& rng) {
  out += "2024-";
  two_digits(out, 1 + static_cast<unsigned>(rng() % 12));
  out += '-';
  two_digits(out, 1 + static_cast<unsigned>(rng() % 28));
}

template <size_t N>
const char* pick(const char* const (&list)[N], std::mt19937_64& rng) {
  return list[rng() % N];
}

}  // namespace docs_detail

inline std::string make_document(uint64_t id, std::mt19937_64& rng) {
  using namespace docs_detail;
  std::string d;
  d.reserve(1200);
  d += "{\"id\":" + std::to_string(id);
  d += ",\"customer\":{\"name\":\"";
  d += pick(kWords, rng);
  d += ' ';
  d += pick(kWords, rng);
  d += "\",\"tier\":\"";
  d += pick(kTiers, rng);
  d += "\",\"city\":\"";
  d += pick(kWords, rng);
  d += "ville\"},\"status\":\"";
  d += (rng() % 4 == 0) ? "open" : "shipped";
  d += "\",\"created\":\"";
  date(d, rng);
  d += 'T';
  two_digits(d, static_cast<unsigned>(rng() % 24));
  d += ':';
  two_digits(d, static_cast<unsigned>(rng() % 60));
  d += ':';
  two_digits(d, static_cast<unsigned>(rng() % 60));
  d += "\",\"items\":[";
  const int items = 5 + static_cast<int>(rng() % 3);
  uint64_t subtotal = 0;
  for (int i = 0; i < items; ++i) {
    if (i) d += ',';
    const uint64_t price = 100 + rng() % 19900, qty = 1 + rng() % 5;
    subtotal += price * qty;
    d += "{\"sku\":\"";
    d += static_cast<char>('A' + rng() % 4);
    d += static_cast<char>('A' + rng() % 26);
    d += std::to_string(1000 + rng() % 9000);
    d += static_cast<char>('W' + rng() % 4);
    d += "\",\"name\":\"";
    d += pick(kWords, rng);
    d += ' ';
    d += pick(kWords, rng);
    d += "\",\"price\":";
    money(d, price);
    d += ",\"qty\":" + std::to_string(qty);
    d += ",\"tags\":[";
    const int tags = 1 + static_cast<int>(rng() % 3);
    for (int t = 0; t < tags; ++t) {
      if (t) d += ',';
      d += '"';
      d += pick(kTags, rng);
      d += '"';
    }
    d += "],\"date\":\"";
    date(d, rng);
    d += "\",\"in_stock\":";
    d += (rng() % 5) ? "true" : "false";
    d += '}';
  }
  d += "],\"subtotal\":";
  money(d, subtotal);
  d += ",\"shipping\":";
  money(d, 299 + rng() % 1000);
  d += ",\"discount\":";
  money(d, rng() % 2000);
  d += ",\"note\":\"";
  const int words = 4 + static_cast<int>(rng() % 10);
  for (int w = 0; w < words; ++w) {
    if (w) d += ' ';
    d += pick(kWords, rng);
  }
  d += "\"}";
  return d;
}

inline std::vector<std::string> make_documents(size_t count, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<std::string> docs;
  docs.reserve(count);
  for (size_t i = 0; i < count; ++i) docs.push_back(make_document(i + 1, rng));
  return docs;
}

}  // namespace dz_bench
