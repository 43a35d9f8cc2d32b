// Atoms and edges as every tool result and the atom resource show them, and
// the resource links that point a client at the atoms of a result.
#pragma once

#include <span>
#include <vector>

#include "json/json_value.hpp"
#include "mcp/server/tool.hpp"
#include "mem/atoms/atom_records.hpp"
#include "mem/atoms/edge_kind.hpp"
#include "mem/sealed/verify.hpp"

namespace dz::mcp::memory {

// The twelve members, always all present: ranking members, graph depth and
// expiry null when absent; non-finite floats null.
json::JsonValue atom_json(const mem::AtomHit& hit);
json::JsonArray atoms_to_json(std::span<const mem::AtomHit> hits);

// src, dst, kind name, weight, evidence (null when none).
json::JsonValue edge_json(const mem::MemoryEdge& edge);
json::JsonArray edges_to_json(std::span<const mem::MemoryEdge> edges);

json::JsonValue ids_to_json(std::span<const int64_t> ids);

// atomId, verdict, aadBound, keySlot and keyGen (null when absent).
json::JsonValue attestation_json(const mem::AtomAttestation& attestation);

// One link per object whose "id" is a number written as a signed 64-bit
// integer; other values are skipped; order and repeats kept.
std::vector<ResourceLink> resource_links_for_atoms(std::span<const json::JsonValue> atoms);

// The links of a result whose member `member` is an array of atom objects.
std::vector<ResourceLink> resource_links_of_member(const json::JsonValue& result, std::string_view member);

}  // namespace dz::mcp::memory
