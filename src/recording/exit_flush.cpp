#include "recording/exit_flush.hpp"

#include <pybind11/pybind11.h>

#include <pthread.h>

#include <mutex>
#include <string>
#include <vector>

#include "common/clock.hpp"
#include "py/image.hpp"
#include "py/runtime.hpp"
#include "py/wait.hpp"

namespace korvane::recording {

namespace {

namespace pyb = pybind11;

// A wait shorter than this says nothing: a close usually finds a frame or
// two still on their way.
constexpr auto kNoticeAfter = std::chrono::seconds(1);
// How long a flush that was given up waits for the lines of its frames.
constexpr auto kGiveUpLines = std::chrono::seconds(2);

// Every live pool, so that the uploads still queued at interpreter exit are
// delivered before the interpreter goes away. Never freed: threads may still
// register while the process ends, and a forked child starts a list of its
// own (the pools of the parent, whose threads do not run in the child, and a
// lock that one of them may have held, are left behind).
struct Pools {
  std::mutex mutex;
  std::vector<std::weak_ptr<Uploader>> list;
};
Pools* g_pools = new Pools();

void forget_pools_in_child() { g_pools = new Pools(); }

std::vector<std::shared_ptr<Uploader>> live_pools() {
  std::vector<std::shared_ptr<Uploader>> live;
  std::lock_guard<std::mutex> lock(g_pools->mutex);
  for (auto& w : g_pools->list) {
    if (auto p = w.lock()) live.push_back(std::move(p));
  }
  return live;
}

void flush_live_pools() {
  Flush flush(live_pools());
  try {
    flush.wait_interruptibly();
  } catch (pyb::error_already_set& e) {
    // Ctrl-C: the frames were given up, each with its line; the exit goes on.
    if (!e.matches(PyExc_KeyboardInterrupt)) throw;
  }
  // Every image of a sent frame was handed back: they are released here.
  py::release_handed_back();
}

}  // namespace

void flush_at_exit(const std::shared_ptr<Uploader>& pool) {
  static std::once_flag hook;
  std::call_once(hook, [] {
    pthread_atfork(nullptr, nullptr, &forget_pools_in_child);
    py::on_interpreter_exit(&flush_live_pools);
  });
  std::lock_guard<std::mutex> lock(g_pools->mutex);
  std::erase_if(g_pools->list, [](const std::weak_ptr<Uploader>& w) { return w.expired(); });
  g_pools->list.push_back(pool);
}

Flush::Flush(std::vector<std::shared_ptr<Uploader>> pools) : notice_at_(SteadyClock::now() + kNoticeAfter) {
  for (auto& p : pools) {
    const std::uint64_t count = p->reserved();
    p->drain(count);
    pools_.push_back({std::move(p), count});
  }
}

bool Flush::wait(SteadyClock::duration max) {
  for (const Pool& p : pools_) {
    if (!p.uploader->wait_sent(p.count, max)) return false;
  }
  return true;
}

double Flush::seconds_to_notice() const { return std::max(0.0, Seconds(notice_at_ - SteadyClock::now()).count()); }

void Flush::notice() {
  if (noticed_) return;
  noticed_ = true;
  std::uint64_t left = 0;
  for (const Pool& p : pools_) left += p.count - std::min(p.count, p.uploader->sent());
  if (left == 0) return;
  // Logged straight through Python on the caller's thread, so that a Ctrl-C
  // whose handler runs meanwhile interrupts the wait as it would anywhere.
  pyb::module_::import("logging").attr("getLogger")().attr("warning")(
      "waiting for " + std::to_string(left) + " frames to reach the recording server; Ctrl-C again to leave them");
}

void Flush::give_up() {
  const auto until = SteadyClock::now() + kGiveUpLines;
  for (const Pool& p : pools_) {
    p.uploader->abandon_all("not sent: left behind at Ctrl-C",
                            std::max(SteadyClock::duration::zero(), until - SteadyClock::now()));
  }
}

void Flush::wait_interruptibly() {
  wait_interruptibly([&](SteadyClock::duration max) { return wait(max); }, [] { return true; });
}

void Flush::wait_interruptibly(const std::function<bool(SteadyClock::duration)>& step,
                               const std::function<bool()>& flushing) {
  try {
    if (py::wait_interruptibly(step, seconds_to_notice())) return;
    if (flushing()) notice();
    py::wait_interruptibly(step, std::nullopt);
  } catch (pyb::error_already_set& e) {
    if (flushing() && e.matches(PyExc_KeyboardInterrupt)) py::without_gil([&] { give_up(); });
    throw;
  }
}

}  // namespace korvane::recording
