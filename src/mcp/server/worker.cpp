// The worker: takes admitted requests in order, one at a time, charges the
// tools/call rate limit, runs the handler and hands the encoded answer to
// the writer. The only server thread that enters the engine.
#include <chrono>

#include "mcp/protocol/frame_encoding.hpp"
#include "mcp/protocol/jsonrpc.hpp"
#include "mcp/protocol/request_id.hpp"
#include "mcp/server/handler.hpp"
#include "mcp/server/rate_limiter.hpp"
#include "mcp/server/stdio_state.hpp"

namespace dz::mcp {

namespace {

bool is_tools_call(const json::JsonValue& message) {
  if (!message.is_object()) return false;
  const json::JsonValue* method = message.as_object().find("method");
  return method != nullptr && method->is_string() && method->as_string() == "tools/call";
}

bool has_result(const json::JsonValue& response) {
  return response.is_object() && response.as_object().find("result") != nullptr;
}

// Retires a keyed request that ends here without a frame for the writer.
void retire(StdioShared& shared, QueuedRequest& request) {
  if (request.key) shared.registry.remove_if_owner(*request.key, request.entry);
}

void worker_loop(StdioShared& shared) {
  ToolRateLimiter limiter(shared.options.tool_rate_limit, std::chrono::steady_clock::now());
  const uint64_t frame_limit = shared.options.frame_limit;
  while (std::optional<QueuedRequest> next = shared.requests.receive()) {
    QueuedRequest& request = *next;
    if (request.key && request.entry->state() == EntryState::Cancelled) {
      count_dropped(shared, request.entry);
      retire(shared, request);
      continue;  // the completion closes unsent, the reservation returns
    }
    const json::JsonValue fallback_id = response_id_of(request.message);
    const CancelFlag cancel = request.entry ? request.entry->cancel_flag() : CancelFlag();

    std::optional<json::JsonValue> response;
    bool charged = false;
    if (request.key && is_tools_call(request.message)) {
      if (auto refusal = limiter.check(std::chrono::steady_clock::now()))
        response = jsonrpc_error_response(fallback_id, code::kRateLimited, "tool invocation rate limit exceeded",
                                          std::move(*refusal));
      else
        charged = true;
    }
    if (!response) {
      response = handle_request(shared.context, request.message, cancel, frame_limit, fallback_id);
      if (charged) limiter.consume();
    }

    if (!response) {
      request.completion.send(false);
      if (request.key) {
        request.entry->claim();
        retire(shared, request);
      }
      continue;
    }
    const bool success = has_result(*response);
    if (request.key && !request.entry->claim()) {
      // Cancelled while it ran: the answer is dropped.
      count_dropped(shared, request.entry);
      retire(shared, request);
      request.completion.send(false);
      continue;
    }
    OutgoingFrame frame;
    frame.key = std::move(request.key);
    frame.entry = std::move(request.entry);
    frame.completion = std::move(request.completion);
    frame.success = success;
    frame.admitted = true;
    frame.frame = encode_response_frame(std::move(*response), frame_limit);
    if (std::optional<OutgoingFrame> refused = shared.output.send(std::move(frame))) {
      // The writer is gone: nothing more can be answered.
      if (refused->key) {
        shared.registry.remove_if_owner(*refused->key, refused->entry);
        shared.dropped.fetch_add(1);
      }
      shared.stop.store(true);
      shared.registry.cancel_all_in_flight();
      return;
    }
  }
}

}  // namespace

void run_worker(StdioShared& shared) {
  try {
    worker_loop(shared);
  } catch (...) {
    // Nothing more can run: stop the reader and give up what is pending.
    shared.worker_panicked.store(true);
    shared.stop.store(true);
    shared.registry.cancel_all_in_flight();
  }
  shared.output.drop_sender();
  // Requests still queued after the writer went away are dropped unrun.
  for (QueuedRequest& left : shared.requests.drop_receiver()) {
    if (left.key) {
      count_dropped(shared, left.entry);
      retire(shared, left);
    }
  }
}

}  // namespace dz::mcp
