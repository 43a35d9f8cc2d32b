#include "mcp/protocol/frame_encoding.hpp"

#include "json/json_io.hpp"
#include "json/json_writer.hpp"
#include "mcp/protocol/jsonrpc.hpp"

namespace dz::mcp {

namespace {

using json::JsonValue;

// A growable buffer that refuses any write that would pass the limit and is
// left unchanged by it.
class LimitedBuffer final : public json::JsonByteSink {
 public:
  explicit LimitedBuffer(uint64_t limit) : limit_(limit) { text_.reserve(static_cast<size_t>(std::min<uint64_t>(limit, 8192))); }
  Result<void, std::string> write(std::string_view bytes) override {
    if (bytes.empty()) return {};
    if (bytes.size() > limit_ - text_.size()) return fail(std::string("response is too large"));
    text_.append(bytes);
    return {};
  }
  std::string take() { return std::move(text_); }

 private:
  std::string text_;
  const uint64_t limit_;
};

// The 98-byte last resort, for limits too small for any built error.
constexpr std::string_view kFallbackFrame =
    R"({"jsonrpc":"2.0","id":null,"error":{"code":-32603,"message":"response exceeds stdio frame limit"}})";

}  // namespace

std::optional<std::string> encode_json_limited(const JsonValue& value, uint64_t limit) {
  LimitedBuffer buffer(limit);
  if (!json::write_json(value, buffer, json::JsonStyle::Compact)) return std::nullopt;
  return buffer.take();
}

std::string encode_response_frame(JsonValue response, uint64_t frame_limit) {
  JsonValue id;
  if (response.is_object())
    if (const JsonValue* found = response.as_object().find("id")) id = *found;
  if (auto text = encode_json_limited(response, frame_limit)) return std::move(*text);
  JsonValue with_data = jsonrpc_error_response(
      id, code::kInternalError, "response exceeds stdio frame limit",
      json_object({{"hint", json_str("narrow the query or lower its limit")},
                   {"maxFrameBytes", JsonValue::from_u64(frame_limit)}}));
  if (auto text = encode_json_limited(with_data, frame_limit)) return std::move(*text);
  JsonValue bare = jsonrpc_error_response(JsonValue::null(), code::kInternalError, "response exceeds stdio frame limit");
  if (auto text = encode_json_limited(bare, frame_limit)) return std::move(*text);
  return std::string(kFallbackFrame);
}

}  // namespace dz::mcp
