#include <fmt/format.h>

#include <functional>
#include <map>
#include <optional>
#include <thread>

#include "absl/container/flat_hash_map.h"
#include "base/utf8.hpp"
#include "sync/apply/apply_patch.hpp"
#include "sync/diff/table_page_map.hpp"
#include "sync/session/session.hpp"

namespace dz::sync {

namespace {

SyncError refuse(SyncTransport& transport, std::string text) {
  tell_peer(transport, text);
  return SyncError::database(StorageError::sync(std::move(text)));
}

struct NameLess {
  bool operator()(const std::string& a, const std::string& b) const { return table_name_less(a, b); }
};

struct TableSides {
  const TableInfo* peer = nullptr;
  TablePageMap* local = nullptr;
};

Result<std::optional<SyncedTable>, SyncError> push_entries(SyncTransport& transport, const std::string& name,
                                                           EncodedDiff&& entries, uint64_t node_id) {
  const msg::PatchAck ack = DZ_TRY(push_diff_to_peer(std::move(entries), node_id, transport));
  return SyncedTable{name, ack.applied, ack.kept_local, ack.unchanged};
}

// The entries of a table the peer lacks, gathered on a thread of their own
// while the session pushes the tables before it: the peer writes one table's
// patch while this side reads the next. The session takes them at the
// table's turn, so what goes to the peer, and when, is as if they were
// gathered then.
class GatheredAhead {
 public:
  explicit GatheredAhead(TablePageMap& map)
      : map_(map), thread_([this] { entries_.emplace(collect_all_local_entries(map_, map_.root())); }) {}
  // Waits for the gathering when the session ends before its turn.
  ~GatheredAhead() {
    if (thread_.joinable()) thread_.join();
  }
  GatheredAhead(const GatheredAhead&) = delete;
  GatheredAhead& operator=(const GatheredAhead&) = delete;

  const TablePageMap& map() const { return map_; }
  Result<EncodedDiff, StorageError> take() {
    thread_.join();
    return std::move(*entries_);
  }

