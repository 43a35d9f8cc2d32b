#include "txn/types.hpp"

namespace dz::txn {

Result<void, StorageError> charge_budget(ReadBudget* budget, uint64_t length) {
  if (budget == nullptr) return {};
  uint64_t remaining = budget->remaining.load(std::memory_order_relaxed);
  for (;;) {
    if (budget->per_value_limit < length || remaining < length) {
      return fail(StorageError::read_budget_exceeded(length, budget->per_value_limit, remaining));
    }
    if (budget->remaining.compare_exchange_weak(remaining, remaining - length,
                                                std::memory_order_relaxed)) {
      return {};
    }
  }
}

std::string display_name(std::string_view name) {
  std::string out;
  size_t i = 0;
  const auto* s = reinterpret_cast<const unsigned char*>(name.data());
  while (i < name.size()) {
    unsigned char c = s[i];
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    bool ok = len > 0 && i + len <= name.size();
    for (size_t k = 1; ok && k < len; ++k) ok = (s[i + k] & 0xC0) == 0x80;
    if (ok && len == 2) ok = c >= 0xC2;
    if (ok && len == 3) {
      uint32_t cp = ((c & 0x0F) << 12) | ((s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F);
      ok = cp >= 0x800 && (cp < 0xD800 || cp > 0xDFFF);
    }
    if (ok && len == 4) {
      uint32_t cp = ((c & 0x07) << 18) | ((s[i + 1] & 0x3F) << 12) | ((s[i + 2] & 0x3F) << 6) |
                    (s[i + 3] & 0x3F);
      ok = cp >= 0x10000 && cp <= 0x10FFFF;
    }
    if (ok) {
      out.append(name.substr(i, len));
      i += len;
    } else {
      out.append("\xEF\xBF\xBD");
      ++i;
    }
  }
  return out;
}

}  // namespace dz::txn
