#include "txn/snapshot_value_reader.hpp"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "base/le.hpp"
#include "storage/page/branch_node.hpp"
#include "storage/page/leaf_node.hpp"
#include "storage/page/overflow.hpp"
#include "txn/frame_read_ahead.hpp"
#include "txn/manager.hpp"
#include "txn/overflow_digest.hpp"
#include "txn/read_txn.hpp"

namespace dz::txn {

namespace page = storage::page;
using storage::PageType;

namespace {

// The windows of consecutive pages asked for ahead grow from the first size
// up to the last.
constexpr uint64_t kFirstWindow = 8;
constexpr uint64_t kMaxWindow = 64;

StorageError corrupted() { return StorageError(StorageErrorKind::DatabaseCorrupted); }
StorageError interrupted() { return StorageError(StorageErrorKind::Interrupted); }
StorageError chain_error(std::string text) { return StorageError::corrupt_overflow_chain(std::move(text)); }

}  // namespace

Result<void, StorageError> read_chain_into(ReadTxn& txn, FrameReadAhead* ahead, ChainWindow& w, PageId first,
                                           uint32_t length, std::span<uint8_t> out) {
  const CancelFlag& token = txn.cancel_token();
  const storage::CommitRecord& record = txn.record();
  if (token.is_cancelled()) return fail(interrupted());
  if (length > kMaxOverflowValueLength) {
    return fail(chain_error("declared length " + std::to_string(length) + " exceeds maximum " +
                            std::to_string(kMaxOverflowValueLength)));
  }
  DZ_CHECK(charge_budget(txn.budget(), length));
  if (record.merkle_scheme == storage::MerkleScheme::Unknown) return fail(corrupted());
  if (first == 0) return fail(chain_error("overflow reference has an invalid first page or length"));
  OverflowPayloadDigest digest(length);
  const uint64_t cap = storage::overflow::kPayloadCapacity;
  const uint64_t expected_pages = length == 0 ? 1 : (length + cap - 1) / cap;
  PageIdSet seen;
  uint64_t pages = 0;
  size_t filled = 0;
  // A chain that begins right where the previous chain's guess ended was
  // written in the same go: its window keeps its size.
  const bool continues = w.window != 0 && first == w.guessed_to;
  // A long chain written in one go lies on consecutive pages. While the
  // links bear that out, the pages ahead are read and checked on the pool in
  // windows that grow; the walk still follows the links and gets each page
  // as read_frame gives it. A wrong guess only costs the pages read for it.
  for (PageId p = first; p != 0;) {
    if (token.is_cancelled()) return fail(interrupted());
    if (!seen.insert(p).second) {
      return fail(chain_error("overflow chain beginning at " + std::to_string(first) + " contains a cycle"));
    }
    if (p >= record.high_water_mark) return fail(StorageError::page_out_of_bounds(p));
    if (ahead) {
      if (p < w.guess_from || p >= w.guessed_to) {  // the first page, or the links left the guess
        if (!(continues && p == first)) w.window = kFirstWindow;
        w.guess_from = w.guessed_to = p;
      }
      // Once no more than half a window is guessed ahead of the walk, the
      // next window is asked for, up to the chain's declared end.
      const uint64_t left = expected_pages > pages ? expected_pages - pages : 0;  // this page on
      const uint64_t ahead_of_walk = w.guessed_to - p;
      if (ahead_of_walk * 2 <= w.window && left > ahead_of_walk) {
        const uint64_t count =
            std::min({w.window, left - ahead_of_walk, uint64_t(record.high_water_mark - w.guessed_to)});
        std::vector<PageId> ids(count);
        for (uint64_t i = 0; i < count; ++i) ids[i] = w.guessed_to + PageId(i);
        if (count >= 2 && ahead->prefetch(ids)) {
          w.guessed_to += PageId(count);
          w.window = std::min(w.window * 2, kMaxWindow);
        }
      }
    }
    std::shared_ptr<Page> pg = DZ_TRY(ahead ? ahead->read(p) : txn.manager().read_frame(p));
    storage::BodyView b = pg->bytes();
    if (page::stored_page_id(b) != p || page::owner_stamp(b) > record.txn_id) return fail(corrupted());
    uint16_t type = page::page_type(b);
    if (type != static_cast<uint16_t>(PageType::Overflow)) return fail(StorageError::invalid_page_type(type, p));
    uint32_t n = load_u32(&b[64]);
    if (n > cap) {
      return fail(chain_error("overflow page " + std::to_string(p) + " declares " + std::to_string(n) + " bytes"));
    }
    if (++pages > expected_pages) {
      return fail(chain_error("overflow chain beginning at " + std::to_string(first) + " has too many pages"));
    }
    if (p == first) digest.head(b);
    digest.feed(b.data() + 68, n);
    if (filled + n > length) {
      return fail(chain_error("overflow chain beginning at " + std::to_string(first) + " stores " +
                              std::to_string(filled + n) + " bytes, expected " + std::to_string(length)));
    }
    std::memcpy(out.data() + filled, b.data() + 68, n);
    filled += n;
    p = page::link(b);
  }
  if (filled != length) {
    return fail(chain_error("overflow chain beginning at " + std::to_string(first) + " stores " +
                            std::to_string(filled) + " bytes, expected " + std::to_string(length)));
  }
  DZ_TRY(digest.check(first, record.merkle_scheme));
  return {};
}

SnapshotValueReader::SnapshotValueReader(ReadTxn& txn) : txn_(txn) {}
SnapshotValueReader::~SnapshotValueReader() = default;

Result<std::optional<LeafValue>, StorageError> SnapshotValueReader::locate(std::string_view name, ByteView key) {
  if (txn_.cancel_token().is_cancelled()) return fail(interrupted());
  const TableDescriptor d = DZ_TRY(txn_.resolve_table(name));
  PageIdSet visited;
  for (PageId id = d.root_page;;) {
    if (!visited.insert(id).second) return fail(corrupted());
    const Page* pg = DZ_TRY(txn_.load_page(id));
    storage::BodyView b = pg->bytes();
    const uint16_t type = page::page_type(b);
    if (type == static_cast<uint16_t>(PageType::Branch)) {
      id = storage::branch_node::child_at(b, storage::branch_node::search(b, key));
      continue;
    }
    if (type != static_cast<uint16_t>(PageType::Leaf)) return fail(StorageError::invalid_page_type(type, id));
    const storage::LeafSearch s = storage::leaf_node::search(b, key);
    if (!s.found) return std::optional<LeafValue>();
    const storage::LeafCell cell = storage::leaf_node::read_cell(b, s.index);
    if (cell.kind == storage::ValueKind::Tombstone) return std::optional<LeafValue>();
    LeafValue v;
    if (cell.kind == storage::ValueKind::Inline) {
      v.inline_bytes.assign(cell.value.begin(), cell.value.end());
      return std::optional<LeafValue>(std::move(v));
    }
    if (cell.value.size() < 8) return fail(corrupted());
    v.overflow = true;
    v.first = load_u32(cell.value.data());
    v.length = load_u32(cell.value.data() + 4);
    return std::optional<LeafValue>(std::move(v));
  }
}

Result<void, StorageError> SnapshotValueReader::read_into(const LeafValue& value, std::span<uint8_t> out) {
  if (!value.overflow) {
    DZ_CHECK(charge_budget(txn_.budget(), value.inline_bytes.size()));
    std::copy(value.inline_bytes.begin(), value.inline_bytes.end(), out.begin());
    return {};
  }
  // A write transaction's own chains are read as `ReadTxn::read_overflow`
  // reads them.
  if (txn_.has_overlay()) {
    const Bytes bytes = DZ_TRY(txn_.read_overflow(value.first, value.length));
    std::copy(bytes.begin(), bytes.end(), out.begin());
    return {};
  }
  const uint64_t cap = storage::overflow::kPayloadCapacity;
  if (!ahead_ && (value.length + cap - 1) / cap >= kChainReadAheadMinPages)
    ahead_ = std::make_unique<FrameReadAhead>(txn_.manager());
  return read_chain_into(txn_, ahead_.get(), window_, value.first, value.length, out);
}

}  // namespace dz::txn
