#include "py/bridge.hpp"

namespace korvane::py {

LoopThread& shared_loop() {
  static LoopThread* loop = [] {
    auto* l = new LoopThread();  // lives as long as the process
    l->start();
    return l;
  }();
  return *loop;
}

}  // namespace korvane::py
