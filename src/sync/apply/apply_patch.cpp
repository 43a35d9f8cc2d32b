#include "sync/apply/apply_patch.hpp"

#include <algorithm>
#include <vector>
#include <ranges>

#include "base/le.hpp"
#include "sync/apply/plain_patch_writer.hpp"

namespace dz::sync {

namespace {

struct StoredCrdt {
  EntryKind kind;
  CrdtVersion version;
  Bytes canonical;
};

// A stored value counts as a CRDT value when it is long enough and its
// kind byte is valid; its padding and any tombstone tail are not trusted.
std::optional<StoredCrdt> read_stored_crdt(const Bytes& v) {
  if (v.size() < kCrdtValueHeaderSize || v[0] > 1) return std::nullopt;
  StoredCrdt s;
  s.kind = static_cast<EntryKind>(v[0]);
  s.version = {static_cast<int64_t>(load_be64(v.data() + 4)), static_cast<int32_t>(load_be32(v.data() + 12)),
               load_be64(v.data() + 16)};
  const Bytes payload = s.kind == EntryKind::Put ? Bytes(v.begin() + kCrdtValueHeaderSize, v.end()) : Bytes{};
  s.canonical = encode_crdt_value(s.version, s.kind, payload);
  return s;
}

Result<void, StorageError> keep_stored(txn::WriteTxn& txn, std::string_view table, std::span<const uint8_t> key,
                                       const Bytes& stored, const StoredCrdt& s) {
  if (stored != s.canonical) DZ_CHECK(txn.table_insert(table, key, s.canonical));
  return {};
}

Result<void, StorageError> apply_crdt_entry(txn::WriteTxn& txn, std::string_view table, const PatchEntryView& e,
                                            ApplyOutcome& out) {
  std::optional<Bytes> stored = DZ_TRY(txn.table_get(table, e.key));
  std::optional<StoredCrdt> s = stored ? read_stored_crdt(*stored) : std::nullopt;
  if (!s) {
    DZ_CHECK(txn.table_insert(table, e.key, e.value));
    ++out.applied;
    return {};
  }
  int order = compare_versions(s->version, *e.version);
  if (order == 0) {
    // At equal versions the greater bytes win: a tombstone (kind 1) beats a
    // put, and of two puts the greater payload.
    order = std::lexicographical_compare(e.value.begin(), e.value.end(), s->canonical.begin(), s->canonical.end()) ? 1
            : std::ranges::equal(e.value, s->canonical)                                                            ? 0
                                                                                                                    : -1;
    if (order == 0) {
      DZ_CHECK(keep_stored(txn, table, e.key, *stored, *s));
      ++out.unchanged;
      return {};
    }
  }
  if (order > 0) {
    DZ_CHECK(keep_stored(txn, table, e.key, *stored, *s));
    ++out.kept_local;
  } else {
    DZ_CHECK(txn.table_insert(table, e.key, e.value));
    ++out.applied;
  }
  return {};
}

// Sends a patch known to decode and waits for the peer's answer.
Result<msg::PatchAck, SyncError> send_patch(Bytes&& patch, SyncTransport& transport) {
  DZ_CHECK(transport.send_message(msg::PatchData{std::move(patch)}));
  SyncMessage reply = DZ_TRY(transport.recv_message());
  if (reply.is<msg::PatchAck>()) return reply.as<msg::PatchAck>();
  if (reply.is<msg::Error>()) return fail(SyncError::remote(reply.as<msg::Error>().message));
  return fail(SyncError::unexpected("PatchAck", reply.name()));
}

}  // namespace

Result<ApplyOutcome, StorageError> apply_patch(txn::WriteTxn& txn, std::string_view table, const PatchView& patch) {
  if (!patch.validated())
    if (auto v = patch.validate(); !v) return fail(StorageError::sync(v.error().display()));
  if (auto c = txn.create_table(table); !c && !c.error().is(StorageError::Kind::TableAlreadyExists))
    return fail(c.error());
  ApplyOutcome out;
  if (patch.crdt()) {
    for (const PatchEntryView& e : patch) DZ_CHECK(apply_crdt_entry(txn, table, e, out));
    return out;
  }
  PlainPatchWriter writer(txn, table);
  for (const PatchEntryView& e : patch) DZ_CHECK(writer.add(e));
  out.applied = DZ_TRY(writer.finish());
  return out;
}

std::string storage_error_text(const StorageError& error) { return error.display(); }

void tell_peer(SyncTransport& transport, std::string text) {
  (void)transport.send_message(msg::Error{std::move(text)});
}

StorageError report_database_error_to_peer(SyncTransport& transport, StorageError error) {
  tell_peer(transport, storage_error_text(error));
  return error;
}

Result<msg::PatchAck, SyncError> push_patch_to_peer(Bytes&& patch, SyncTransport& transport) {
  auto refuse = [&](PatchError e) -> Result<msg::PatchAck, SyncError> {
    tell_peer(transport, e.display());
    return fail(SyncError::patch(std::move(e)));
  };
  if (auto view = PatchView::decode(patch); !view) return refuse(view.error());
  return send_patch(std::move(patch), transport);
}

Result<msg::PatchAck, SyncError> push_diff_to_peer(EncodedDiff&& entries, uint64_t source_node_id,
                                                   SyncTransport& transport) {
  return send_patch(std::move(entries).into_patch(source_node_id), transport);
}

}  // namespace dz::sync
