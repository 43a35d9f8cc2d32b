#include <fmt/format.h>

#include <optional>

#include "absl/container/flat_hash_map.h"
#include "base/utf8.hpp"
#include "sync/apply/apply_patch.hpp"
#include "sync/apply/arriving_patch.hpp"
#include "sync/diff/table_page_map.hpp"
#include "sync/session/session.hpp"

namespace dz::sync {

namespace {

constexpr char kTargetChanged[] = "sync target changed after its table list was advertised";
constexpr size_t kMaxHeldAhead = 4096;
// The type byte of `PatchData`.
constexpr uint8_t kPatchDataType = 6;

// Refusals of the responder's own state, sent to the peer first.
SyncError own_refusal(SyncTransport& transport, std::string text) {
  tell_peer(transport, text);
  return SyncError::database(StorageError::sync(std::move(text)));
}

SyncError database_failure(SyncTransport& transport, StorageError error) {
  return SyncError::database(report_database_error_to_peer(transport, std::move(error)));
}

// A large patch is written while it arrives: its entries go into the
// session's transaction as they come in, each through the checks decoding
// makes, and the patch is acknowledged only once all of it is in (decoded
// whole then unless every entry passed, see ArrivingPatch).
class Responder final : public PayloadReader {
 public:
  Responder(core::DatabaseHandle& db, SyncTransport& transport, const SessionOptions& options)
      : db_(db), transport_(transport), options_(options) {}

  uint64_t pages_read() const {
    uint64_t n = 0;
    for (const auto& [name, map] : tables_) n += map->pages_read();
    return n;
  }

  Result<std::vector<SyncedTable>, SyncError> run() {
    SyncMessage first = DZ_TRY(receive());
    if (first.is<msg::Done>()) return finish();
    if (first.is<msg::Error>()) return fail(SyncError::remote(first.as<msg::Error>().message));
    if (!first.is<msg::TableListRequest>()) return fail(SyncError::unexpected("TableListRequest", first.name()));
    if (first.as<msg::TableListRequest>().crdt_aware) {
      tell_peer(transport_, "peers use different CRDT modes");
      return fail(SyncError::handshake("peer uses a different CRDT mode"));
    }
    DZ_CHECK(advertise_tables());
    for (;;) {
      SyncMessage m = DZ_TRY(receive());
      if (m.is<msg::Done>()) {
        if (active_) return fail(SyncError::unexpected("TableSyncEnd", "Done"));
        return finish();
      }
      if (m.is<msg::Error>()) return fail(SyncError::remote(m.as<msg::Error>().message));
      if (m.is<msg::DigestRequest>()) {
        DZ_CHECK(answer_digest_request(m.as<msg::DigestRequest>().pages));
      } else if (m.is<msg::TableSyncBegin>()) {
        DZ_CHECK(begin_table(m.as<msg::TableSyncBegin>()));
      } else if (m.is<msg::TableSyncEnd>()) {
        if (!active_ || *active_ != m.as<msg::TableSyncEnd>().name) {
          DZ_CHECK(reply_error("table sync end does not match the active table"));
        } else {
          active_.reset();
        }
      } else if (m.is<msg::PatchData>()) {
        DZ_CHECK(apply(m.as<msg::PatchData>()));
      } else {
        // Leaf entries are never served to a peer: only acknowledgements
        // and errors go back, so a key holder cannot read this database.
        DZ_CHECK(reply_error("unexpected message in table sync"));
      }
    }
  }

 private:
  Result<SyncMessage, SyncError> receive() {
    arriving_.reset();
    writer_refusal_.reset();
    SyncMessage m = DZ_TRY(transport_.recv_message_reading(*this));
    if (options_.hook && !arriving_) options_.hook(ResponderPoint::MessageReceived);
    return m;
  }

  // A patch for the open table; the hook sees the message received once its
  // head is in.
  bool takes(uint8_t type, uint64_t payload_length) override {
    if (type != kPatchDataType || !active_ || judged(*active_)) return false;
    if (options_.hook) options_.hook(ResponderPoint::MessageReceived);
    arriving_.emplace(*active_, payload_length, [this]() -> txn::WriteTxn* {
      writer_refusal_ = open_writer();
      return writer_refusal_ ? nullptr : &*writer_;
    });
    return true;
  }

  void read(PayloadArrival& arrival) override { arriving_->read(arrival); }

