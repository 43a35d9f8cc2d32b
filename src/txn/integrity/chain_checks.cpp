// Overflow chains and Merkle recomputation of the integrity check. A broken
// chain leaves its digest slot empty, and every digest above it is then
// left uncomputed rather than reported as a cascade of mismatches.
#include "base/le.hpp"
#include "storage/page/leaf_node.hpp"
#include "txn/integrity/walk.hpp"
#include "txn/merkle.hpp"

namespace dz::txn::integrity {

namespace page = storage::page;
using K = IntegrityKind;

namespace {
constexpr uint64_t kMaxValue = 1073741824;
constexpr uint64_t kPagePayload = 8092;
}  // namespace

Result<std::vector<std::optional<Digest>>, StorageError> SlotWalk::overflow_chains(
    PageId leaf, const std::vector<LeafCellView>& cells) {
  std::vector<std::optional<Digest>> slots(cells.size());
  for (size_t i = 0; i < cells.size(); ++i) {
    const LeafCellView& cell = cells[i];
    if (cell.kind != static_cast<uint8_t>(storage::ValueKind::Overflow)) continue;
    DZ_CHECK(interrupted_if_cancelled());
    if (cell.value.size() != 8) {
      add(IntegrityIssue::of(K::MalformedOverflowReference, {leaf, i, cell.value.size()}));
      continue;
    }
    const PageId head = load_u32(cell.value.data());
    const uint32_t length = load_u32(cell.value.data() + 4);
    if (length > kMaxValue) {
      add(IntegrityIssue::of(K::OverflowLengthOutOfBounds, {leaf, i, length, kMaxValue}));
    }
    const uint64_t allowed = length == 0 ? 1 : (length + kPagePayload - 1) / kPagePayload;
    Blake3 hasher = overflow_payload_digest(length);
    uint64_t pages = 0;
    uint64_t total = 0;
    bool total_valid = true;
    bool broken = false;
    bool count_reported = false;
    Digest stored{};
    for (PageId p = head; p != 0;) {
      DZ_CHECK(interrupted_if_cancelled());
      if (p >= hwm_) {
        add(IntegrityIssue::of(K::ReachablePageOutOfBounds, {p, hwm_}));
        broken = true;
        break;
      }
      if (!visited_.insert(p).second) {
        add(IntegrityIssue::of(K::DuplicatePageRef, {p}));
        broken = true;
        break;
      }
      std::shared_ptr<Page> pg = check_page(p);
      if (!pg) {
        broken = true;
        break;
      }
      storage::BodyView b = pg->bytes();
      if (page::page_type(b) != static_cast<uint16_t>(storage::PageType::Overflow)) {
        add(IntegrityIssue::with_text(K::InvalidPageType, p, "Overflow"));
        broken = true;
        break;
      }
      if (++pages == 1) stored = stored_digest_of(b);
      if (pages > allowed && !count_reported) {
        add(IntegrityIssue::of(K::OverflowChainPageCountOutOfBounds, {head, pages, allowed}));
        count_reported = true;
      }
      const uint32_t n = load_u32(&b[64]);
      if (n > kPagePayload) {
        add(IntegrityIssue::of(K::OverflowPageDataLengthOutOfBounds, {p, n, kPagePayload}));
        total_valid = false;
      } else if (total_valid) {
        total += n;
        hasher.update(&b[68], n);
      }
      p = page::link(b);
    }
    if (broken) continue;
    if (total_valid && total != length) {
      add(IntegrityIssue::of(K::OverflowChainLengthMismatch, {head, length, total}));
    }
    DZ_CHECK(interrupted_if_cancelled());
    if (!total_valid) continue;
    const Digest computed = first_28(hasher);
    if (digest_is_zero(stored) && scheme_none_) continue;
    if (computed != stored) {
      add(IntegrityIssue::digests(K::OverflowDigestMismatch, head, computed, stored));
    }
    slots[i] = computed;
  }
  return slots;
}

Result<std::optional<Digest>, StorageError> SlotWalk::merkle_root(MerkleState& state, PageId root,
                                                                  bool verify_all) {
  if (!verify_all) {
    auto it = state.nodes.find(root);
    verify_all = it != state.nodes.end() && !digest_is_zero(it->second.stored);
  }
  absl::flat_hash_map<PageId, Digest, PageIdHash> computed;
  for (size_t k = state.order.size(); k-- > 0;) {
    DZ_CHECK(interrupted_if_cancelled());
    const PageId id = state.order[k];
    auto it = state.nodes.find(id);
    if (it == state.nodes.end()) continue;
    MerkleNode node = std::move(it->second);
    state.nodes.erase(it);
    if (digest_is_zero(node.stored) && !verify_all) continue;
    Digest d;
    if (node.leaf) {
      d = node.content;
    } else {
      Blake3 h;
      bool complete = true;
      for (PageId child : node.children) {
        auto c = computed.find(child);
        if (c == computed.end()) {
          complete = false;
          break;
        }
        h.update(c->second.data(), c->second.size());
      }
      if (!complete) continue;
      d = first_28(h);
    }
    if (d != node.stored) add(IntegrityIssue::digests(K::PageMerkleMismatch, id, d, node.stored));
    computed[id] = d;
  }
  auto r = computed.find(root);
  if (r == computed.end()) return std::optional<Digest>();
  return std::optional<Digest>(r->second);
}

}  // namespace dz::txn::integrity
