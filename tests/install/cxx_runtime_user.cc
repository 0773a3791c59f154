// Linked into the C++ builds of the example: a client's own use of the standard library's
// templates that libmorva instantiates too, which must merge with the library's copies, also in
// a static link.
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

namespace {
int exercised = [] {
  std::mutex a, b;
  std::lock(a, b);
  std::deque<std::vector<uint8_t>> queue;
  queue.emplace_back(3, uint8_t{1});
  a.unlock();
  b.unlock();
  return int(queue.size());
}();
}  // namespace

int cxx_runtime_user_ran() {
  return exercised;
}