  // Why the session's write transaction could not be had: a database error,
  // or none when the database changed since the table list.
  struct WriterRefusal {
    std::optional<StorageError> error;
  };

  // The session's one write transaction starts at the generation the table
  // list described; any commit since then refuses the session.
  std::optional<WriterRefusal> open_writer() {
    if (writer_) return std::nullopt;
    auto begun = db_.manager().begin_write(generation_);
    if (!begun) return WriterRefusal{std::move(begun).error()};
    if (!*begun) return WriterRefusal{};
    writer_.emplace(std::move(**begun));
    return std::nullopt;
  }

  SyncError refuse_writer(WriterRefusal refusal) {
    if (refusal.error) return database_failure(transport_, std::move(*refusal.error));
    return own_refusal(transport_, kTargetChanged);
  }

  bool judged(std::string_view table) const {
    return options_.patch_check != nullptr && options_.patch_check->judges(table);
  }

  // A judged patch refused drops the session's transaction: nothing of the
  // session is written.
  Result<void, SyncError> judge(const PatchView& patch) {
    auto refusal = options_.patch_check->refusal(*writer_, *active_, patch);
    if (refusal && !*refusal) return {};
    writer_.reset();
    if (!refusal) return fail(database_failure(transport_, std::move(refusal).error()));
    return fail(own_refusal(transport_, std::move(**refusal)));
  }

  Result<void, SyncError> reply_error(std::string text) { return transport_.send_message(msg::Error{std::move(text)}); }

  Result<void, SyncError> advertise_tables() {
    auto collected = collect_table_page_map(db_.manager(), db_.cancel_token());
    if (!collected) return fail(database_failure(transport_, std::move(collected).error()));
    generation_ = collected->generation;
    for (auto& map : collected->maps) {
      if (is_reserved_table_name(map->name()))
        return fail(own_refusal(transport_, fmt::format("all-table sync does not support reserved table '{}'",
                                                        utf8_lossy(map->name()))));
    }
    std::vector<TableInfo> list;
    for (auto& map : collected->maps) {
      list.push_back({map->name(), map->root(), map->root_digest()});
      map->write_leaves_ahead(false);
      tables_.emplace(map->name(), std::move(map));
    }
    sort_tables_by_name(list);
    if (auto refusal = validate_table_list(list)) return fail(own_refusal(transport_, std::move(*refusal)));
    return transport_.send_message(msg::TableListResponse{std::move(list)});
  }

  Result<void, SyncError> answer_digest_request(const std::vector<uint32_t>& pages) {
    if (!active_) return reply_error("digest request outside a table sync");
    auto it = tables_.find(*active_);
    if (it == tables_.end()) return reply_error(fmt::format("table '{}' was not advertised", utf8_lossy(*active_)));
    if (pages.size() != 1 || pages[0] == kNoRootPage) return reply_error("digest request must contain exactly one page");
    read_siblings_ahead(*it->second, pages[0]);
    auto digest = build_page_digest(*it->second, pages[0]);
    if (!digest) return reply_error(storage_error_text(digest.error()));
    if (digest->page_type == 1 && digest->children.size() > 1) siblings_[digest->children[0]] = digest->children;
    return transport_.send_message(msg::DigestResponse{{std::move(*digest)}});
  }

  // A peer asks for the digests of every child of a branch whose digest
  // differs from its own, in order, one after the other: once it asks for
  // the first child, the others are read ahead on the pool. A peer that
  // asks for first children only cannot make the maps hold more than
  // kMaxHeldAhead pages it never takes.
  void read_siblings_ahead(TablePageMap& map, uint32_t page) {
    auto it = siblings_.find(page);
    if (it == siblings_.end()) return;
    if (map.held_ahead() + it->second.size() <= kMaxHeldAhead)
      map.read_ahead(std::span<const uint32_t>(it->second).subspan(1));
    siblings_.erase(it);
  }

  Result<void, SyncError> begin_table(const msg::TableSyncBegin& m) {
    if (active_) return reply_error("nested table sync scope");
    if (m.name.empty() || m.name.size() > kMaxTableNameSize)
      return reply_error(fmt::format("invalid table sync name length {}", m.name.size()));
    if (is_reserved_table_name(m.name)) return reply_error("reserved tables cannot be synchronized directly");
    if (m.root_page == kNoRootPage && !tables_.contains(m.name)) return reply_error("table was advertised by neither peer");
    active_ = m.name;
    return {};
  }

