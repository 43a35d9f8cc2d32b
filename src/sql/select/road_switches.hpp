// Switches that turn the executor's fast roads off, so that tests can check
// that every fast road gives the rows of the general one. All are on in
// production; nothing but tests changes them.
#pragma once

#include <atomic>

namespace dz {
class ThreadPool;
}

namespace dz::sql {

struct SelectRoadSwitches {
  std::atomic<bool> inline_ctes{true};           // merging WITH items read once into their query
  std::atomic<bool> inline_views{true};          // merging views and derived tables into the outer SELECT
  std::atomic<bool> push_conditions{true};       // outer conditions tested inside sources that do not merge
  std::atomic<bool> recursive_fast_path{true};   // row-by-row recursive terms
  std::atomic<bool> slot_projection{true};       // pass-through and moved-slot projections
  std::atomic<bool> single_column_sorts{true};   // plain and collated one-column sort shapes
  std::atomic<bool> top_k{true};                 // partial selection for ORDER BY ... LIMIT
  std::atomic<bool> subquery_key_cache{true};    // one prepared subquery per distinct outer values
  std::atomic<bool> keyed_subqueries{true};      // equality-correlated subqueries answered by key lookups
  std::atomic<bool> join_pruning{true};          // joined tables decode only the columns the statement names
  std::atomic<bool> join_keys{true};             // ON equalities as hash keys instead of testing every pair
  std::atomic<bool> integer_join{true};          // one INTEGER key compared as integers: merge or integer map
  std::atomic<bool> join_key_lookups{true};      // a key join's right table read by INTEGER primary-key lookups
  std::atomic<bool> join_group_fold{true};       // GROUP BY folded into an INTEGER key join, no joined rows
  std::atomic<bool> join_aggregate_stream{true};  // aggregates over a join folded pair by pair, no joined rows
  std::atomic<bool> walk_probes{true};           // self-referencing EXISTS/IN probed during the table walk
  std::atomic<bool> scalar_lookups{true};        // keyed aggregate subqueries of a SELECT list, one pass
  std::atomic<bool> keyed_lateral{true};         // equality-correlated LATERAL items joined by key
  std::atomic<bool> ann_topk{true};              // nearest rows from an ANN index (else exact)
  std::atomic<bool> count_star{true};            // COUNT(*) from the table's entry count
  std::atomic<bool> stream_aggregate{true};      // aggregates folded straight from stored entries
  std::atomic<bool> key_end{true};               // MIN/MAX read from an end of a tree led by the column
  std::atomic<bool> stream_group_by{true};       // INTEGER GROUP BY folded from stored entries
  std::atomic<bool> topk_scan{true};             // ORDER BY one column LIMIT k from one walk
  std::atomic<bool> distinct_scan{true};         // SELECT DISTINCT of plain columns from one walk
  std::atomic<bool> fts_keys{true};              // primary keys of full-text matches from the postings
  std::atomic<bool> fts_phrase{true};            // ... of phrase queries, matched on the postings' positions
  std::atomic<bool> fts_rank_topk{true};         // ranked full-text top-k scored from the postings
  std::atomic<bool> index_count{true};           // COUNT(*) under an index-answered WHERE from index keys
  std::atomic<bool> index_entry_fold{true};      // aggregates and GROUP BY folded from covering index entries
  std::atomic<bool> sharded_aggregate{true};     // aggregates and GROUP BY over leaf-page runs on the pool
  std::atomic<bool> plain_projection{true};      // a bare SELECT list of one table decoded entry by entry
  std::atomic<bool> sharded_projection{true};    // ... of a large table over leaf-page runs on the pool
  std::atomic<ThreadPool*> shard_pool{nullptr};  // the pool chunks run on; null: the global pool
};

SelectRoadSwitches& select_road_switches();

}  // namespace dz::sql
