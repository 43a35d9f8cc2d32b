// serve_stdio and the frame reader. The reader owns standard input: it cuts
// it into frames, parses them, keeps the connection's mode (legacy or
// modern, initialized or not), handles the two steering notifications,
// registers ids, enforces the admission limits and queues the rest for the
// worker. It never waits on the request queue: a full queue is answered
// "server is busy". It waits only on the outcome of a legacy initialize.
#include "mcp/server/stdio.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

#include "base/utf8.hpp"
#include "json/json_reader.hpp"
#include "json/json_writer.hpp"
#include "mcp/protocol/deep_frame.hpp"
#include "mcp/protocol/frame_encoding.hpp"
#include "mcp/protocol/jsonrpc.hpp"
#include "mcp/protocol/white_space.hpp"
#include "mcp/server/diagnostics.hpp"
#include "mcp/server/metadata.hpp"
#include "mcp/server/server_info.hpp"
#include "mcp/server/stdio_state.hpp"

namespace dz::mcp {

namespace {

using json::JsonObject;
using json::JsonValue;

constexpr size_t kMaxIdBytes = 256;
constexpr size_t kInputChunk = 65536;

enum class ConnectionMode : uint8_t {
  Undecided,
  Discovered,
  LegacyInitializing,
  LegacyAwaitingInitialized,
  LegacyReady,
  Modern,
};

// Standard input cut into lines, read in chunks with raw reads. A line
// over the frame limit is skipped to its newline without being kept. When a
// stop descriptor is given it is watched beside the input: once it is
// readable, input counts as ended.
class FrameSource {
 public:
  FrameSource(int fd, int stop_fd, uint64_t limit) : fd_(fd), stop_fd_(stop_fd), limit_(limit), buffer_(kInputChunk) {}

  enum class Outcome { Frame, Oversized, End, Failed };

  // The next line without its newline into `line`; a failure sets `error`.
  Outcome next(std::string& line, StdioError& error) {
    line.clear();
    bool gathered = false;
    bool oversized = false;
    for (;;) {
      if (pos_ == len_) {
        if (stopped()) return Outcome::End;
        const ssize_t n = ::read(fd_, buffer_.data(), buffer_.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EBADF) {
          error = {StdioError::Kind::Io, std::strerror(errno)};
          return Outcome::Failed;
        }
        if (n <= 0) {  // end of input; a closed descriptor counts as one
          if (!gathered) return Outcome::End;
          error = {StdioError::Kind::Io, "stdio frame ended before newline delimiter"};
          return Outcome::Failed;
        }
        pos_ = 0;
        len_ = static_cast<size_t>(n);
      }
      const char* start = buffer_.data() + pos_;
      const void* nl = std::memchr(start, '\n', len_ - pos_);
      const size_t chunk = nl ? static_cast<size_t>(static_cast<const char*>(nl) - start) : len_ - pos_;
      gathered = true;
      if (!oversized && line.size() + chunk > limit_) {
        oversized = true;
        line.clear();
        line.shrink_to_fit();
      }
      if (!oversized) line.append(start, chunk);
      pos_ += chunk;
      if (nl) {
        ++pos_;
        return oversized ? Outcome::Oversized : Outcome::Frame;
      }
    }
  }

