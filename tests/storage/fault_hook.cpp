#include "fault_hook.hpp"

#include <mutex>

#include "storage/io/syscalls.hpp"

namespace dz::storage::testing {
namespace {

struct State {
  std::mutex mu;
  std::vector<std::string> calls;
  std::string fail_call;
  int fail_err = 0;
  int fail_from = 0;
  int fail_times = 0;
  int seen = 0;
};
State g_state;

int hook(const char* call) {
  std::lock_guard lock(g_state.mu);
  g_state.calls.push_back(call);
  if (g_state.fail_call != call) return 0;
  int n = g_state.seen++;
  if (n >= g_state.fail_from && n < g_state.fail_from + g_state.fail_times) return g_state.fail_err;
  return 0;
}

}  // namespace

FaultRecorder::FaultRecorder() {
  clear();
  sys::set_fault_hook(&hook);
}

FaultRecorder::~FaultRecorder() { sys::set_fault_hook(nullptr); }

void FaultRecorder::fail(const std::string& call, int err, int nth, int times) {
  std::lock_guard lock(g_state.mu);
  g_state.fail_call = call;
  g_state.fail_err = err;
  g_state.fail_from = nth;
  g_state.fail_times = times;
  g_state.seen = 0;
}

const std::vector<std::string>& FaultRecorder::calls() const { return g_state.calls; }

void FaultRecorder::clear() {
  std::lock_guard lock(g_state.mu);
  g_state.calls.clear();
  g_state.fail_call.clear();
  g_state.seen = 0;
}

}  // namespace dz::storage::testing
