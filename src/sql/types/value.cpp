#include "sql/types/value.hpp"

#include <new>

namespace dz::sql {

namespace detail {

SharedBlock* allocate_block(ValueKind kind, uint64_t size, size_t payload_bytes) {
  void* mem = ::operator new(sizeof(SharedBlock) + payload_bytes);
  auto* block = static_cast<SharedBlock*>(mem);
  new (&block->refs) std::atomic<uint32_t>(1);
  block->kind = kind;
  block->size = size;
  return block;
}

void release_block(SharedBlock* block) noexcept {
  if (block->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  if (block->kind == ValueKind::Array) {
    auto* elems = reinterpret_cast<Value*>(block->data());
    for (uint64_t i = 0; i < block->size; ++i) elems[i].~Value();
  }
  ::operator delete(block);
}

}  // namespace detail

Value Value::of_bytes(ValueKind kind, const void* data, size_t len) {
  assert(is_byte_kind(kind));
  Value r(kind);
  // JSONB and the text-search forms are always shared; TEXT, JSON and BLOB
  // stay inline while they fit.
  bool inline_ok = (kind == ValueKind::Text || kind == ValueKind::Json || kind == ValueKind::Blob) &&
                   len <= kInlineBytes;
  if (inline_ok) {
    if (len != 0) std::memcpy(r.p_.bytes, data, len);
    r.inline_len_ = static_cast<uint8_t>(len);
    return r;
  }
  r.p_.block = detail::allocate_block(kind, len, len);
  if (len != 0) std::memcpy(r.p_.block->data(), data, len);
  r.inline_len_ = kBlockMark;
  return r;
}

Value Value::array(std::vector<Value> elements) {
  Value r(ValueKind::Array);
  r.p_.block = detail::allocate_block(ValueKind::Array, elements.size(), elements.size() * sizeof(Value));
  auto* out = reinterpret_cast<Value*>(r.p_.block->data());
  for (size_t i = 0; i < elements.size(); ++i) new (&out[i]) Value(std::move(elements[i]));
  r.inline_len_ = kBlockMark;
  return r;
}

Value Value::vector(std::span<const float> elements) {
  Value r(ValueKind::Vector);
  r.p_.block = detail::allocate_block(ValueKind::Vector, elements.size(), elements.size() * sizeof(float));
  if (!elements.empty()) std::memcpy(r.p_.block->data(), elements.data(), elements.size() * sizeof(float));
  r.inline_len_ = kBlockMark;
  return r;
}

Value shared_f32_from_vec(std::vector<float> floats) { return Value::vector(floats); }

DataType Value::data_type() const {
  if (kind_ == ValueKind::Vector) return DataType::vector(static_cast<uint16_t>(p_.block->size));
  return DataType(kind_);
}

}  // namespace dz::sql
