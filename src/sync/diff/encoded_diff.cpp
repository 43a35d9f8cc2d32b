#include "sync/diff/encoded_diff.hpp"

#include <algorithm>

#include "base/large_pages.hpp"
#include "base/le.hpp"

namespace dz::sync {

namespace {

// The first room of a piece opened after one taken over.
constexpr size_t kOpenedPieceRoom = 16 * 1024;

}  // namespace

EncodedDiff::EncodedDiff() : pieces_(1, Bytes(kPatchHeaderSize, 0)), size_(kPatchHeaderSize) {}

Bytes& EncodedDiff::open_piece() {
  if (!last_open_) {
    pieces_.emplace_back().reserve(kOpenedPieceRoom);
    last_open_ = true;
  }
  return pieces_.back();
}

void EncodedDiff::reserve_more(size_t bytes) {
  Bytes& piece = open_piece();
  const size_t needed = piece.size() + bytes;
  if (needed > piece.capacity()) piece.reserve(std::max(needed, 2 * piece.capacity()));
}

void EncodedDiff::reserve_entries(size_t bytes) {
  Bytes& piece = open_piece();
  piece.reserve(piece.size() + bytes);
  advise_large_pages(piece.data(), piece.capacity());
}

void EncodedDiff::add(std::span<const uint8_t> key, EntryKind kind, std::span<const uint8_t> value) {
  uint8_t header[kPlainEntryHeaderSize];
  store_u16(header, static_cast<uint16_t>(key.size()));
  store_u32(header + 2, static_cast<uint32_t>(value.size()));
  header[6] = static_cast<uint8_t>(kind);
  // Appended piece by piece: growing the buffer first would fill the room
  // with zeros only to overwrite them.
  Bytes& piece = open_piece();
  piece.insert(piece.end(), header, header + kPlainEntryHeaderSize);
  piece.insert(piece.end(), key.begin(), key.end());
  piece.insert(piece.end(), value.begin(), value.end());
  size_ += kPlainEntryHeaderSize + key.size() + value.size();
  ++count_;
}

void EncodedDiff::add_encoded(Bytes&& entries, uint64_t count) {
  if (entries.empty()) return;
  size_ += entries.size();
  count_ += count;
  pieces_.push_back(std::move(entries));
  last_open_ = false;
}

void EncodedDiff::add_all(EncodedDiff&& other) {
  Bytes& first = other.pieces_[0];
  if (first.size() > kPatchHeaderSize) {
    Bytes& piece = open_piece();
    piece.insert(piece.end(), first.begin() + kPatchHeaderSize, first.end());
  }
  for (size_t i = 1; i < other.pieces_.size(); ++i) pieces_.push_back(std::move(other.pieces_[i]));
  if (other.pieces_.size() > 1) last_open_ = other.last_open_;
  size_ += other.size_ - kPatchHeaderSize;
  count_ += other.count_;
}

void EncodedDiff::write_header(uint64_t source_node_id) {
  uint8_t* h = pieces_[0].data();
  store_u32(h, kPatchMagic);
  h[4] = kPatchVersion;
  h[5] = 0;
  store_be64(h + 6, source_node_id);
  store_u32(h + 14, static_cast<uint32_t>(count_));
}

Bytes EncodedDiff::into_patch(uint64_t source_node_id) && {
  return std::move(*this).into_pieces(source_node_id).join();
}

PatchPieces EncodedDiff::into_pieces(uint64_t source_node_id) && {
  write_header(source_node_id);
  return PatchPieces{std::move(pieces_), size_};
}

}  // namespace dz::sync
