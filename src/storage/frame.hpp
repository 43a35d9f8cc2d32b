// The geometry of the database file's frames: each page is stored as an
// 8208-byte frame (16-byte IV, 8160-byte encrypted body, 32-byte tag).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace dz::storage {

inline constexpr size_t kFrameSize = 8208;
inline constexpr size_t kPageBodySize = 8160;
inline constexpr size_t kFrameIvSize = 16;
inline constexpr size_t kFrameTagOffset = kFrameIvSize + kPageBodySize;

using FrameView = std::span<const uint8_t, kFrameSize>;
using FrameMut = std::span<uint8_t, kFrameSize>;
using BodyView = std::span<const uint8_t, kPageBodySize>;
using BodyMut = std::span<uint8_t, kPageBodySize>;

}  // namespace dz::storage
