#include "txn/copies/verified_reads.hpp"

#include <algorithm>

#include "base/le.hpp"
#include "storage/crypto/page_cipher.hpp"
#include "storage/io/commit_slot.hpp"
#include "storage/page/page.hpp"
#include "txn/frame_read_ahead.hpp"
#include "txn/manager.hpp"
#include "txn/overflow_digest.hpp"

namespace dz::txn {

namespace page = storage::page;
using storage::PageType;

namespace {

StorageError corrupted() { return StorageError(StorageErrorKind::DatabaseCorrupted); }
StorageError chain_error(std::string text) { return StorageError::corrupt_overflow_chain(std::move(text)); }

struct Span {
  uint32_t start;
  uint32_t end;
};

Result<void, StorageError> check_overlap(std::vector<Span>& spans) {
  // Cells usually lie in pointer order or in its reverse.
  auto by_start = [](const Span& a, const Span& b) { return a.start < b.start; };
  if (std::is_sorted(spans.rbegin(), spans.rend(), by_start)) {
    std::reverse(spans.begin(), spans.end());
  } else if (!std::is_sorted(spans.begin(), spans.end(), by_start)) {
    std::sort(spans.begin(), spans.end(), by_start);
  }
  for (size_t i = 1; i < spans.size(); ++i) {
    if (spans[i].start < spans[i - 1].end) return fail(corrupted());
  }
  return {};
}

constexpr uint64_t kMaxChainValue = 0x40000000;
constexpr uint64_t kPagePayload = 8092;

}  // namespace

Result<std::shared_ptr<Page>, StorageError> TxnManager::read_verified_page(
    PageId id, uint32_t high_water_mark, FrameReadAhead* ahead, std::unique_ptr<PageWork>* work) {
  if (id >= high_water_mark) return fail(StorageError::page_out_of_bounds(id));
  std::shared_ptr<Page> pg = DZ_TRY(ahead != nullptr ? ahead->read(id, work) : read_frame(id));
  if (page::stored_page_id(pg->bytes()) != id) return fail(corrupted());
  return pg;
}

void TxnManager::encrypt_frame(PageId id, storage::BodyView body, storage::FrameMut frame) const {
  storage::PageCipher::encrypt_page(data_key_, mac_state_, id, body, frame);
}

namespace copies {

WriterRole::~WriterRole() { manager.release_writer(); }

Result<std::vector<uint16_t>, StorageError> read_cell_pointers_strict(storage::BodyView body) {
  const uint32_t n = page::cell_count(body);
  if (n > storage::kMaxCellCount) return fail(corrupted());
  const uint32_t start = page::cell_area_start(body);
  if (start > storage::kPageBodySize || start < 64 + 2 * n) return fail(corrupted());
  std::vector<uint16_t> out(n);
  for (uint32_t i = 0; i < n; ++i) {
    uint16_t p = load_u16(&body[64 + 2 * i]);
    if (p < start || p > storage::kPageBodySize - 1) return fail(corrupted());
    out[i] = p;
  }
  return out;
}

Result<std::vector<BranchCellAt>, StorageError> parse_branch_cells_strict(storage::BodyView body) {
  std::vector<uint16_t> ptrs = DZ_TRY(read_cell_pointers_strict(body));
  std::vector<BranchCellAt> cells;
  std::vector<Span> spans;
  cells.reserve(ptrs.size());
  spans.reserve(ptrs.size());
  for (uint32_t a : ptrs) {
    if (a + 6 > storage::kPageBodySize) return fail(corrupted());
    uint32_t k = load_u16(&body[a + 4]);
    if (a + 6 + k > storage::kPageBodySize) return fail(corrupted());
    cells.push_back({static_cast<uint16_t>(a), load_u32(&body[a])});
    spans.push_back({a, a + 6 + k});
  }
  DZ_CHECK(check_overlap(spans));
  return cells;
}

Result<std::vector<LeafCellAt>, StorageError> parse_leaf_cells_strict(storage::BodyView body) {
  std::vector<uint16_t> ptrs = DZ_TRY(read_cell_pointers_strict(body));
  std::vector<LeafCellAt> cells;
  std::vector<Span> spans;
  cells.reserve(ptrs.size());
  spans.reserve(ptrs.size());
  for (uint64_t c : ptrs) {
    if (c + 6 > storage::kPageBodySize) return fail(corrupted());
    uint64_t k = load_u16(&body[c]);
    uint64_t v = load_u32(&body[c + 2]);
    uint64_t p = c + 6 + k;
    if (p > storage::kPageBodySize - 1 || p + 1 + v > storage::kPageBodySize) return fail(corrupted());
    if (body[p] >= 3) return fail(corrupted());
    cells.push_back({static_cast<uint16_t>(c + 6), static_cast<uint16_t>(k), static_cast<uint16_t>(p + 1),
                     static_cast<uint32_t>(v), body[p]});
    spans.push_back({static_cast<uint32_t>(c), static_cast<uint32_t>(p + 1 + v)});
  }
  DZ_CHECK(check_overlap(spans));
  return cells;
}

std::unique_ptr<PageWork> prepare_strict_leaf(const std::shared_ptr<Page>& pg) {
  if (page::page_type(pg->bytes()) != static_cast<uint16_t>(PageType::Leaf)) return nullptr;
  auto work = std::make_unique<StrictLeafWork>();
  work->cells = parse_leaf_cells_strict(pg->bytes());
  return work;
}

Result<std::vector<LeafCellAt>, StorageError> strict_leaf_cells(storage::BodyView body,
                                                                std::unique_ptr<PageWork> work) {
  if (!work) return parse_leaf_cells_strict(body);
  return std::move(static_cast<StrictLeafWork&>(*work).cells);
}

Result<void, StorageError> push_children(storage::BodyView body, std::vector<PageId>& stack) {
  std::vector<BranchCellAt> cells = DZ_TRY(parse_branch_cells_strict(body));
  const PageId right = page::link(body);
  if (right == storage::kNoPage) return fail(corrupted());
  for (const BranchCellAt& c : cells) stack.push_back(c.child);
  stack.push_back(right);
  return {};
}

void read_children_ahead(FrameReadAhead& ahead, std::span<const PageId> children, uint32_t high_water_mark,
                         const PageIdSet& taken) {
  std::vector<PageId> next;
  next.reserve(children.size());
  // In the order the walk pops them: the last pushed first.
  for (auto it = children.rbegin(); it != children.rend(); ++it) {
    if (*it < high_water_mark && !taken.contains(*it)) next.push_back(*it);
  }
  ahead.prefetch(next);
}

void read_chain_heads_ahead(FrameReadAhead& ahead, storage::BodyView leaf, const std::vector<LeafCellAt>& cells,
                            uint32_t high_water_mark, const PageIdSet& taken) {
  std::vector<PageId> heads;
  for (const LeafCellAt& c : cells) {
    if (c.kind != 1 || c.value_length != 8) continue;
    const PageId head = load_u32(&leaf[c.value_offset]);
    if (head != 0 && head < high_water_mark && !taken.contains(head)) heads.push_back(head);
  }
  ahead.prefetch(heads);
}

Result<Digest28, StorageError> verify_overflow_chain(
    TxnManager& manager, PageId first, uint32_t length, storage::MerkleScheme scheme, PageIdSet* walk_set,
    uint32_t high_water_mark, const std::function<Result<void, StorageError>(PageId)>& on_page,
    FrameReadAhead* ahead) {
  if (first == 0 || length > kMaxChainValue) {
    return fail(chain_error("overflow reference has an invalid first page or length"));
  }
  const uint64_t allowed = length == 0 ? 1 : (length + kPagePayload - 1) / kPagePayload;
  OverflowPayloadDigest digest(length);
  PageIdSet own;
  uint64_t taken = 0;
  uint64_t total = 0;
  const std::string head = std::to_string(first);
  for (PageId p = first; p != 0;) {
    if (!own.insert(p).second) return fail(chain_error("overflow chain beginning at " + head + " contains a cycle"));
    std::shared_ptr<Page> pg = DZ_TRY(manager.read_verified_page(p, high_water_mark, ahead));
    storage::BodyView b = pg->bytes();
    const uint16_t type = page::page_type(b);
    if (type != static_cast<uint16_t>(PageType::Overflow)) return fail(StorageError::invalid_page_type(type, p));
    const uint32_t n = load_u32(&b[64]);
    if (n > kPagePayload) {
      return fail(chain_error("overflow page " + std::to_string(p) + " declares " + std::to_string(n) + " bytes"));
    }
    if (taken == allowed) return fail(chain_error("overflow chain beginning at " + head + " has too many pages"));
    if (total + n < total) return fail(chain_error("overflow length overflow"));
    total += n;
    digest.feed(&b[68], n);
    if (walk_set != nullptr && !walk_set->insert(p).second) {
      return fail(chain_error("overflow page " + std::to_string(p) + " is referenced more than once"));
    }
    if (++taken == 1) digest.head(b);
    if (on_page) DZ_CHECK(on_page(p));
    p = page::link(b);
  }
  if (total != length) {
    return fail(chain_error("overflow chain beginning at " + head + " stores " + std::to_string(total) +
                            " bytes, expected " + std::to_string(length)));
  }
  return digest.check(first, scheme);
}

Result<std::vector<std::pair<uint32_t, PageId>>, StorageError> collect_catalog_roots(
    TxnManager& manager, PageId catalog_root, PageIdSet& shared) {
  const uint32_t hwm = manager.commit_record().high_water_mark;
  PageIdSet walk;
  absl::flat_hash_map<uint32_t, std::string> names;
  std::vector<std::pair<uint32_t, PageId>> out;
  std::vector<PageId> stack{catalog_root};
  while (!stack.empty()) {
    const PageId g = stack.back();
    stack.pop_back();
    if (!walk.insert(g).second || !shared.insert(g).second) return fail(corrupted());
    std::shared_ptr<Page> pg = DZ_TRY(manager.read_verified_page(g, hwm));
    storage::BodyView b = pg->bytes();
    const uint16_t type = page::page_type(b);
    if (type == static_cast<uint16_t>(PageType::Branch)) {
      DZ_CHECK(push_children(b, stack));
      continue;
    }
    if (type != static_cast<uint16_t>(PageType::Leaf)) return fail(StorageError::invalid_page_type(type, g));
    std::vector<LeafCellAt> cells = DZ_TRY(parse_leaf_cells_strict(b));
    for (const LeafCellAt& c : cells) {
      if (c.kind == 2) continue;
      if (c.kind != 0 || c.value_length != 20) return fail(corrupted());
      const PageId root = load_u32(&b[c.value_offset]);
      if (root == storage::kNoPage) return fail(corrupted());
      std::string name(reinterpret_cast<const char*>(&b[c.key_offset]), c.key_length);
      const uint32_t hash = storage::named_table_hash(name);
      auto [it, fresh] = names.emplace(hash, name);
      if (!fresh && it->second != name) {
        return fail(StorageError::named_table_hash_collision(display_name(name), display_name(it->second), hash));
      }
      out.emplace_back(hash, root);
    }
  }
  return out;
}

}  // namespace copies
}  // namespace dz::txn
