// Read limits: how many bytes of atom data one request may decode and hand
// back. A caller opens scopes on its own thread before calling the engine;
// every read path charges what it decodes (rows read) and what it returns
// (returned items) against the innermost budget of that kind. With no scope
// open every charge passes at once.
//
// A budget is the same record as the SQL engine's read budget, so one budget
// may sit on a memory stack and on the SQL stack at once and be drawn down
// by both; `remaining` only ever decreases, by compare-and-swap, so threads
// sharing a budget never overdraw it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/result.hpp"
#include "json/json_value.hpp"
#include "mem/error/memory_error.hpp"
#include "txn/types.hpp"

namespace dz::mem {

using ReadLimitBudget = txn::ReadBudget;

enum class ReadLimitKind : uint8_t { RowsRead = 0, ReturnedItems = 1 };

// Pushes a budget onto this thread's stack of one kind; closing pops the
// last entry. Scopes close in the reverse order of their opening.
class ReadLimitScope {
 public:
  ReadLimitScope(ReadLimitKind kind, std::shared_ptr<ReadLimitBudget> budget);
  ~ReadLimitScope();
  ReadLimitScope(const ReadLimitScope&) = delete;
  ReadLimitScope& operator=(const ReadLimitScope&) = delete;

 private:
  ReadLimitKind kind_;
};

// The innermost budget of that kind on the calling thread, or null.
std::shared_ptr<ReadLimitBudget> read_limit_current(ReadLimitKind kind);

// The charged size of a JSON value: 16 bytes per node plus its content
// (null 4, boolean 5, number text length, string length, array element
// count, object entry count plus key lengths), saturating. The walk stops as
// soon as the running total exceeds `bound` and returns that total.
uint64_t json_charged_size(const json::JsonValue& value, uint64_t bound);

// Charges one item of `a + b + json_charged_size(payload)` bytes.
Result<void, MemoryError> read_limit_charge_payload(ReadLimitKind kind, uint64_t a, uint64_t b,
                                                    const json::JsonValue& payload);

// Charges one item of exactly `bytes` bytes (no payload walk).
Result<void, MemoryError> read_limit_charge_bytes(ReadLimitKind kind, uint64_t bytes);

// A rows-read charge of an atom read from storage; a refusal scrubs the text
// and the payload before it returns, since they may be sealed content.
Result<void, MemoryError> read_limit_charge_atom(uint64_t kind_length, std::string& text,
                                                 json::JsonValue& payload);

// Charges one edge by its evidence alone (0 bytes without evidence).
Result<void, MemoryError> read_limit_charge_edges(ReadLimitKind kind, const json::JsonValue* evidence);

}  // namespace dz::mem