 private:
  // Waits until input or the stop descriptor is readable; true for the stop.
  bool stopped() {
    if (stop_fd_ < 0) return false;
    pollfd watched[2] = {{fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    while (::poll(watched, 2, -1) < 0) {
      if (errno != EINTR) return false;  // the read that follows reports the fault
    }
    return (watched[1].revents & POLLIN) != 0;
  }

  int fd_;
  int stop_fd_;
  uint64_t limit_;
  std::vector<char> buffer_;
  size_t pos_ = 0;
  size_t len_ = 0;
};

bool is_string_member(const JsonObject& o, std::string_view key, std::string_view value) {
  const JsonValue* v = o.find(key);
  return v != nullptr && v->is_string() && v->as_string() == value;
}

bool params_absent_or_object(const JsonObject& o) {
  const JsonValue* p = o.find("params");
  return p == nullptr || p->is_object();
}

class FrameReader {
 public:
  explicit FrameReader(StdioShared& shared) : shared_(shared) {}

  Result<void, StdioError> run(int in_fd, int stop_fd) {
    FrameSource source(in_fd, stop_fd, shared_.options.frame_limit);
    std::string line;
    line.reserve(static_cast<size_t>(std::min<uint64_t>(shared_.options.frame_limit, 8192)));
    while (!shared_.stop.load()) {
      StdioError error;
      switch (source.next(line, error)) {
        case FrameSource::Outcome::End: return {};
        case FrameSource::Outcome::Failed: return fail(std::move(error));
        case FrameSource::Outcome::Frame: break;
        case FrameSource::Outcome::Oversized:
          // The line is gone; the client learns why and may go on.
          if (!answer(JsonValue::null(), code::kInvalidRequest,
                      "invalid request: frame exceeds " + std::to_string(shared_.options.frame_limit) + " bytes"))
            return {};
          continue;
      }
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!take_frame(line)) return {};
    }
    return {};
  }

 private:
  // One frame; false when the reader is to stop (the writer or the worker
  // is gone).
  bool take_frame(std::string_view frame) {
    if (!utf8_valid(frame)) return answer_parse_error();
    if (is_blank(frame)) return true;
    auto parsed = json::json_from_str_verbatim(frame);
    if (!parsed) {
      if (parsed.error().code == json::JsonErrorCode::RecursionLimitExceeded) return answer_too_deep(frame);
      return answer_parse_error();
    }
    JsonValue message = std::move(*parsed);

    std::optional<ConnectionMode> new_mode;
    bool wants_completion = false;
    std::optional<RequestIdKey> key;
    if (message.is_object()) {
      const JsonObject& o = message.as_object();
      const JsonValue* id = o.find("id");
      if (id != nullptr) key = request_id_key(*id);
      if (key) {
        auto id_text = json::render_json(*id);
        if (!id_text || id_text->size() > kMaxIdBytes)
          return answer(JsonValue::null(), code::kInvalidRequest,
                        "invalid request: serialized id exceeds " + std::to_string(kMaxIdBytes) + " bytes");
      }
      if (id == nullptr && take_notification(o)) return true;
      if (key && is_string_member(o, "jsonrpc", "2.0") && params_absent_or_object(o) && o.find("method") &&
          o.find("method")->is_string()) {
        bool consumed = false;
        if (!check_mode(message, *id, new_mode, wants_completion, consumed)) return false;
        if (consumed) return true;
      }
    }

    EntryRef entry;
    if (key) {
      const JsonValue* method = message.as_object().find("method");
      const bool initialize = method != nullptr && method->is_string() && method->as_string() == "initialize";
      entry = shared_.registry.register_id(*key, !initialize);
      if (!entry) return answer(JsonValue::null(), code::kInvalidRequest, "invalid request: duplicate in-flight id");
    }
    if (!shared_.budget->reserve(frame.size()))
      return answer_busy(message, key, entry, "pending byte budget exceeded", CompletionSender());

    std::shared_ptr<Completion> completion = wants_completion ? std::make_shared<Completion>() : nullptr;
    QueuedRequest request{key, entry, CompletionSender(completion), std::move(message),
                          PendingReservation(shared_.budget, frame.size())};
    switch (shared_.requests.try_send(request)) {
      case BoundedChannel<QueuedRequest>::TrySend::Full: {
        request.reservation.release();
        const bool sent = answer_busy(request.message, key, entry, "request queue is full", std::move(request.completion));
        if (!sent) return false;
        if (completion) completion->wait();  // false: the mode stays
        return true;
      }
      case BoundedChannel<QueuedRequest>::TrySend::Closed:
        if (key) shared_.registry.remove_if_owner(*key, entry);
        return false;
      case BoundedChannel<QueuedRequest>::TrySend::Sent:
        break;
    }
    const ConnectionMode before = mode_;
    if (new_mode) mode_ = *new_mode;
    if (completion) {
      const std::optional<bool> outcome = completion->wait();
      if (!outcome) return false;
      mode_ = *outcome ? ConnectionMode::LegacyAwaitingInitialized : before;
    }
    return true;
  }

  // The notifications the reader consumes; false for a malformed object
  // without an id, which the handler answers.
  bool take_notification(const JsonObject& o) {
    if (is_string_member(o, "method", "notifications/cancelled")) {
      const JsonValue* params = o.find("params");
      if (is_string_member(o, "jsonrpc", "2.0") && params != nullptr && params->is_object()) {
        const JsonObject& p = params->as_object();
        const JsonValue* reason = p.find("reason");
        const JsonValue* request_id = p.find("requestId");
        if ((reason == nullptr || reason->is_string()) && request_id != nullptr)
          if (auto target = request_id_key(*request_id)) shared_.registry.cancel(*target);
      }
      return true;
    }
    if (!is_string_member(o, "jsonrpc", "2.0") || !params_absent_or_object(o)) return false;
    if (is_string_member(o, "method", "notifications/initialized")) {
      const JsonValue* params = o.find("params");
      const JsonValue* meta = params != nullptr ? params->as_object().find("_meta") : nullptr;
      if (meta == nullptr || meta->is_object()) {
        if (mode_ == ConnectionMode::LegacyAwaitingInitialized) mode_ = ConnectionMode::LegacyReady;
        return true;
      }
      return false;
    }
    const JsonValue* method = o.find("method");
    return method != nullptr && method->is_string();
  }

  // The connection-mode rules of a well-formed request with an id. Sets
  // `consumed` when the frame was answered here; false when the reader is to
  // stop.
  bool check_mode(const JsonValue& message, const JsonValue& id, std::optional<ConnectionMode>& new_mode,
                  bool& wants_completion, bool& consumed) {
    const std::string& method = message.as_object().find("method")->as_string();
    const bool modern_keys = has_modern_meta_keys(message);
    auto refuse = [&](const char* text) {
      consumed = true;
      return answer(id, code::kInvalidRequest, text);
    };
    switch (mode_) {
      case ConnectionMode::Undecided:
      case ConnectionMode::Discovered: {
        auto verdict = validate_request_meta(message, method, id);
        if (!verdict) return true;  // the handler answers the same error
        if (*verdict) {
          new_mode = method == "server/discover" ? ConnectionMode::Discovered : ConnectionMode::Modern;
          return true;
        }
        if (method != "initialize") return refuse("legacy stdio connections must initialize before other requests");
        auto params = validate_initialize_params(message);
        if (!params) {
          consumed = true;
          return answer(id, code::kInvalidParams, params.error());
        }
        new_mode = ConnectionMode::LegacyInitializing;
        wants_completion = true;
        return true;
      }
      case ConnectionMode::LegacyInitializing:
        return true;  // never seen: the reader waits while initializing
      case ConnectionMode::LegacyAwaitingInitialized:
        if (method == "ping" && !modern_keys) return true;
        return refuse("legacy initialization is incomplete: send notifications/initialized first");
      case ConnectionMode::LegacyReady:
        if (modern_keys) return refuse("modern request metadata is not valid on a legacy stdio connection");
        if (method == "initialize") return refuse("legacy initialization has already completed");
        return true;
      case ConnectionMode::Modern:
        if (!modern_keys) return refuse("modern stdio requests require per-request protocol metadata");
        return true;
    }
    return true;
  }

  bool answer_parse_error() { return answer(JsonValue::null(), code::kParseError, "parse error: invalid JSON"); }

  // Valid JSON nested past the reader's limit is a request refused with
  // its own id (when it has a usable one), so that the client waiting for
  // that id learns why; anything else past the limit is a parse error.
  bool answer_too_deep(std::string_view frame) {
    std::optional<DeepFrame> deep = read_deep_frame(frame);
    if (!deep) return answer_parse_error();
    JsonValue id = JsonValue::null();
    if (deep->id && request_id_key(*deep->id)) {
      auto id_text = json::render_json(*deep->id);
      if (id_text && id_text->size() <= kMaxIdBytes) id = std::move(*deep->id);
    }
    return answer(id, code::kInvalidRequest,
                  "invalid request: JSON nests deeper than " + std::to_string(json::kMaxJsonDepth) + " levels");
  }

  bool answer(const JsonValue& id, int64_t error_code, std::string message) {
    OutgoingFrame frame;
    frame.frame = encode_response_frame(jsonrpc_error_response(id, error_code, std::move(message)),
                                        shared_.options.frame_limit);
    return send_to_writer(std::move(frame));
  }

  // A busy answer for a registered request is sent only when it can still
  // be claimed (the client may have cancelled it meanwhile).
  bool answer_busy(const JsonValue& message, const std::optional<RequestIdKey>& key, const EntryRef& entry,
                   std::string_view reason, CompletionSender completion) {
    if (key && !entry->claim()) {
      shared_.registry.remove_if_owner(*key, entry);
      return true;
    }
    OutgoingFrame frame;
    frame.key = key;
    frame.entry = entry;
    frame.completion = std::move(completion);
    frame.frame = encode_response_frame(server_busy_error(response_id_of(message), reason), shared_.options.frame_limit);
    return send_to_writer(std::move(frame));
  }

  bool send_to_writer(OutgoingFrame frame) {
    std::optional<OutgoingFrame> refused = shared_.output.send(std::move(frame));
    if (!refused) return true;
    shared_.stop.store(true);
    if (refused->key) shared_.registry.remove_if_owner(*refused->key, refused->entry);
    shared_.registry.cancel_all_in_flight();
    return false;
  }

  StdioShared& shared_;
  ConnectionMode mode_ = ConnectionMode::Undecided;
};

}  // namespace

Result<void, StdioError> serve_stdio(const ServerContext& context, const StdioServerOptions& options, int in_fd,
                                     int out_fd, int stop_fd) {
  if (options.frame_limit < 512 || options.tool_rate_limit == 0)
    return fail(StdioError{StdioError::Kind::Io,
                           "stdio frame limit must be at least 512 bytes and tool rate limit must be non-zero"});
  StdioShared shared(context, options);
  std::thread worker;
  std::thread writer;
  try {
    worker = std::thread([&] { run_worker(shared); });
    writer = std::thread([&] { run_writer(shared, out_fd); });
  } catch (const std::system_error& e) {
    // No thread, no server: the worker, if it started, ends on the closed
    // queue without having taken anything.
    shared.requests.drop_sender();
    shared.output.drop_sender();
    if (worker.joinable()) worker.join();
    return fail(StdioError{StdioError::Kind::Io, std::string("start server thread: ") + e.what()});
  }

  Result<void, StdioError> read = FrameReader(shared).run(in_fd, stop_fd);
  // A clean end of input answers every admitted request first; a reader
  // error cancels what is pending.
  if (!read) shared.registry.cancel_all_in_flight();
  shared.requests.drop_sender();
  shared.output.drop_sender();
  worker.join();
  writer.join();

  const uint64_t dropped = shared.dropped.load();
  const std::string dropped_text = std::to_string(dropped) + " admitted requests were dropped without an answer";
  if (!read) {
    if (dropped > 0) diagnostic(dropped_text);
    return read;
  }
  if (shared.worker_panicked.load()) return fail(StdioError{StdioError::Kind::Io, "stdio worker panicked"});
  if (shared.writer_panicked.load()) return fail(StdioError{StdioError::Kind::Io, "stdio writer panicked"});
  if (dropped > 0) return fail(StdioError{StdioError::Kind::Dropped, dropped_text});
  return {};
}

}  // namespace dz::mcp
