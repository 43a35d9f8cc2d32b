// Wiping atom content that may come from an encrypted region before its
// memory goes back to the allocator: texts over their whole buffer (spare
// capacity included), payloads string by string and key by key.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "json/json_value.hpp"

namespace dz::mem {

// Zeroes the used bytes, empties the text, zeroes the whole buffer, then
// releases it.
void scrub_text(std::string& text);

// Zeroes every string, number text and object key, empties every container
// and leaves the value as JSON null.
void scrub_payload(json::JsonValue& payload);

// Zeroes a byte buffer over its whole capacity, then releases it.
void scrub_bytes(std::vector<uint8_t>& bytes);

// Tests only: called with every wiped buffer (its bytes up to its capacity)
// just before it is released. Null removes the observer.
using ScrubObserver = void (*)(const uint8_t* data, size_t capacity);
void set_scrub_observer_for_testing(ScrubObserver observer);

}  // namespace dz::mem
