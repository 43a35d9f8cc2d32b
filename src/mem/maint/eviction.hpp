// Eviction: removing from one region every atom a rule selects, and
// reporting how many were selected. Immutable atoms are spared by every
// rule except `purge_region`. In an encrypted region eviction is
// cryptographic erasure, in the order every sealed deletion keeps: bindings
// read, atoms in use refused, the sealed segment invalidated, the per-atom
// keys tombstoned, then the rows and their dependants deleted in one
// recovery batch that a cancellation cannot interrupt.
//
// Accesses count from the database's access table: it is flushed into
// `memory_atom_access` under eviction's locks, and `stale` and `lru` read
// that table, so recalls through any engine and before a restart count.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/result.hpp"
#include "json/json_value.hpp"
#include "mem/engine/memory_engine.hpp"
#include "mem/error/memory_error.hpp"

namespace dz::mem {

struct EvictionPolicy {
  enum class Kind : uint8_t { Expired, Stale, LowImportance, Lru, PredicateMatch, PurgeRegion };
  Kind kind = Kind::Expired;
  int64_t older_than_micros = 0;     // stale
  float importance_threshold = 0;    // low_importance
  float confidence_threshold = 0;    // low_importance
  float keep_fraction = 1;           // lru
  json::JsonValue predicate;         // predicate_match

  static EvictionPolicy expired() { return {}; }
  static EvictionPolicy stale(int64_t older_than_micros) {
    EvictionPolicy p;
    p.kind = Kind::Stale;
    p.older_than_micros = older_than_micros;
    return p;
  }
  static EvictionPolicy low_importance(float importance, float confidence) {
    EvictionPolicy p;
    p.kind = Kind::LowImportance;
    p.importance_threshold = importance;
    p.confidence_threshold = confidence;
    return p;
  }
  static EvictionPolicy lru(float keep_fraction) {
    EvictionPolicy p;
    p.kind = Kind::Lru;
    p.keep_fraction = keep_fraction;
    return p;
  }
  static EvictionPolicy predicate_match(json::JsonValue predicate) {
    EvictionPolicy p;
    p.kind = Kind::PredicateMatch;
    p.predicate = std::move(predicate);
    return p;
  }
  static EvictionPolicy purge_region() {
    EvictionPolicy p;
    p.kind = Kind::PurgeRegion;
    return p;
  }
};

// The number of atoms selected (and removed).
// Requires: neither the engine lock nor the memory write lock held.
Result<uint64_t, MemoryError> evict(MemoryEngine& engine, std::string_view region, const EvictionPolicy& policy);

// Tests only: called with the row count of every page the sealed predicate
// scan reads, so a test can see the scan stays paged. Null removes it.
void set_sealed_scan_page_observer_for_testing(void (*observer)(size_t rows));

}  // namespace dz::mem
