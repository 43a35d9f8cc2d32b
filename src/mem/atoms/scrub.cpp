#include "mem/atoms/scrub.hpp"

#include <atomic>
#include <utility>

#include "base/secure.hpp"

namespace dz::mem {
namespace {

std::atomic<ScrubObserver> g_observer{nullptr};

void observe(const void* data, size_t capacity) {
  if (ScrubObserver o = g_observer.load(std::memory_order_relaxed)) o(static_cast<const uint8_t*>(data), capacity);
}

}  // namespace

void set_scrub_observer_for_testing(ScrubObserver observer) { g_observer.store(observer); }

void scrub_text(std::string& text) {
  secure_zero(text.data(), text.size());
  text.clear();
  secure_zero(text.data(), text.capacity());
  observe(text.data(), text.capacity());
  std::string().swap(text);
}

void scrub_bytes(std::vector<uint8_t>& bytes) {
  secure_zero(bytes.data(), bytes.capacity());
  observe(bytes.data(), bytes.capacity());
  std::vector<uint8_t>().swap(bytes);
}

// An explicit stack: payloads may nest as deep as the reader allows.
void scrub_payload(json::JsonValue& payload) {
  // NULL and booleans hold no text: nothing to wipe, and no work list to
  // allocate (every released recall candidate comes here).
  if (payload.kind() == json::JsonKind::Null || payload.kind() == json::JsonKind::Bool) {
    payload = json::JsonValue::null();
    return;
  }
  std::vector<json::JsonValue> pending;
  pending.push_back(std::exchange(payload, json::JsonValue::null()));
  while (!pending.empty()) {
    json::JsonValue v = std::move(pending.back());
    pending.pop_back();
    switch (v.kind()) {
      case json::JsonKind::String: scrub_text(v.as_string()); break;
      case json::JsonKind::Number: {
        // The value is ours (moved out above); its kept text is wiped in place.
        std::string& own = const_cast<std::string&>(v.number_text());
        scrub_text(own);
        break;
      }
      case json::JsonKind::Array: {
        auto& items = v.as_array();
        for (auto& item : items) pending.push_back(std::exchange(item, json::JsonValue::null()));
        items.clear();
        break;
      }
      case json::JsonKind::Object: {
        auto members = v.as_object().take_members();
        for (auto& [key, value] : members) {
          scrub_text(key);
          pending.push_back(std::exchange(value, json::JsonValue::null()));
        }
        members.clear();
        break;
      }
      default: break;
    }
  }
}

}  // namespace dz::mem
