/*
 * Builds an instance, faulting on a row count that is not a power of two.
 */
#include "program/instance.h"

#include <utility>

#include "platform/internal_fault.h"

namespace morvat {

Instance Instance::create(uint64_t num_rows, std::vector<B256> public_inputs) {
  // Clearing the lowest set bit leaves 0 for 8 but 4 for 6; zero needs its own test.
  if (num_rows == 0 || (num_rows & (num_rows - 1)) != 0) internal_fault("Program trace height must be power of 2");
  return Instance{std::move(public_inputs), num_rows};
}

}  // namespace morvat