  Result<void, SyncError> apply(const msg::PatchData& m) {
    if (!active_) return reply_error("patch outside a table sync");
    // A plain patch written whole as it arrived passed every check of
    // decoding on the way: it is not read once more.
    if (arriving_ && arriving_->decodes()) return applied_patch({*arriving_->written(), 0, 0});
    PatchView patch = DZ_TRY(report_patch_error_to_peer(PatchView::decode(m.patch), transport_));
    if (patch.crdt()) {
      tell_peer(transport_, "patch CRDT mode differs from the negotiated session");
      return fail(SyncError::handshake("patch uses a different CRDT mode"));
    }
    ApplyOutcome applied;
    if (arriving_ && arriving_->engaged()) {
      applied = DZ_TRY(arrived());
    } else {
      if (auto refusal = open_writer()) return fail(refuse_writer(std::move(*refusal)));
      if (judged(*active_)) DZ_CHECK(judge(patch));
      auto outcome = apply_patch(*writer_, *active_, patch);
      if (!outcome) {
        writer_.reset();
        return fail(database_failure(transport_, std::move(outcome).error()));
      }
      applied = *outcome;
    }
    return applied_patch(applied);
  }

  Result<void, SyncError> applied_patch(const ApplyOutcome& applied) {
    if (options_.hook) options_.hook(ResponderPoint::PatchApplied);
    synced_.push_back({*active_, applied.applied, applied.kept_local, applied.unchanged});
    return transport_.send_message(msg::PatchAck{applied.applied, applied.kept_local, applied.unchanged});
  }

  // The outcome of a patch written while it arrived, which decoded whole:
  // refused as a patch read whole would have been at the same failure.
  Result<ApplyOutcome, SyncError> arrived() {
    if (writer_refusal_) return fail(refuse_writer(std::move(*writer_refusal_)));
    if (auto written = arriving_->written()) return ApplyOutcome{*written, 0, 0};
    writer_.reset();
    // A decoded patch stops its writing only by a failed write.
    StorageError error = arriving_->error() ? *arriving_->error() : StorageError(StorageError::Kind::DatabaseCorrupted);
    return fail(database_failure(transport_, std::move(error)));
  }

  Result<std::vector<SyncedTable>, SyncError> finish() {
    if (writer_) {
      if (options_.hook) options_.hook(ResponderPoint::BeforeCommit);
      auto committed = std::move(*writer_).commit();
      writer_.reset();
      if (!committed) return fail(database_failure(transport_, std::move(committed).error()));
      if (options_.hook) options_.hook(ResponderPoint::AfterCommit);
    }
    // The initiator waits for this answer: its session succeeded only once
    // the patches are committed here.
    DZ_CHECK(transport_.send_message(msg::Done{}));
    DZ_CHECK(transport_.close());
    return std::move(synced_);
  }

  core::DatabaseHandle& db_;
  SyncTransport& transport_;
  const SessionOptions& options_;
  uint64_t generation_ = 0;
  absl::flat_hash_map<std::string, std::unique_ptr<TablePageMap>> tables_;
  std::optional<std::string> active_;
  // The children of the branches served, by their first child.
  absl::flat_hash_map<uint32_t, std::vector<uint32_t>> siblings_;
  std::optional<txn::WriteTxn> writer_;
  std::vector<SyncedTable> synced_;
  // The patch of the message being received, when it is written while it
  // arrives, and why the transaction could not be had for it.
  std::optional<ArrivingPatch> arriving_;
  std::optional<WriterRefusal> writer_refusal_;
};

}  // namespace

Result<std::vector<SyncedTable>, StorageError> serve_sync_session(core::DatabaseHandle& db, UniqueFd socket,
                                                                  const SyncKey& key, const SessionOptions& options) {
  DZ_TRY(db.node_id());
  if (auto c = configure_socket(socket.get(), options.timeout); !c) return fail(StorageError(c.error()));
  auto transport = NoiseTransport::accept(socket, key, options.noise);
  if (!transport) return fail(to_storage_error(std::move(transport).error()));
  Responder responder(db, **transport, options);
  auto result = responder.run();
  if (options.counts != nullptr) {
    options.counts->transport = (*transport)->counts();
    options.counts->pages_read = responder.pages_read();
  }
  if (!result) return fail(to_storage_error(std::move(result).error()));
  return std::move(*result);
}

}  // namespace dz::sync
