// The worker: takes admitted requests in order, one at a time, charges the
// tools/call rate limit, runs the handler and hands the encoded answer to
// the writer. The only server thread that enters the engine.
//
// Plain mem_remember calls found queued one behind another run as a group
// (`memory/remember_group.hpp`): one write transaction and one flush for
// all of them, each answered as it would have been alone, only after it.
#include <chrono>
#include <deque>
#include <vector>

#include "mcp/protocol/frame_encoding.hpp"
#include "mcp/protocol/jsonrpc.hpp"
#include "mcp/protocol/request_id.hpp"
#include "mcp/server/handler.hpp"
#include "mcp/server/memory/remember_group.hpp"
#include "mcp/server/rate_limiter.hpp"
#include "mcp/server/stdio_state.hpp"
#include "mcp/server/tool.hpp"
#include "mem/atoms/atom_operations.hpp"

namespace dz::mcp {

namespace {

// At most this many calls share one write; the rest form the next group.
constexpr size_t kMaxRememberGroup = 64;

bool is_tools_call(const json::JsonValue& message) {
  if (!message.is_object()) return false;
  const json::JsonValue* method = message.as_object().find("method");
  return method != nullptr && method->is_string() && method->as_string() == "tools/call";
}

bool has_result(const json::JsonValue& response) {
  return response.is_object() && response.as_object().find("result") != nullptr;
}

// A tool result that reports the call's work as done ("isError" false) for
// a tool that may change what is stored: the change is made, so its answer
// (a receipt, the new ids) is owed even to a client that cancelled the call
// meanwhile. Engine writes commit whole or not at all, and a write stopped
// by the cancellation comes back as an error result instead.
bool reports_done_write(const json::JsonValue& message, const json::JsonValue& response) {
  if (!is_tools_call(message) || !has_result(response)) return false;
  const json::JsonValue& result = *response.as_object().find("result");
  const json::JsonValue* is_error = result.is_object() ? result.as_object().find("isError") : nullptr;
  if (is_error == nullptr || !is_error->is_bool() || is_error->as_bool()) return false;
  const json::JsonValue* params = message.as_object().find("params");
  const json::JsonValue* name = params != nullptr && params->is_object() ? params->as_object().find("name") : nullptr;
  return name != nullptr && name->is_string() && tool_may_write(name->as_string());
}

// A keyed mem_remember call without an idempotency key or sources: the only
// calls a remember group takes (the tool itself checks the rest).
bool plain_remember_call(const QueuedRequest& request) {
  if (!request.key || request.entry->state() == EntryState::Cancelled || !is_tools_call(request.message)) return false;
  const json::JsonValue* params = request.message.as_object().find("params");
  if (params == nullptr || !params->is_object()) return false;
  const json::JsonValue* name = params->as_object().find("name");
  if (name == nullptr || !name->is_string() || name->as_string() != "mem_remember") return false;
  const json::JsonValue* arguments = params->as_object().find("arguments");
  if (arguments == nullptr || !arguments->is_object()) return false;
  const json::JsonValue* key = arguments->as_object().find("idempotency_key");
  if (key != nullptr && !key->is_null()) return false;
  const json::JsonValue* sources = arguments->as_object().find("sources");
  return sources == nullptr || (sources->is_array() && sources->as_array().empty());
}

// Retires a keyed request that ends here without a frame for the writer.
void retire(StdioShared& shared, QueuedRequest& request) {
  if (request.key) shared.registry.remove_if_owner(*request.key, request.entry);
}

// A request taken from the queue; `charged` once the rate limit counted it
// (a remember group's member that then runs alone is not counted again).
struct Turn {
  QueuedRequest request;
  bool charged = false;
};

class Worker {
 public:
  explicit Worker(StdioShared& shared)
      : shared_(shared),
        limiter_(shared.options.tool_rate_limit, std::chrono::steady_clock::now()),
        frame_limit_(shared.options.frame_limit) {}

  void run() {
    while (std::optional<Turn> next = take()) {
      bool writer_alive;
      if (!next->charged && shared_.context.engine && plain_remember_call(next->request))
        writer_alive = run_remember_group(gather(std::move(*next)));
      else
        writer_alive = run_one(std::move(*next));
      if (!writer_alive) break;
    }
  }

  // Taken but never run: dropped like the requests still queued.
  ~Worker() {
    for (Turn& left : backlog_) {
      if (left.request.key) {
        count_dropped(shared_, left.request.entry);
        retire(shared_, left.request);
      }
    }
  }

 private:
  std::optional<Turn> take() {
    if (!backlog_.empty()) {
      Turn turn = std::move(backlog_.front());
      backlog_.pop_front();
      return turn;
    }
    std::optional<QueuedRequest> next = shared_.requests.receive();
    if (!next) return std::nullopt;
    return Turn{std::move(*next)};
  }

  // `first` and the uncharged plain remembers queued right behind it now.
  std::vector<Turn> gather(Turn first) {
    std::vector<Turn> turns;
    turns.push_back(std::move(first));
    while (turns.size() < kMaxRememberGroup) {
      std::optional<Turn> more;
      if (!backlog_.empty()) {
        more = std::move(backlog_.front());
        backlog_.pop_front();
      } else if (std::optional<QueuedRequest> queued = shared_.requests.try_receive()) {
        more = Turn{std::move(*queued)};
      } else {
        break;
      }
      if (more->charged || !plain_remember_call(more->request)) {
        backlog_.push_front(std::move(*more));
        break;
      }
      turns.push_back(std::move(*more));
    }
    return turns;
  }

