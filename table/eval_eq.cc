#include "skip/eq_tables.h"
#include "table/internal/eval_eq.h"

namespace morvat::detail {

std::vector<B256> eval_eq_table(std::span<const B256> point) { return eq_table_expand(point); }

}  // namespace morvat::detail
