#include "mem/recall/supersedes_edges.hpp"

#include <algorithm>
#include <atomic>

#include "mem/atoms/atom_records.hpp"
#include "sql/encoding/key_codec.hpp"
#include "storage/page/branch_node.hpp"
#include "storage/page/leaf_node.hpp"

namespace dz::mem {
namespace {

constexpr std::string_view kEdgesKey = "mem:supersedes-edges";
constexpr std::string_view kEdgeTable = "memory_edges";

std::atomic<uint64_t> pages_read{0};
std::atomic<uint64_t> leaves_decoded{0};

using NodeMap = absl::flat_hash_map<uint32_t, std::shared_ptr<const SupersedesNode>>;

// The key holds only this type; it is replaced whole, never changed.
std::shared_ptr<const SupersedesEdges> held_edges(core::DatabaseHandle& db) {
  return db.extensions()->get<SupersedesEdges>(kEdgesKey);
}

// The table's key is its primary key (src_id, dst_id, kind), each value
// encoded in order; a supersedes row's key ends with this kind's encoding.
const std::vector<uint8_t>& supersedes_kind_key() {
  static const std::vector<uint8_t> key = [] {
    const sql::Value kind = sql::Value::text("supersedes");
    return sql::encode_key(std::span<const sql::Value>(&kind, 1));
  }();
  return key;
}

Result<std::vector<std::pair<int64_t, int64_t>>, MemoryError> leaf_edges(storage::BodyView body) {
  std::vector<std::pair<int64_t, int64_t>> out;
  const std::vector<uint8_t>& kind = supersedes_kind_key();
  const size_t count = storage::page::cell_count(body);
  for (size_t i = 0; i < count; ++i) {
    const storage::LeafCell cell = storage::leaf_node::read_cell(body, i);
    if (cell.kind == storage::ValueKind::Tombstone) continue;
    std::span<const uint8_t> key = cell.key;
    const size_t src_len = DZ_TRY(sql::skip_key_value(key));
    const size_t dst_len = DZ_TRY(sql::skip_key_value(key.subspan(src_len)));
    const std::span<const uint8_t> rest = key.subspan(src_len + dst_len);
    if (!std::ranges::equal(rest, kind)) continue;
    std::vector<sql::Value> ends = DZ_TRY(sql::decode_key(key, 2));
    out.emplace_back(DZ_TRY(value_as_i64(ends[0])), DZ_TRY(value_as_i64(ends[1])));
  }
  return out;
}

// Copies the known subtree under `id` from `known` into `out`.
void adopt(const NodeMap& known, uint32_t id, NodeMap& out) {
  auto at = known.find(id);
  if (at == known.end()) return;
  out.emplace(id, at->second);
  for (uint32_t child : at->second->children) adopt(known, child, out);
}

// Enters into `out` the subtree under page `id` of the snapshot `read`,
// taking from `known` every subtree whose root kept its id and stamp.
Result<void, MemoryError> walk(txn::ReadTxn& read, uint32_t id, const NodeMap& known, NodeMap& out) {
  if (read.cancel_token().is_cancelled()) return fail(MemoryError::interrupted());
  const storage::Page* page = DZ_TRY(read.load_page(id));
  pages_read.fetch_add(1, std::memory_order_relaxed);
  const storage::BodyView body = page->bytes();
  const uint64_t stamp = storage::page::owner_stamp(body);
  if (auto at = known.find(id); at != known.end() && at->second->owner_stamp == stamp) {
    read.page_cache().erase(id);
    adopt(known, id, out);
    return {};
  }
  auto node = std::make_shared<SupersedesNode>();
  node->owner_stamp = stamp;
  if (storage::page::page_type(body) == static_cast<uint16_t>(storage::PageType::Branch)) {
    const size_t count = storage::page::cell_count(body);
    node->children.reserve(count + 1);
    for (size_t i = 0; i <= count; ++i) node->children.push_back(storage::branch_node::child_at(body, i));
    for (uint32_t child : node->children) DZ_CHECK(walk(read, child, known, out));
  } else {
    leaves_decoded.fetch_add(1, std::memory_order_relaxed);
    node->edges = DZ_TRY(leaf_edges(body));
  }
  // What the page gave is copied out; a first walk of a large table keeps
  // only the branches on its way down.
  read.page_cache().erase(id);
  out.emplace(id, std::move(node));
  return {};
}

// Fills the set's sources from its leaves, left to right.
void collect(const NodeMap& nodes, uint32_t id, absl::flat_hash_map<int64_t, std::vector<int64_t>>& sources,
             uint64_t& count) {
  const SupersedesNode& node = *nodes.at(id);
  for (uint32_t child : node.children) collect(nodes, child, sources, count);
  for (const auto& [src, dst] : node.edges) sources[dst].push_back(src);
  count += node.edges.size();
}

}  // namespace

std::span<const int64_t> SupersedesEdges::sources_of(int64_t atom_id) const {
  auto at = sources_.find(atom_id);
  if (at == sources_.end()) return {};
  return at->second;
}

SupersedesWalkCounts supersedes_walk_counts() {
  return {pages_read.load(std::memory_order_relaxed), leaves_decoded.load(std::memory_order_relaxed)};
}

Result<std::shared_ptr<const SupersedesEdges>, MemoryError> supersedes_edges(core::DatabaseHandle& db) {
  std::shared_ptr<const SupersedesEdges> held = held_edges(db);
  txn::ReadTxn read = db.begin_read();
  read.set_cancel_token(db.cancel_token());
  const AtomTableState state = DZ_TRY(atom_table_state(read, kEdgeTable));
  if (held && held->table_state == state) return held;
  const uint32_t root = state.root_page;

  auto edges = std::make_shared<SupersedesEdges>();
  edges->table_state = state;
  static const NodeMap kNone;
  DZ_CHECK(walk(read, root, held ? held->nodes_ : kNone, edges->nodes_));
  collect(edges->nodes_, root, edges->sources_, edges->edge_count_);
  // A newer state may have been kept meanwhile; the snapshot read here is
  // this recall's view either way, and the next recall keeps the newest.
  db.extensions()->lock().put<SupersedesEdges>(kEdgesKey, edges);
  return std::shared_ptr<const SupersedesEdges>(std::move(edges));
}

}  // namespace dz::mem
