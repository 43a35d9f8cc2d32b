#include "sql/access/ann/ann_topk_columns.hpp"

namespace dz::sql {
namespace {

thread_local AnnTopKColumns* t_columns = nullptr;

}  // namespace

AnnTopKColumnsScope::AnnTopKColumnsScope(AnnTopKColumns& out) : previous_(t_columns) {
  out.rows = 0;
  out.filled = false;
  t_columns = &out;
}

AnnTopKColumnsScope::~AnnTopKColumnsScope() { t_columns = previous_; }

AnnTopKColumns* take_ann_topk_columns(size_t width) {
  AnnTopKColumns* out = t_columns;
  if (out == nullptr || out->width != width) return nullptr;
  t_columns = nullptr;
  return out;
}

}  // namespace dz::sql
