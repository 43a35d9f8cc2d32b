#include "llm/lib/client.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <memory>
#include <variant>

#include "llm/lib/canonical.hpp"

namespace dz::llm {

namespace {

// SHA-256 over length-prefixed fields.
class FieldHasher {
 public:
  FieldHasher() : ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) { EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr); }

  void u64(uint64_t v) {
    std::array<uint8_t, 8> b;
    for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
    EVP_DigestUpdate(ctx_.get(), b.data(), b.size());
  }
  void field(std::string_view s) {
    u64(s.size());
    EVP_DigestUpdate(ctx_.get(), s.data(), s.size());
  }
  std::string hex() {
    std::array<unsigned char, 32> d;
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx_.get(), d.data(), &len);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out(64, '0');
    for (size_t i = 0; i < d.size(); ++i) {
      out[2 * i] = kHex[d[i] >> 4];
      out[2 * i + 1] = kHex[d[i] & 0xF];
    }
    return out;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx_;
};

}  // namespace

std::string LlmClientError::display() const {
  switch (kind) {
    case Kind::Unsupported: return "llm request unsupported: " + text;
    case Kind::Backend: return "llm backend error: " + text;
    case Kind::Http: return "llm http " + std::to_string(status) + ": " + text;
    case Kind::Transport: return "llm transport error: " + text;
  }
  return "llm backend error: " + text;
}

LlmClientIdentity LlmClientIdentity::create(std::string_view provider, std::string_view endpoint,
                                            const WireDefaults& wire_defaults) {
  while (!endpoint.empty() && endpoint.back() == '/') endpoint.remove_suffix(1);
  FieldHasher e;
  e.field("vantrel-ai-client-endpoint-v1");
  e.field(endpoint);
  FieldHasher w;
  w.field("vantrel-ai-client-wire-defaults-v1");
  w.u64(wire_defaults.size());
  for (const auto& [key, value] : wire_defaults) {
    w.field(key);
    w.field(value);
  }
  return {std::string(provider), e.hex(), w.hex()};
}

LlmClientIdentity in_process_identity() {
  return LlmClientIdentity::create(kInProcessProvider, kInProcessEndpoint,
                                   {{"wire", std::string(kCompletionRequestWire)}});
}

uint64_t llm_count_tokens_estimate(std::span<const CompletionMessage> messages) {
  struct Bytes {
    uint64_t operator()(const SystemMessage& m) const { return m.content.size(); }
    uint64_t operator()(const UserMessage& m) const { return m.content.size(); }
    uint64_t operator()(const ToolMessage& m) const { return m.content.size(); }
    uint64_t operator()(const AssistantMessage& m) const {
      uint64_t n = m.content.size();
      std::string args;
      for (const ToolCall& c : m.tool_calls) {
        args.clear();
        append_compact_json(args, c.arguments);
        n += c.name.size() + args.size();
      }
      return n;
    }
  };
  uint64_t bytes = 0;
  for (const CompletionMessage& m : messages) bytes += std::visit(Bytes{}, m.body);
  return std::max<uint64_t>(bytes / 4, messages.size());
}

ModelClass model_class(std::string_view id) {
  if (id == "gpt-5" || id == "gpt-5-2025-08-07") return ModelClass::Flagship;
  if (id == "gpt-5-mini" || id == "gpt-5-mini-2025-08-07") return ModelClass::Mini;
  return ModelClass::Other;
}

std::optional<ModelPrice> model_price(std::string_view id) {
  switch (model_class(id)) {
    case ModelClass::Flagship: return ModelPrice{1.25, 10};
    case ModelClass::Mini: return ModelPrice{0.25, 2};
    case ModelClass::Other: break;
  }
  struct Row {
    std::string_view id;
    bool exact;
    ModelPrice price;
  };
  static constexpr Row kRows[] = {
      {"claude-fable-5", false, {10, 50}},  {"claude-opus-4", false, {5, 25}},
      {"claude-sonnet-4", false, {3, 15}},  {"claude-haiku-4", false, {1, 5}},
      {"gpt-4o-mini", false, {0.15, 0.6}},  {"gpt-4o-2024-05-13", true, {5, 15}},
      {"gpt-4o", false, {2.5, 10}},         {"gemini-3.5-flash", false, {1.5, 9}},
  };
  for (const Row& r : kRows) {
    if (r.exact ? id == r.id : id.starts_with(r.id)) return r.price;
  }
  return std::nullopt;
}

std::optional<double> usage_cost(std::string_view model_id, uint32_t input_tokens, uint32_t output_tokens) {
  std::optional<ModelPrice> p = model_price(model_id);
  if (!p) return std::nullopt;
  double in = static_cast<double>(input_tokens) / 1'000'000.0 * p->input;
  double out = static_cast<double>(output_tokens) / 1'000'000.0 * p->output;
  return in + out;
}

}  // namespace dz::llm
