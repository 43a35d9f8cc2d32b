// Page checks and the tree walk of the integrity check: each defect is a
// finding, and the walk goes on with whatever can still be checked.
#include <algorithm>

#include "base/le.hpp"
#include "storage/page/leaf_node.hpp"
#include "txn/digest_feed.hpp"
#include "txn/integrity/walk.hpp"
#include "txn/manager.hpp"
#include "txn/merkle.hpp"

namespace dz::txn::integrity {

namespace page = storage::page;
using storage::kPageBodySize;
using K = IntegrityKind;

namespace {

constexpr uint64_t kMaxCells = 4048;
constexpr uint64_t kUsable = 8096;

struct Span {
  uint64_t start;
  uint64_t end;
};

// Overlap and free-space accounting of the cells of one page.
const char* check_spans(std::vector<Span>& spans, storage::BodyView body, const char* overlap) {
  // Cells usually lie in pointer order or in its reverse.
  auto by_start = [](const Span& a, const Span& b) { return a.start < b.start; };
  if (std::is_sorted(spans.rbegin(), spans.rend(), by_start)) {
    std::reverse(spans.begin(), spans.end());
  } else if (!std::is_sorted(spans.begin(), spans.end(), by_start)) {
    std::sort(spans.begin(), spans.end(), by_start);
  }
  for (size_t i = 1; i < spans.size(); ++i) {
    if (spans[i].start < spans[i - 1].end) return overlap;
  }
  uint64_t sum = 0;
  for (const Span& s : spans) {
    uint64_t len = s.end - s.start;
    if (sum + len < sum) return "free-space accounting overflow";
    sum += len;
  }
  const uint64_t n = spans.size();
  if (n > kMaxCells || sum > kUsable - 2 * n) return "live cells exceed usable page space";
  if (kUsable - 2 * n - sum != page::free_bytes(body)) {
    return "free-space accounting does not match live cells";
  }
  return nullptr;
}

}  // namespace

Result<std::vector<uint16_t>, const char*> cell_pointers(storage::BodyView body) {
  const uint64_t n = page::cell_count(body);
  if (n > kMaxCells) return fail("cell pointer array exceeds the page body");
  const uint64_t a = page::cell_area_start(body);
  if (a > kPageBodySize || a < 64 + 2 * n) return fail("cell area start overlaps the cell pointer array");
  std::vector<uint16_t> out(n);
  for (uint64_t i = 0; i < n; ++i) {
    uint16_t p = load_u16(&body[64 + 2 * i]);
    if (p < a || p > kPageBodySize - 1) return fail("cell offset lies outside the cell area");
    out[i] = p;
  }
  return out;
}

Result<std::vector<BranchCellView>, const char*> branch_cells(storage::BodyView body) {
  std::vector<uint16_t> ptrs = DZ_TRY(cell_pointers(body));
  std::vector<BranchCellView> cells;
  std::vector<Span> spans;
  cells.reserve(ptrs.size());
  spans.reserve(ptrs.size());
  for (uint64_t a : ptrs) {
    if (a > 8154) return fail("branch cell header exceeds the page body");
    uint64_t k = load_u16(&body[a + 4]);
    if (a + 6 + k > kPageBodySize) return fail("branch cell key exceeds the page body");
    cells.push_back({ByteView(&body[a + 6], k), load_u32(&body[a])});
    spans.push_back({a, a + 6 + k});
  }
  if (const char* r = check_spans(spans, body, "branch cells overlap")) return fail(r);
  return cells;
}

Result<std::vector<LeafCellView>, const char*> leaf_cells(storage::BodyView body) {
  std::vector<uint16_t> ptrs = DZ_TRY(cell_pointers(body));
  std::vector<LeafCellView> cells;
  std::vector<Span> spans;
  cells.reserve(ptrs.size());
  spans.reserve(ptrs.size());
  for (uint64_t c : ptrs) {
    if (c > 8154) return fail("leaf cell header exceeds the page body");
    uint64_t k = load_u16(&body[c]);
    uint64_t v = load_u32(&body[c + 2]);
    uint64_t q = c + 6 + k;
    if (q > kPageBodySize - 1) return fail("leaf cell key exceeds the page body");
    if (q + 1 + v > kPageBodySize) return fail("leaf cell value exceeds the page body");
    if (body[q] > 2) return fail("leaf cell value type is invalid");
    cells.push_back({ByteView(&body[c + 6], k), body[q], ByteView(&body[q + 1], v)});
    spans.push_back({c, q + 1 + v});
  }
  if (const char* r = check_spans(spans, body, "leaf cells overlap")) return fail(r);
  return cells;
}

SlotWalk::SlotWalk(TxnManager& manager, const storage::CommitRecord& slot, const CancelFlag& token,
                   IntegrityReport& report)
    : manager_(manager),
      slot_(slot),
      token_(token),
      report_(report),
      hwm_(slot.high_water_mark),
      merkle_present_(slot.merkle_scheme == storage::MerkleScheme::Blake3 &&
                      !digest_is_zero(slot.merkle_root)),
      scheme_none_(slot.merkle_scheme == storage::MerkleScheme::None),
      ahead_(manager, [](const std::shared_ptr<Page>& pg) -> std::unique_ptr<PageWork> {
        if (page::page_type(pg->bytes()) != static_cast<uint16_t>(storage::PageType::Leaf)) return nullptr;
        return prepare_leaf(pg);
      }) {}

Result<void, StorageError> SlotWalk::interrupted_if_cancelled() const {
  if (token_.is_cancelled()) return fail(StorageError(StorageErrorKind::Interrupted));
  return {};
}

std::shared_ptr<Page> SlotWalk::check_page(PageId id, std::unique_ptr<PageWork>* work) {
  auto read = ahead_.read(id, work);
  if (!read) {
    const StorageError& e = read.error();
    if (e.is(StorageErrorKind::PageTampered)) {
      add(IntegrityIssue::of(K::PageTampered, {e.page()}));
    } else if (e.is(StorageErrorKind::ChecksumMismatch)) {
      add(IntegrityIssue::of(K::ChecksumMismatch, {e.page()}));
    } else {
      add(IntegrityIssue::read_failed(id, e.display()));
    }
    return nullptr;
  }
  ++report_.pages_checked;
  storage::BodyView b = (*read)->bytes();
  if (page::stored_page_id(b) != id) {
    add(IntegrityIssue::of(K::PageIdMismatch, {id, page::stored_page_id(b)}));
  }
  if (page::owner_stamp(b) > slot_.txn_id) {
    add(IntegrityIssue::of(K::PageTransactionOutOfBounds, {id, page::owner_stamp(b), slot_.txn_id}));
  }
  return std::move(*read);
}

std::vector<size_t> key_order_breaks(std::span<const ByteView> keys) {
  std::vector<size_t> breaks;
  for (size_t i = 1; i < keys.size(); ++i) {
    if (page::compare_keys(keys[i - 1], keys[i]) >= 0) breaks.push_back(i);
  }
  return breaks;
}

bool SlotWalk::check_keys(PageId id, std::span<const ByteView> keys, const std::vector<size_t>& order_breaks,
                          const Bound& bound) {
  for (size_t i : order_breaks) add(IntegrityIssue::of(K::KeyOrderViolation, {id, i}));
  auto outside = [&](ByteView k) {
    return (bound.lower && page::compare_keys(k, *bound.lower) < 0) ||
           (bound.upper && page::compare_keys(k, *bound.upper) >= 0);
  };
  // Keys in strict order lie within the bounds when the first and the last do.
  if (order_breaks.empty() && (keys.empty() || (!outside(keys.front()) && !outside(keys.back())))) return true;
  bool ok = order_breaks.empty();
  for (size_t i = 0; i < keys.size(); ++i) {
    if (outside(keys[i])) {
      add(IntegrityIssue::of(K::KeyRangeViolation, {id, i}));
      ok = false;
    }
  }
  return ok;
}

void SlotWalk::visit_branch(const StackEntry& e, storage::BodyView body,
                            std::vector<StackEntry>& stack, MerkleState* merkle) {
  auto cells = branch_cells(body);
  if (!cells) {
    add(IntegrityIssue::with_text(K::MalformedPage, e.page, cells.error()));
    return;
  }
  const PageId right = page::link(body);
  if (merkle != nullptr) {
    MerkleNode node;
    for (const BranchCellView& c : *cells) node.children.push_back(c.child);
    if (right != storage::kNoPage) node.children.push_back(right);
    node.stored = stored_digest_of(body);
    merkle->nodes[e.page] = std::move(node);
    merkle->order.push_back(e.page);
  }
  std::vector<ByteView> keys;
  keys.reserve(cells->size());
  for (const BranchCellView& c : *cells) keys.push_back(c.key);
  const bool keys_ok = check_keys(e.page, keys, key_order_breaks(keys), e.bound);
  const uint32_t depth = e.depth == 0xFFFFFFFF ? e.depth : e.depth + 1;
  auto own = [](ByteView k) { return std::optional<Bytes>(Bytes(k.begin(), k.end())); };
  for (size_t i = 0; i < cells->size(); ++i) {
    const BranchCellView& c = (*cells)[i];
    if (c.child == storage::kNoPage) {
      add(IntegrityIssue::with_text(K::MalformedPage, e.page, "branch child reference is invalid"));
      continue;
    }
    Bound b = e.bound;
    if (keys_ok) {
      b.lower = i > 0 ? own(keys[i - 1]) : e.bound.lower;
      b.upper = own(keys[i]);
    }
    stack.push_back({std::move(b), c.child, depth});
  }
  if (right != storage::kNoPage) {
    Bound b = e.bound;
    if (keys_ok && !keys.empty()) b.lower = own(keys.back());
    stack.push_back({std::move(b), right, depth});
  } else {
    add(IntegrityIssue::with_text(K::MalformedPage, e.page, "branch right-child reference is invalid"));
  }
}

std::optional<Digest> leaf_content_digest(const std::vector<LeafCellView>& cells,
                                          std::span<const std::optional<Digest>> chain_digests) {
  // The leaf's content digest, as the commit computes it.
  Blake3 hasher;
  DigestFeed::Buffer buffer;
  DigestFeed h(hasher, buffer);
  for (size_t i = 0; i < cells.size(); ++i) {
    const LeafCellView& c = cells[i];
    uint8_t word[4];
    store_u16(word, static_cast<uint16_t>(c.key.size()));
    h.update(word, 2);
    h.update(c.key);
    h.update(&c.kind, 1);
    if (c.kind == static_cast<uint8_t>(storage::ValueKind::Overflow)) {
      const std::optional<Digest>& chain = chain_digests[i];
      if (c.value.size() != 8 || !chain || digest_is_zero(*chain)) return std::nullopt;
      h.update(c.value.data() + 4, 4);
      h.update(chain->data(), chain->size());
    } else {
      store_u32(word, static_cast<uint32_t>(c.value.size()));
      h.update(word, 4);
      h.update(c.value);
    }
  }
  return first_28(h.flush());
}

std::unique_ptr<LeafWork> prepare_leaf(const std::shared_ptr<Page>& pg) {
  auto out = std::make_unique<LeafWork>();
  LeafWork& w = *out;
  w.page = pg;
  w.cells = leaf_cells(pg->bytes());
  if (!w.cells) return out;
  w.keys.reserve(w.cells->size());
  bool chains = false;
  for (const LeafCellView& c : *w.cells) {
    w.keys.push_back(c.key);
    chains = chains || c.kind == static_cast<uint8_t>(storage::ValueKind::Overflow);
  }
  w.order_breaks = key_order_breaks(w.keys);
  // A cell with an overflow chain needs that chain's digest, which only
  // the walk can check.
  if (!chains) w.content = leaf_content_digest(*w.cells, {});  // no chain digest is looked up
  return out;
}

Result<void, StorageError> SlotWalk::visit_leaf(const StackEntry& e, const LeafWork& work, bool catalog,
                                                TreeOutcome& out, MerkleState* merkle) {
  if (!work.cells) {
    add(IntegrityIssue::with_text(K::MalformedPage, e.page, work.cells.error()));
    return {};
  }
  const std::vector<LeafCellView>& cells = *work.cells;
  if (!catalog && (!out.deepest || e.depth > out.deepest->second)) out.deepest = {{e.page, e.depth}};
  check_keys(e.page, work.keys, work.order_breaks, e.bound);
  // A digest prepared with the read means the leaf refers to no chain.
  std::optional<Digest> content = work.content;
  if (!content) {
    // The chains are checked one after another: read their first pages together.
    std::vector<PageId> heads;
    for (const LeafCellView& c : cells) {
      if (c.kind != static_cast<uint8_t>(storage::ValueKind::Overflow) || c.value.size() != 8) continue;
      const PageId head = load_u32(c.value.data());
      if (head != 0 && head < hwm_ && !visited_.contains(head)) heads.push_back(head);
    }
    ahead_.prefetch(heads);
    std::vector<std::optional<Digest>> slots = DZ_TRY(overflow_chains(e.page, cells));
    content = leaf_content_digest(cells, slots);
  }
  if (content && merkle != nullptr) {
    MerkleNode node;
    node.leaf = true;
    node.content = *content;
    node.stored = stored_digest_of(work.page->bytes());
    merkle->nodes[e.page] = std::move(node);
    merkle->order.push_back(e.page);
  }
  if (catalog) {
    catalog_descriptors(e.page, cells);
  } else {
    out.leaf_cells += cells.size();
  }
  return {};
}

void SlotWalk::read_ahead(std::span<const StackEntry> pushed) {
  std::vector<PageId> next;
  next.reserve(pushed.size());
  // In the order the walk pops them: the last pushed first.
  for (auto it = pushed.rbegin(); it != pushed.rend(); ++it) {
    if (it->page < hwm_ && !visited_.contains(it->page)) next.push_back(it->page);
  }
  ahead_.prefetch(next);
}

Result<TreeOutcome, StorageError> SlotWalk::walk_tree(PageId root, bool verify_all, bool catalog) {
  TreeOutcome out;
  std::optional<MerkleState> merkle;
  if (merkle_present_) merkle.emplace();
  std::vector<StackEntry> stack;
  stack.push_back({Bound{}, root, 1});
  while (!stack.empty()) {
    StackEntry e = std::move(stack.back());
    stack.pop_back();
    DZ_CHECK(interrupted_if_cancelled());
    if (e.page >= hwm_) {
      add(IntegrityIssue::of(K::ReachablePageOutOfBounds, {e.page, hwm_}));
      continue;
    }
    if (!visited_.insert(e.page).second) {
      add(IntegrityIssue::of(K::DuplicatePageRef, {e.page}));
      continue;
    }
    std::unique_ptr<PageWork> prepared;
    std::shared_ptr<Page> pg = check_page(e.page, &prepared);
    if (!pg) continue;
    storage::BodyView body = pg->bytes();
    const uint16_t type = page::page_type(body);
    if (type == static_cast<uint16_t>(storage::PageType::Branch)) {
      const size_t pushed = stack.size();
      visit_branch(e, body, stack, merkle ? &*merkle : nullptr);
      // The children are visited next, one after another: read them together.
      read_ahead(std::span(stack).subspan(pushed));
    } else if (type == static_cast<uint16_t>(storage::PageType::Leaf)) {
      std::unique_ptr<LeafWork> work(static_cast<LeafWork*>(prepared.release()));
      if (!work) work = prepare_leaf(pg);
      DZ_CHECK(visit_leaf(e, *work, catalog, out, merkle ? &*merkle : nullptr));
    } else {
      add(IntegrityIssue::with_text(K::InvalidPageType, e.page,
                                    catalog ? "Leaf or Branch (catalog)" : "Leaf or Branch"));
    }
  }
  if (merkle) out.root_digest = DZ_TRY(merkle_root(*merkle, root, verify_all));
  return out;
}

}  // namespace dz::txn::integrity
