// The one interface through which callers talk to a language model, the error
// every implementation reports, and the identity record that names the
// provider, endpoint and request defaults behind a call.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "llm/lib/completion.hpp"

namespace dz::llm {

struct LlmClientError {
  enum class Kind : uint8_t {
    Unsupported,  // the request cannot be expressed on the client's wire
    Backend,      // the provider's answer (or the mock's script) failed the call
    Http,         // a status outside 200 to 299
    Transport,    // the request or response did not travel
  };

  Kind kind = Kind::Backend;
  // Unsupported, Backend, Transport: the text; Http: the (bounded) body.
  std::string text;
  uint16_t status = 0;                  // Http only
  std::optional<uint64_t> retry_after;  // Http only: the server's hint in seconds

  static LlmClientError unsupported(std::string text) { return {Kind::Unsupported, std::move(text), 0, {}}; }
  static LlmClientError backend(std::string text) { return {Kind::Backend, std::move(text), 0, {}}; }
  static LlmClientError http(uint16_t status, std::string body, std::optional<uint64_t> retry_after) {
    return {Kind::Http, std::move(body), status, retry_after};
  }
  static LlmClientError transport(std::string text) { return {Kind::Transport, std::move(text), 0, {}}; }

  // "llm request unsupported: {}", "llm backend error: {}", "llm http {status}:
  // {body}" or "llm transport error: {}"; the retry hint is not shown.
  std::string display() const;

  bool operator==(const LlmClientError&) const = default;
};

// The fixed choices a client makes on the wire, as ordered (key, value) pairs.
using WireDefaults = std::vector<std::pair<std::string, std::string>>;

struct LlmClientIdentity {
  std::string provider;
  std::string endpoint_sha256;       // 64 lowercase hex characters
  std::string wire_defaults_sha256;  // 64 lowercase hex characters

  // Hashes the endpoint (without its trailing slashes) and the wire defaults,
  // each under its own domain label; copies the provider.
  static LlmClientIdentity create(std::string_view provider, std::string_view endpoint,
                                  const WireDefaults& wire_defaults);

  bool operator==(const LlmClientIdentity&) const = default;
};

// The identity shared by every client answered inside the process (the mock,
// the replay client, the adaptor of a Python object).
inline constexpr std::string_view kInProcessProvider = "in-process";
inline constexpr std::string_view kInProcessEndpoint = "in-process://llm-client";
inline constexpr std::string_view kCompletionRequestWire = "completion-request-v1";
LlmClientIdentity in_process_identity();

// Shared between threads: every operation is read-only, and an implementation
// with mutable state guards it itself. The order of the operations below is
// the order of the interface's operation table.
class LlmClient {
 public:
  virtual ~LlmClient() = default;

  // One call; blocks until the answer is complete. Never modifies the request.
  virtual Result<CompletionResponse, LlmClientError> complete(const CompletionRequest& request) const = 0;
  virtual std::string_view model_id() const = 0;
  virtual LlmClientIdentity identity() const = 0;
  // True when an output schema reaches the provider as a schema it enforces.
  virtual bool supports_structured_output() const = 0;
  // An estimate, not a provider call.
  virtual uint64_t count_tokens(std::span<const CompletionMessage> messages) const = 0;
};

using SharedLlmClient = std::shared_ptr<const LlmClient>;

// Bytes of content (plus tool-call names and compact argument texts) divided
// by four, never less than the number of messages.
uint64_t llm_count_tokens_estimate(std::span<const CompletionMessage> messages);

enum class ModelClass : uint8_t { Flagship, Mini, Other };
ModelClass model_class(std::string_view model_id);

// US dollars per million tokens.
struct ModelPrice {
  double input = 0;
  double output = 0;
  bool operator==(const ModelPrice&) const = default;
};
std::optional<ModelPrice> model_price(std::string_view model_id);

// The price of a call's tokens, when the model has a price row.
std::optional<double> usage_cost(std::string_view model_id, uint32_t input_tokens, uint32_t output_tokens);

}  // namespace dz::llm
