#include "mem/engine/memory_engine.hpp"

namespace dz::mem {

const std::string_view kMemorySchemaScript =
    "CREATE TABLE IF NOT EXISTS memory_meta (key TEXT PRIMARY KEY, value INTEGER NOT NULL);\n"
    "CREATE TABLE IF NOT EXISTS memory_regions (id INTEGER PRIMARY KEY,name TEXT UNIQUE NOT NULL,"
    "embedding_dim INTEGER NOT NULL,embedding_metric TEXT NOT NULL,model_id TEXT NOT NULL,"
    "encrypted INTEGER NOT NULL DEFAULT 0,rsk_slot INTEGER,rsk_gen INTEGER,created_at TIMESTAMP NOT NULL,"
    "metadata JSONB);\n"
    "CREATE TABLE IF NOT EXISTS memory_edges (src_id INTEGER NOT NULL,dst_id INTEGER NOT NULL,kind TEXT NOT NULL,"
    "weight REAL DEFAULT 1.0,evidence_ref JSONB,PRIMARY KEY (src_id, dst_id, kind));\n"
    // Edges are also followed backwards (the dependants of a forgotten atom,
    // the edges of deleted atoms): without this, each such step reads every
    // edge. An existing file gains it at its next open.
    "CREATE INDEX IF NOT EXISTS memory_edges_dst ON memory_edges (dst_id);\n"
    "CREATE TABLE IF NOT EXISTS memory_similarity_policies (region_id INTEGER NOT NULL,src_id INTEGER PRIMARY KEY,"
    "neighbors INTEGER NOT NULL,max_distance REAL NOT NULL,kinds JSONB NOT NULL);\n"
    "CREATE TABLE IF NOT EXISTS memory_similarity_edges (src_id INTEGER NOT NULL,dst_id INTEGER NOT NULL,"
    "PRIMARY KEY (src_id, dst_id));\n"
    "CREATE INDEX IF NOT EXISTS memory_similarity_policies_region ON memory_similarity_policies (region_id, src_id);\n"
    "CREATE INDEX IF NOT EXISTS memory_similarity_edges_dst ON memory_similarity_edges (dst_id);\n"
    "CREATE TABLE IF NOT EXISTS memory_idempotency (region_id INTEGER NOT NULL,kind TEXT NOT NULL,"
    "key_mac TEXT NOT NULL,request_mac TEXT NOT NULL,atom_id INTEGER NOT NULL,"
    "PRIMARY KEY (region_id, kind, key_mac));\n"
    "CREATE UNIQUE INDEX IF NOT EXISTS memory_idempotency_atom ON memory_idempotency (atom_id);\n"
    // What stays of an atom whose key a forget destroyed (see
    // mem/sealed/erasure_records.hpp).
    "CREATE TABLE IF NOT EXISTS memory_erasures (atom_id INTEGER PRIMARY KEY,region_id INTEGER NOT NULL,"
    "key_slot INTEGER NOT NULL,key_gen INTEGER NOT NULL);\n"
    "INSERT INTO memory_meta (key, value) VALUES ('next_region_id', 1) ON CONFLICT (key) DO NOTHING;\n"
    "INSERT INTO memory_meta (key, value) VALUES ('next_atom_id', 1) ON CONFLICT (key) DO NOTHING;";

}  // namespace dz::mem
