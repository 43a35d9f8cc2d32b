// Errors are values: every fallible operation returns Result<T, E>, where E is
// the calling layer's own error enumeration (or a small struct around one).
#pragma once

#include <expected>
#include <utility>

namespace dz {

template <class T, class E>
using Result = std::expected<T, E>;

// `return fail(SomeError::X);` reads better than spelling std::unexpected.
template <class E>
constexpr std::unexpected<std::decay_t<E>> fail(E&& error) {
  return std::unexpected<std::decay_t<E>>(std::forward<E>(error));
}

}  // namespace dz

// Propagates the error of a Result-valued expression, else yields its value.
// Statement expressions are a GNU extension that g++ and clang both accept.
#define DZ_TRY(expr)                                      \
  ({                                                      \
    auto dz_try_result_ = (expr);                         \
    if (!dz_try_result_) return ::dz::fail(std::move(dz_try_result_).error()); \
    std::move(dz_try_result_).value();                    \
  })

// For Result<void, E> expressions.
#define DZ_CHECK(expr)                                    \
  do {                                                    \
    auto dz_check_result_ = (expr);                       \
    if (!dz_check_result_) return ::dz::fail(std::move(dz_check_result_).error()); \
  } while (0)
