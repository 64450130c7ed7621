#pragma once
// Every seam over system calls is a table of plain function pointers, one table
// per system, reached through one accessor that returns the table in use (for
// example profileSystem()). A test replaces single entries of that table and
// holds a ScopedCalls for as long as they apply: it puts back what was there,
// however the test ends.
namespace quorvel::test {

template <class Table>
class ScopedCalls {
 public:
  explicit ScopedCalls(Table& live) : live_(live), saved_(live) {}
  ~ScopedCalls() { live_ = saved_; }
  ScopedCalls(const ScopedCalls&) = delete;
  ScopedCalls& operator=(const ScopedCalls&) = delete;

 private:
  Table& live_;
  Table saved_;
};

}  // namespace quorvel::test
