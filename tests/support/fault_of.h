#pragma once

// The message of the internal fault a call raises, for tests of misuse.

#include <functional>
#include <string>

#include "platform/internal_fault.h"

namespace morvat::test {

// "no fault" when f returns normally.
inline std::string fault_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const InternalFault& e) {
    return e.message();
  }
  return "no fault";
}

}  // namespace morvat::test
