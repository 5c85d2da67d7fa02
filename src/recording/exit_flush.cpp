#include "recording/exit_flush.hpp"

#include <pybind11/pybind11.h>

#include <mutex>
#include <vector>

#include "common/clock.hpp"
#include "py/image.hpp"
#include "py/runtime.hpp"
#include "py/wait.hpp"

namespace korvane::recording {

namespace {

// Every live pool, so that the uploads still queued at interpreter exit are
// delivered before the interpreter goes away.
std::mutex g_pools_mutex;
std::vector<std::weak_ptr<Uploader>>* g_pools = new std::vector<std::weak_ptr<Uploader>>();  // never freed

}  // namespace

void flush_at_exit(const std::shared_ptr<Uploader>& pool) {
  static std::once_flag hook;
  std::call_once(hook, [] {
    py::on_interpreter_exit([] {
      std::vector<std::shared_ptr<Uploader>> live;
      {
        std::lock_guard<std::mutex> lock(g_pools_mutex);
        for (auto& w : *g_pools) {
          if (auto p = w.lock()) live.push_back(std::move(p));
        }
      }
      for (auto& p : live) {
        const auto count = p->reserved();
        py::wait_interruptibly([&](SteadyClock::duration max) { return p->wait_sent(count, max); }, std::nullopt);
      }
      // Every image of a sent frame was handed back: they are released here.
      py::release_handed_back();
    });
  });
  std::lock_guard<std::mutex> lock(g_pools_mutex);
  std::erase_if(*g_pools, [](const std::weak_ptr<Uploader>& w) { return w.expired(); });
  g_pools->push_back(pool);
}

}  // namespace korvane::recording