 private:
  TablePageMap& map_;
  std::optional<Result<EncodedDiff, StorageError>> entries_;
  std::thread thread_;  // last: starts once the rest is made
};

// Every entry of a table the peer lacks: gathered ahead, else now.
Result<EncodedDiff, StorageError> all_entries(TablePageMap& map, std::optional<GatheredAhead>& ahead) {
  if (!ahead || &ahead->map() != &map) return collect_all_local_entries(map, map.root());
  auto entries = ahead->take();
  ahead.reset();
  return entries;
}

Result<std::optional<SyncedTable>, SyncError> sync_one_table(SyncTransport& transport, const std::string& name,
                                                             const TableSides& sides, uint64_t node_id,
                                                             SessionCounts& counts,
                                                             const std::function<void()>& gather_next,
                                                             std::optional<GatheredAhead>& ahead) {
  if (sides.local == nullptr) return std::optional<SyncedTable>();  // only the peer has it: nothing to push
  if (sides.peer == nullptr) {
    auto entries = all_entries(*sides.local, ahead);
    counts.pages_read += sides.local->pages_read();
    if (!entries) return fail(SyncError::database(report_database_error_to_peer(transport, std::move(entries).error())));
    gather_next();
    return push_entries(transport, name, std::move(*entries), node_id);
  }
  gather_next();
  auto diff = diff_table_with_peer(*sides.local, transport, sides.peer->root_page, sides.peer->root_digest);
  counts.pages_read += sides.local->pages_read();
  if (!diff) return fail(SyncError::database(report_database_error_to_peer(transport, std::move(diff).error())));
  counts.pages_compared += diff->pages_compared;
  counts.round_trips += diff->round_trips;
  if (diff->entries.empty()) return std::optional<SyncedTable>();
  return push_entries(transport, name, std::move(diff->entries), node_id);
}

bool already_identical(const TableSides& sides) {
  if (sides.local == nullptr || sides.peer == nullptr) return false;
  const Digest28& d = sides.local->root_digest();
  bool zero = true;
  for (uint8_t b : d) zero = zero && b == 0;
  return !zero && d == sides.peer->root_digest;
}

}  // namespace

Result<std::vector<SyncedTable>, SyncError> push_tables_to_peer(core::DatabaseHandle& db, SyncTransport& transport,
                                                                uint64_t node_id, SessionCounts& counts) {
  DZ_CHECK(transport.send_message(msg::TableListRequest{false}));
  SyncMessage listed = DZ_TRY(transport.recv_message());
  if (listed.is<msg::Error>()) return fail(SyncError::remote(listed.as<msg::Error>().message));
  if (!listed.is<msg::TableListResponse>()) return fail(SyncError::unexpected("TableListResponse", listed.name()));
  const std::vector<TableInfo>& peer_tables = listed.as<msg::TableListResponse>().tables;
  if (auto refusal = validate_table_list(peer_tables)) return fail(refuse(transport, std::move(*refusal)));

  auto collected = report_failed_result_to_peer(collect_table_page_map(db.manager(), db.cancel_token()), transport);
  if (!collected) return fail(SyncError::database(std::move(collected).error()));
  std::vector<std::string> local_names;
  for (const auto& map : collected->maps) local_names.push_back(map->name());
  if (auto reserved = find_reserved_table_name(local_names))
    return fail(refuse(transport, fmt::format("all-table sync does not support reserved table '{}'", utf8_lossy(*reserved))));

  std::map<std::string, TableSides, NameLess> tables;
  for (const TableInfo& t : peer_tables) tables[t.name].peer = &t;
  for (const auto& map : collected->maps) tables[map->name()].local = map.get();

  // The tables whose entries all go to the peer, in session order; the
  // next of them is gathered while the current table is pushed or walked.
  std::vector<TablePageMap*> peerless;
  for (const auto& [name, sides] : tables)
    if (sides.local != nullptr && sides.peer == nullptr) peerless.push_back(sides.local);
  size_t next_peerless = 0;
  std::optional<GatheredAhead> ahead;  // after the maps: stops before they go
  const std::function<void()> gather_next = [&] {
    if (!ahead && next_peerless < peerless.size()) ahead.emplace(*peerless[next_peerless++]);
  };

  std::vector<SyncedTable> synced;
  for (const auto& [name, sides] : tables) {
    if (already_identical(sides)) continue;
    // A table the peer lacks gathered now is not gathered ahead again.
    if (!ahead && next_peerless < peerless.size() && peerless[next_peerless] == sides.local) ++next_peerless;
    msg::TableSyncBegin begin{name, kNoRootPage, {}};
    if (sides.local != nullptr) {
      begin.root_page = sides.local->root();
      begin.root_digest = sides.local->root_digest();
    }
    DZ_CHECK(transport.send_message(std::move(begin)));
    if (auto pushed = DZ_TRY(sync_one_table(transport, name, sides, node_id, counts, gather_next, ahead)))
      synced.push_back(std::move(*pushed));
    DZ_CHECK(transport.send_message(msg::TableSyncEnd{name}));
  }
  DZ_CHECK(transport.send_message(msg::Done{}));
  // The peer commits every patch of the session at `Done` and answers it;
  // only then has the session succeeded.
  SyncMessage done = DZ_TRY(transport.recv_message());
  if (done.is<msg::Error>()) return fail(SyncError::remote(done.as<msg::Error>().message));
  if (!done.is<msg::Done>()) return fail(SyncError::unexpected("Done", done.name()));
  return synced;
}

Result<std::vector<SyncedTable>, StorageError> sync_to_peer(core::DatabaseHandle& db, std::string_view address,
                                                            const SyncKey& key, const SessionOptions& options) {
  const uint64_t node_id = DZ_TRY(db.node_id());
  auto peer = parse_socket_address(address);
  if (!peer) return fail(StorageError(peer.error()));
  auto socket = connect_with_timeout(*peer, options.timeout);
  if (!socket) return fail(StorageError(socket.error()));
  if (auto c = configure_socket(socket->get(), options.timeout); !c) return fail(StorageError(c.error()));
  auto transport = NoiseTransport::connect(*socket, key, options.noise);
  if (!transport) return fail(to_storage_error(std::move(transport).error()));
  SessionCounts counts;
  auto synced = push_tables_to_peer(db, **transport, node_id, counts);
  if (options.counts != nullptr) {
    counts.transport = (*transport)->counts();
    *options.counts = counts;
  }
  if (!synced) return fail(to_storage_error(std::move(synced).error()));
  if (auto c = (*transport)->close(); !c) return fail(to_storage_error(std::move(c).error()));
  return std::move(*synced);
}

}  // namespace dz::sync
