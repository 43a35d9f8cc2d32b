// What the reader, the worker and the writer of the stdio server share.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "json/json_value.hpp"
#include "mcp/protocol/in_flight.hpp"
#include "mcp/server/channel.hpp"
#include "mcp/server/server_context.hpp"
#include "mcp/server/stdio.hpp"

namespace dz::mcp {

// One admitted request on its way from the reader to the worker.
struct QueuedRequest {
  std::optional<RequestIdKey> key;
  EntryRef entry;                 // exactly when `key` is set
  CompletionSender completion;    // a legacy initialize's outcome, else empty
  json::JsonValue message;
  PendingReservation reservation;
};

// One encoded response on its way to the writer.
struct OutgoingFrame {
  std::optional<RequestIdKey> key;
  EntryRef entry;
  CompletionSender completion;
  bool success = false;   // the response has a "result"
  bool admitted = false;  // answers a request the worker took
  std::string frame;      // compact JSON text, no line end
};

struct StdioShared {
  StdioShared(const ServerContext& c, const StdioServerOptions& o)
      : context(c), options(o), requests(kMaxPendingRequests, 1), output(1, 2) {}

  const ServerContext& context;
  const StdioServerOptions options;
  InFlightRegistry registry;
  std::atomic<bool> stop{false};
  std::shared_ptr<PendingByteBudget> budget = std::make_shared<PendingByteBudget>();
  BoundedChannel<QueuedRequest> requests;  // reader -> worker
  BoundedChannel<OutgoingFrame> output;    // reader and worker -> writer
  // Admitted requests with ids that ended without an answer for a reason
  // other than the client's own cancellation.
  std::atomic<uint64_t> dropped{0};
  // A fault escaped the worker's or the writer's own code (not a request
  // handler, which answers its faults itself).
  std::atomic<bool> worker_panicked{false};
  std::atomic<bool> writer_panicked{false};
};

void run_worker(StdioShared& shared);
void run_writer(StdioShared& shared, int out_fd);

// Counts a keyed, admitted request whose answer is lost, unless the client
// cancelled it itself.
inline void count_dropped(StdioShared& shared, const EntryRef& entry) {
  if (entry && !entry->cancelled_by_client()) shared.dropped.fetch_add(1);
}

}  // namespace dz::mcp
