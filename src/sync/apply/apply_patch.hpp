// Moving a patch across a session and making it take effect: the initiator
// pushes it and waits for the acknowledgement; the responder writes it into
// one table of its session's write transaction. A plain patch stores or
// deletes each key; a CRDT patch keeps, key by key, whichever of the stored
// and the incoming value carries the greater version.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "storage/error.hpp"
#include "sync/diff/encoded_diff.hpp"
#include "sync/patch/patch_view.hpp"
#include "sync/patch/sync_patch.hpp"
#include "sync/protocol/sync_error.hpp"
#include "sync/protocol/sync_message.hpp"
#include "sync/transport/sync_transport.hpp"
#include "txn/write_txn.hpp"

namespace dz::sync {

struct ApplyOutcome {
  uint64_t applied = 0;     // incoming value or deletion written
  uint64_t kept_local = 0;  // CRDT: the stored value won
  uint64_t unchanged = 0;   // CRDT: equal to the stored value
};

// Validates a view that decoding did not make (a decoded one passed the
// same checks), creates the table when missing, then writes every entry. On
// an error the transaction may hold part of the patch: the caller drops it.
Result<ApplyOutcome, StorageError> apply_patch(txn::WriteTxn& txn, std::string_view table, const PatchView& patch);

// Checks the encoded patch as decoding would, sends it as `PatchData` and
// waits for the peer's `PatchAck`. A patch that cannot be sent is reported
// to the peer before the error is returned.
Result<msg::PatchAck, SyncError> push_patch_to_peer(Bytes&& patch, SyncTransport& transport);
// `push_patch_to_peer` of the patch of a diff's entries from
// `source_node_id`. Every entry was checked against the limits as the diff
// collected it, and the diff's limits keep the patch within the payload
// limit, so the patch decodes and is sent without being read again.
Result<msg::PatchAck, SyncError> push_diff_to_peer(EncodedDiff&& entries, uint64_t source_node_id,
                                                   SyncTransport& transport);

std::string storage_error_text(const StorageError& error);
// Sends the error's text as an `Error` message (a failed send is ignored)
// and gives the error back.
StorageError report_database_error_to_peer(SyncTransport& transport, StorageError error);
template <class T>
Result<T, StorageError> report_failed_result_to_peer(Result<T, StorageError> result, SyncTransport& transport) {
  if (!result) return fail(report_database_error_to_peer(transport, std::move(result).error()));
  return result;
}
// Sends an `Error` message, ignoring a failure of the send.
void tell_peer(SyncTransport& transport, std::string text);
// A decoded patch passes; a decoding error is sent to the peer and
// returned as a patch error.
template <class T>
Result<T, SyncError> report_patch_error_to_peer(Result<T, PatchError> decoded, SyncTransport& transport) {
  if (!decoded) {
    tell_peer(transport, decoded.error().display());
    return fail(SyncError::patch(std::move(decoded).error()));
  }
  return std::move(*decoded);
}

}  // namespace dz::sync
