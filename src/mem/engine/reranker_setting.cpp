#include "mem/engine/memory_engine.hpp"

namespace dz::mem {

// The previous reranker may run user code when it goes (a host object's
// finaliser), so it is released only after the lock.
void MemoryEngine::set_reranker(std::shared_ptr<Reranker> reranker, RerankStrategy strategy) {
  std::optional<RerankerSetting> previous;
  {
    std::unique_lock lock(reranker_mu_);
    previous = std::exchange(reranker_, RerankerSetting{std::move(reranker), strategy});
  }
}

void MemoryEngine::clear_reranker() {
  std::optional<RerankerSetting> previous;
  {
    std::unique_lock lock(reranker_mu_);
    previous = std::exchange(reranker_, std::nullopt);
  }
}

std::optional<RerankerSetting> MemoryEngine::reranker_setting() const {
  std::shared_lock lock(reranker_mu_);
  return reranker_;
}

}  // namespace dz::mem
