#pragma once

// Test-only failure of operator new. A test binary that calls these gets
// operator new and delete replaced by plain malloc and free, with one armed
// failure: the n-th allocation from now throws std::bad_alloc.

namespace morvat::test {

// n = 1 fails the very next allocation; 0 disarms.
void fail_nth_allocation(long n);

// True while an armed failure has not happened yet.
bool allocation_failure_pending();

}  // namespace morvat::test
