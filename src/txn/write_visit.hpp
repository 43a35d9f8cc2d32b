// The visiting operations of the write transaction, bound to a caller's
// visitor and error type. The walks themselves are type-erased (one
// function pointer and a context); these wrappers keep the visitor's own
// error and hand it back unchanged, and turn storage errors into the
// caller's error type.
#pragma once

#include <optional>
#include <utility>

#include "txn/write_txn.hpp"

namespace dz::txn {

namespace visit_detail {

template <class E>
E from_storage(StorageError error) {
  if constexpr (std::is_same_v<E, StorageError>) {
    return error;
  } else {
    return E(std::move(error));
  }
}

template <class E, class F>
struct ScanBinding {
  F* visitor;
  std::optional<E> error;

  static ScanStep call(void* self, ByteView key, ByteView value) {
    auto* b = static_cast<ScanBinding*>(self);
    auto r = (*b->visitor)(key, value);
    if (!r) {
      b->error.emplace(std::move(r).error());
      return ScanStep::Failed;
    }
    if constexpr (std::is_same_v<std::decay_t<decltype(*r)>, bool>) {
      return *r ? ScanStep::Continue : ScanStep::Stop;
    } else {
      return ScanStep::Continue;
    }
  }
};

template <class E, class F>
struct ModifyBinding {
  F* visitor;
  std::optional<E> error;

  static std::optional<ModifyDecision> call(void* self, ByteView key, std::span<uint8_t> value) {
    auto* b = static_cast<ModifyBinding*>(self);
    auto r = (*b->visitor)(key, value);
    if (!r) {
      b->error.emplace(std::move(r).error());
      return std::nullopt;
    }
    return *r;
  }
};

}  // namespace visit_detail

template <class E, class F>
Result<void, E> WriteTxn::table_for_each(std::string_view table, F&& visitor) {
  visit_detail::ScanBinding<E, std::remove_reference_t<F>> b{&visitor, std::nullopt};
  auto r = for_each_erased(table, {&b, &decltype(b)::call});
  if (b.error) return fail(std::move(*b.error));
  if (!r) return fail(visit_detail::from_storage<E>(std::move(r).error()));
  return {};
}

template <class E, class F>
Result<void, E> WriteTxn::table_scan_from(std::string_view table, ByteView start, F&& visitor) {
  visit_detail::ScanBinding<E, std::remove_reference_t<F>> b{&visitor, std::nullopt};
  auto r = scan_from_erased(table, start, {&b, &decltype(b)::call});
  if (b.error) return fail(std::move(*b.error));
  if (!r) return fail(visit_detail::from_storage<E>(std::move(r).error()));
  return {};
}

template <class E, class F>
Result<uint64_t, E> WriteTxn::table_modify_range(std::string_view table, ByteView start,
                                                 F&& visitor) {
  visit_detail::ModifyBinding<E, std::remove_reference_t<F>> b{&visitor, std::nullopt};
  auto r = modify_range_erased(table, start, {&b, &decltype(b)::call});
  if (b.error) return fail(std::move(*b.error));
  if (!r) return fail(visit_detail::from_storage<E>(std::move(r).error()));
  return *r;
}

template <class E, class F>
Result<uint64_t, E> WriteTxn::table_modify_range_compiled(std::string_view table, ByteView start,
                                                          KvPairVec& pending, F&& visitor) {
  pending.clear();
  uint64_t changed = DZ_TRY((table_modify_range<E>(table, start, std::forward<F>(visitor))));
  auto stored = table_put_batch(table, pending.pairs);
  if (!stored) return fail(visit_detail::from_storage<E>(std::move(stored).error()));
  return changed + *stored;
}

}  // namespace dz::txn
