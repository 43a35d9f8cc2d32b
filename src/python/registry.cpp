#include "python/registry.hpp"

#include "python/agent.hpp"
#include "python/agent_budget.hpp"
#include "python/agent_config.hpp"
#include "python/agent_report.hpp"
#include "python/belief_graph.hpp"
#include "python/cancel_token.hpp"
#include "python/cli_entry.hpp"
#include "python/database.hpp"
#include "python/database_options.hpp"
#include "python/exceptions.hpp"
#include "python/graph_records.hpp"
#include "python/llm_client.hpp"
#include "python/mcp_entry.hpp"
#include "python/memory/erasure_records.hpp"
#include "python/memory/memory_handle.hpp"
#include "python/memory/memory_maintenance.hpp"
#include "python/memory/memory_records.hpp"
#include "python/memory/mock_embedder_class.hpp"
#include "python/prompt_library.hpp"
#include "python/query_result.hpp"
#include "python/tool_registry.hpp"
#include "python/trace_eviction_policy.hpp"
#include "python/vector_functions.hpp"
#include "python/vector_index.hpp"

namespace dz::py {

namespace {

using K = ExportKind;

ExportEntry exception(const char* name, ClassAccessor accessor) { return {name, K::Exception, accessor}; }
ExportEntry function(const char* name, PyMethodDef* def) { return {name, K::Function, nullptr, def}; }
ExportEntry klass(const char* name, PyTypeObject* (*type)()) { return {name, K::Class, nullptr, nullptr, type}; }

const ExportEntry kExports[] = {
    {"__version__", K::Version},
    exception("VantrelError", vantrel_error_type),
    exception("EncryptionError", encryption_error_type),
    exception("IntegrityError", integrity_error_type),
    exception("OperationalError", operational_error_type),
    exception("ProgrammingError", programming_error_type),
    exception("DataError", data_error_type),
    exception("NotSupportedError", not_supported_error_type),
    exception("LlmError", llm_error_type),
    exception("AgentError", agent_error_type),
    function("cli_main", &kCliMainDef),
    function("mcp_main", &kMcpMainDef),
    function("connect", &kConnectDef),
    klass("CancelToken", cancel_token_type),
    klass("Database", database_type),
    klass("QueryResult", query_result_type),
    klass("DatabaseOptions", database_options_type),
    klass("VectorIndex", vector_index_type),
    klass("Filter", filter_type),
    function("vector_l2_squared", &kVectorL2SquaredDef),
    function("vector_inner_product", &kVectorInnerProductDef),
    function("vector_cosine", &kVectorCosineDef),
    function("vector_distance", &kVectorDistanceDef),
    function("vector_normalize", &kVectorNormalizeDef),
    klass("Memory", memory_type),
    klass("RecallOptions", recall_options_type),
    klass("MockEmbedder", mock_embedder_type),
    klass("AtomHit", atom_hit_type),
    klass("RememberOutcome", remember_outcome_type),
    klass("MemoryMaintenance", memory_maintenance_type),
    klass("MemoryRegionInfo", memory_region_info_type),
    klass("MemoryRegionInventory", memory_region_inventory_type),
    klass("EvictionPolicy", eviction_policy_type),
    klass("ErasureReceipt", erasure_receipt_type),
    klass("ReembedReport", reembed_report_type),
    klass("RegionIdentity", region_identity_type),
    klass("SlotErasure", slot_erasure_type),
    klass("AtomAttestation", atom_attestation_type),
    klass("MockReranker", mock_reranker_type),
    klass("LLMClient", llm_client_type),
    klass("BeliefGraph", belief_graph_type),
    klass("Goal", goal_type),
    klass("Task", task_type),
    klass("Hypothesis", hypothesis_type),
    klass("Evidence", evidence_type),
    klass("Reflection", reflection_type),
    klass("SelfModel", self_model_type),
    klass("CoInstantiationCheck", co_instantiation_check_type),
    klass("ChainReport", chain_report_type),
    klass("VerifiedExport", verified_export_type),
    klass("TraceEvictionPolicy", trace_eviction_policy_type),
    klass("ToolRegistry", tool_registry_type),
    klass("Agent", agent_type),
    klass("AgentConfig", agent_config_type),
    klass("AgentBudget", agent_budget_type),
    klass("LlmProposer", nullptr),
    klass("Completer", nullptr),
    klass("PromptLibrary", prompt_library_type),
    klass("DiscoveryGoal", nullptr),
    klass("AgentReport", agent_report_type),
    klass("DiscoveryReport", nullptr),
};

static_assert(sizeof(kExports) / sizeof(kExports[0]) == 61);

}  // namespace

std::span<const ExportEntry> module_exports() { return kExports; }

}  // namespace dz::py
