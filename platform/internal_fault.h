#pragma once

#include <exception>
#include <string>

namespace morvat {

// A broken internal expectation. It unwinds to the C boundary (through the
// worker pool when raised on a worker), where it becomes an internal-fault
// status carrying its message.
class InternalFault : public std::exception {
 public:
  explicit InternalFault(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const noexcept { return message_; }

 private:
  std::string message_;
};

[[noreturn]] void internal_fault(const char* message);
[[noreturn]] void internal_fault(std::string message);

// Bounds check whose failure is an internal fault, not undefined behaviour.
inline void check_index(size_t index, size_t size) {
  if (index >= size) [[unlikely]]
    internal_fault("index out of range: the index is " + std::to_string(index) + " but the length is " +
                   std::to_string(size));
}

}  // namespace morvat