  // False when the writer is gone and nothing more can be answered.
  bool run_one(Turn turn) {
    QueuedRequest& request = turn.request;
    if (request.key && request.entry->state() == EntryState::Cancelled) {
      count_dropped(shared_, request.entry);
      retire(shared_, request);
      return true;  // the completion closes unsent, the reservation returns
    }
    const json::JsonValue fallback_id = response_id_of(request.message);
    std::optional<json::JsonValue> response;
    bool charge = false;
    if (!turn.charged && request.key && is_tools_call(request.message)) {
      if (auto refusal = limiter_.check(std::chrono::steady_clock::now()))
        response = jsonrpc_error_response(fallback_id, code::kRateLimited, "tool invocation rate limit exceeded",
                                          std::move(*refusal));
      else
        charge = true;
    }
    if (!response) {
      response = handle_request(shared_.context, request.message, cancel_of(request), frame_limit_, fallback_id);
      if (charge) limiter_.consume();
    }
    return answer(request, std::move(response));
  }

  // Collects the leading turns that the rate limit admits and whose tool
  // hands over a plain atom, stores their atoms in one write and answers
  // them; a group of one, or one whose write failed, runs alone. The first
  // turn that did not join runs alone next, and those after it go back to
  // the backlog.
  bool run_remember_group(std::vector<Turn> turns) {
    memory::RememberGroup group;
    std::vector<Turn> members;
    size_t joined = 0;
    for (; joined < turns.size(); ++joined) {
      QueuedRequest& request = turns[joined].request;
      // Cancelled while queued: it runs alone, which drops it unrun.
      if (request.entry->state() == EntryState::Cancelled) break;
      if (limiter_.check(std::chrono::steady_clock::now())) break;
      bool asked = false;
      {
        memory::RememberGroup::Scope collecting(group, std::nullopt);
        (void)handle_request(shared_.context, request.message, cancel_of(request), frame_limit_,
                             response_id_of(request.message));
        asked = collecting.asked();
      }
      if (!asked) break;
      limiter_.consume();
      turns[joined].charged = true;
      members.push_back(std::move(turns[joined]));
    }
    for (size_t i = turns.size(); i-- > joined + 1;) backlog_.push_front(std::move(turns[i]));
    if (!answer_members(group, members)) return false;
    return joined == turns.size() || run_one(std::move(turns[joined]));
  }

  bool answer_members(memory::RememberGroup& group, std::vector<Turn>& members) {
    std::optional<std::vector<int64_t>> ids;
    if (members.size() > 1) ids = store(group);
    if (!ids) {
      for (Turn& member : members)
        if (!run_one(std::move(member))) return false;
      return true;
    }
    for (size_t i = 0; i < members.size(); ++i) {
      QueuedRequest& request = members[i].request;
      std::optional<json::JsonValue> response;
      {
        memory::RememberGroup::Scope answering(group, (*ids)[i]);
        response = handle_request(shared_.context, request.message, cancel_of(request), frame_limit_,
                                  response_id_of(request.message));
      }
      if (!answer(request, std::move(response))) return false;
    }
    return true;
  }

  // The group's atoms stored in one transaction, their ids in request
  // order; nothing when the write failed and left nothing behind.
  std::optional<std::vector<int64_t>> store(const memory::RememberGroup& group) {
    std::optional<std::vector<int64_t>> ids;
    try {
      run_in_request_scopes(shared_.context, CancelFlag(), frame_limit_, [&] {
        auto stored = mem::remember_batch(*shared_.context.engine, shared_.context.region, group.atoms());
        if (stored && stored->size() == group.atoms().size()) ids = std::move(*stored);
      });
    } catch (...) {
      ids.reset();
    }
    return ids;
  }

  static CancelFlag cancel_of(const QueuedRequest& request) {
    return request.entry ? request.entry->cancel_flag() : CancelFlag();
  }

  // Hands the request's answer to the writer; false when the writer is gone.
  bool answer(QueuedRequest& request, std::optional<json::JsonValue> response) {
    if (!response) {
      request.completion.send(false);
      if (request.key) {
        request.entry->claim();
        retire(shared_, request);
      }
      return true;
    }
    const bool success = has_result(*response);
    // Cancelled while it ran: the answer is dropped, unless the client's
    // cancellation came after the call's change was made.
    if (request.key && !request.entry->claim() &&
        !(request.entry->cancelled_by_client() && reports_done_write(request.message, *response))) {
      count_dropped(shared_, request.entry);
      retire(shared_, request);
      request.completion.send(false);
      return true;
    }
    OutgoingFrame frame;
    frame.key = std::move(request.key);
    frame.entry = std::move(request.entry);
    frame.completion = std::move(request.completion);
    frame.success = success;
    frame.admitted = true;
    frame.frame = encode_response_frame(std::move(*response), frame_limit_);
    if (std::optional<OutgoingFrame> refused = shared_.output.send(std::move(frame))) {
      // The writer is gone: nothing more can be answered.
      if (refused->key) {
        shared_.registry.remove_if_owner(*refused->key, refused->entry);
        shared_.dropped.fetch_add(1);
      }
      shared_.stop.store(true);
      shared_.registry.cancel_all_in_flight();
      return false;
    }
    return true;
  }

  StdioShared& shared_;
  ToolRateLimiter limiter_;
  const uint64_t frame_limit_;
  std::deque<Turn> backlog_;
};

}  // namespace

void run_worker(StdioShared& shared) {
  try {
    Worker(shared).run();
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
