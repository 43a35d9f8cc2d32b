#include "python/agent.hpp"

#include "ai/agent/agent_runtime.hpp"
#include "ai/agent/request_replan_tool.hpp"
#include "python/agent_budget.hpp"
#include "python/agent_config.hpp"
#include "python/agent_report.hpp"
#include "python/belief_graph.hpp"
#include "python/binding.hpp"
#include "python/class_builder.hpp"
#include "python/discovery_records.hpp"
#include "python/error_mapping.hpp"
#include "python/extract.hpp"
#include "python/held_interruption.hpp"
#include "python/llm_client.hpp"
#include "python/llm_client_adaptor.hpp"
#include "python/memory/memory_handle.hpp"
#include "python/signal_polling_client.hpp"
#include "python/tool_registry.hpp"

namespace dz::py {
namespace {

// Everything an agent needs, captured at construction; read-only afterwards,
// so runs on several threads may share it.
struct AgentState {
  std::shared_ptr<ai::BeliefGraph> graph;
  std::shared_ptr<const ai::ToolTable> tools;
  ai::AgentBudget budget;
  ai::AgentConfig config;
  llm::SharedLlmClient llm;
  EngineRef engine;  // for the views graph() hands out
  std::string region;
};

const char* const kPos[] = {"memory", "region", "llm"};
const KeywordParam kKeywords[] = {{"tools", false}, {"budget", false}, {"config", false}};
const ArgumentDescription kNewArgs{"Agent", "__new__", kPos, 3, kKeywords};

bool given(PyObject* slot) { return slot != nullptr && slot != Py_None; }

PendingError noted(PendingError e, const char* param) {
  return std::move(e).with_note(std::string("while processing '") + param + "'");
}

PyResult<llm::SharedLlmClient> llm_arg(PyObject* obj) {
  if (auto client = shared_llm_client(obj)) return *client;
  auto adaptor = DZ_PY_TRY(PyLlmClient::create(obj));
  return llm::SharedLlmClient(std::move(adaptor));
}

PyObject* agent_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return run_entry([&]() -> ObjResult {
    PyObject* s[6] = {};
    if (!bind_tuple_dict(kNewArgs, args, kwargs, s)) return py_fail(PendingError::fetch());
    PyObject* memory = s[0];
    PyObject* region_obj = s[1];
    PyObject* llm_obj = s[2];
    PyObject* tools_obj = s[3];
    PyObject* budget_obj = s[4];
    PyObject* config_obj = s[5];

    PyTypeObject* memory_class = memory_type();
    if (memory_class == nullptr) return py_fail(PendingError::fetch());
    if (!PyObject_TypeCheck(memory, memory_class)) return py_fail(noted(not_instance_error(memory, "Memory"), "memory"));
    std::string region = DZ_PY_TRY(for_param("region", py_take_string(region_obj)));
    if (given(tools_obj)) {
      PyTypeObject* registry = tool_registry_type();
      if (registry == nullptr) return py_fail(PendingError::fetch());
      if (!PyObject_TypeCheck(tools_obj, registry)) {
        return py_fail(noted(not_instance_error(tools_obj, "ToolRegistry"), "tools"));
      }
    }
    ai::AgentBudget budget;
    if (given(budget_obj)) {
      PyTypeObject* budget_class = agent_budget_type();
      if (budget_class == nullptr) return py_fail(PendingError::fetch());
      if (!PyObject_TypeCheck(budget_obj, budget_class)) {
        return py_fail(noted(not_instance_error(budget_obj, "AgentBudget"), "budget"));
      }
      SharedBorrow b(borrow_counter<ai::AgentBudget>(budget_obj));
      if (!b.ok()) return py_fail(SharedBorrow::conflict());
      budget = native<ai::AgentBudget>(budget_obj);
    }
    ai::AgentConfig config;
    if (given(config_obj)) {
      PyTypeObject* config_class = agent_config_type();
      if (config_class == nullptr) return py_fail(PendingError::fetch());
      if (!PyObject_TypeCheck(config_obj, config_class)) {
        return py_fail(noted(not_instance_error(config_obj, "AgentConfig"), "config"));
      }
      SharedBorrow b(borrow_counter<ai::AgentConfig>(config_obj));
      if (!b.ok()) return py_fail(SharedBorrow::conflict());
      config = native<ai::AgentConfig>(config_obj);
      // The agent's own library: later changes to the config do not reach it.
      config.prompt_library = std::make_shared<const ai::PromptLibrary>(*config.prompt_library);
    }
    llm::SharedLlmClient llm = DZ_PY_TRY(llm_arg(llm_obj));

    EngineRef engine;
    {
      SharedBorrow b(borrow_counter<EngineRef>(memory));
      if (!b.ok()) return py_fail(SharedBorrow::conflict());
      engine = native<EngineRef>(memory);
    }
    ai::ToolTable tools;
    if (given(tools_obj)) tools = DZ_PY_TRY(take_registry_tools(tools_obj));
    if (!tools.contains("request_replan")) tools.register_tool(std::make_unique<ai::RequestReplanTool>());

    AgentState state{std::make_shared<ai::BeliefGraph>(region, engine),
                     std::make_shared<const ai::ToolTable>(std::move(tools)),
                     budget,
                     std::move(config),
                     std::move(llm),
                     std::move(engine),
                     std::move(region)};
    PyObject* obj = make_instance(type, std::move(state));
    if (obj == nullptr) return py_fail(PendingError::fetch());
    return obj;
  });
}

void agent_dealloc(PyObject* self) { destroy_instance<AgentState>(self); }

const char* const kRunPos[] = {"prompt"};
const ArgumentDescription kRunArgs{"Agent", "run", kRunPos, 1, {}};

PyObject* agent_run(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return run_entry([&]() -> ObjResult {
    PyObject* slots[1] = {};
    if (!bind_fastcall(kRunArgs, args, nargs, kwnames, slots)) return py_fail(PendingError::fetch());
    std::string prompt = DZ_PY_TRY(for_param("prompt", py_take_string(slots[0])));
    SharedBorrow b(borrow_counter<AgentState>(self));
    if (!b.ok()) return py_fail(SharedBorrow::conflict());
    const AgentState& agent = native<AgentState>(self);
    CancelFlag stop = interruption_stop_flag();
    auto llm = std::make_shared<const SignalPollingClient>(agent.llm, stop);
    auto report = without_gil([&] {
      ai::AgentRuntime runtime(*agent.graph, *agent.tools, agent.budget, agent.config, std::move(llm),
                               std::move(prompt));
      runtime.stop_when(std::move(stop));
      return runtime.run();
    });
    if (!report) return py_fail(raise_ai_error(report.error()));
    return agent_report_to_py(std::move(report).value());
  });
}

const char* const kDiscoveryPos[] = {"goal"};
const ArgumentDescription kDiscoveryArgs{"Agent", "run_discovery", kDiscoveryPos, 1, {}};

PyObject* agent_run_discovery(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return run_entry([&]() -> ObjResult {
    PyObject* slots[1] = {};
    if (!bind_fastcall(kDiscoveryArgs, args, nargs, kwnames, slots)) return py_fail(PendingError::fetch());
    ai::DiscoveryGoal goal = DZ_PY_TRY(discovery_goal_arg(slots[0], "goal"));
    SharedBorrow b(borrow_counter<AgentState>(self));
    if (!b.ok()) return py_fail(SharedBorrow::conflict());
    const AgentState& agent = native<AgentState>(self);
    CancelFlag stop = interruption_stop_flag();
    auto llm = std::make_shared<const SignalPollingClient>(agent.llm, stop);
    auto report = without_gil([&] {
      ai::AgentRuntime runtime(*agent.graph, *agent.tools, agent.budget, agent.config, std::move(llm),
                               goal.goal.prompt);
      runtime.stop_when(std::move(stop));
      return runtime.run_discovery(goal);
    });
    if (!report) return py_fail(raise_ai_error(report.error()));
    return discovery_report_to_py(std::move(report).value());
  });
}

PyObject* agent_graph(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const ArgumentDescription kArgs{"Agent", "graph", {}, 0, {}};
  return run_entry([&]() -> ObjResult {
    PyObject* unused[1] = {};
    if (!bind_fastcall(kArgs, args, nargs, kwnames, unused)) return py_fail(PendingError::fetch());
    SharedBorrow b(borrow_counter<AgentState>(self));
    if (!b.ok()) return py_fail(SharedBorrow::conflict());
    const AgentState& agent = native<AgentState>(self);
    return wrap_belief_graph(std::make_shared<ai::BeliefGraph>(agent.region, agent.engine));
  });
}

constexpr int kFast = METH_FASTCALL | METH_KEYWORDS;

PyMethodDef kMethods[] = {
    {"run", fastcall(agent_run), kFast,
     "run($self, prompt)\n--\n\nRun the cognition loop on `prompt` to a terminal state. Releases the GIL\n"
     "during the run (a Python LLM callback re-acquires it when invoked)."},
    {"run_discovery", fastcall(agent_run_discovery), kFast,
     "run_discovery($self, goal)\n--\n\nRun a discovery search. Requires `config.proposal_operator` and an attested\n"
     "`config.verifier` (the sole authority that gates minting)."},
    {"graph", fastcall(agent_graph), kFast,
     "graph($self)\n--\n\nA read/write view of the agent's belief graph (inspect goals/tasks/audit\n"
     "chain after a run)."},
    {nullptr, nullptr, 0, nullptr},
};

const ClassSpec kSpec{"Agent",
                      "Agent(memory, region, llm, *, tools=None, budget=None, config=None)",
                      "A single-agent cognition runtime over one memory region.",
                      sizeof(Instance<AgentState>),
                      agent_new,
                      nullptr,
                      nullptr,
                      agent_dealloc,
                      kMethods,
                      nullptr};

TypeCell g_agent(kSpec);

}  // namespace

PyTypeObject* agent_type() { return g_agent.get(); }

}  // namespace dz::py
