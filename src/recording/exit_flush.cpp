#include "recording/exit_flush.hpp"

#include <pybind11/pybind11.h>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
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

// The exit's state: whether it said what it waits for, and until when the
// frames logged after it began are waited for (in nanoseconds of the steady
// clock; 0 until the first such wait).
std::atomic<bool> g_exit_noticed{false};
std::atomic<SteadyClock::rep> g_late_until{0};

void forget_pools_in_child() {
  g_pools = new Pools();
  g_exit_noticed.store(false);
  g_late_until.store(0);
}

std::vector<std::shared_ptr<Uploader>> live_pools() {
  std::vector<std::shared_ptr<Uploader>> live;
  std::lock_guard<std::mutex> lock(g_pools->mutex);
  for (auto& w : g_pools->list) {
    if (auto p = w.lock()) live.push_back(std::move(p));
  }
  return live;
}

// From now on the frames logged during the exit are not waited for.
void end_late_wait() {
  const SteadyClock::rep now = SteadyClock::now().time_since_epoch().count();
  SteadyClock::rep until = g_late_until.load();
  while ((until == 0 || until > now) && !g_late_until.compare_exchange_weak(until, now)) {
  }
}

// Waits for the frames of the pools that were logged after the exit began:
// the first such wait sets the end of them all, one upload deadline later.
// The frames still to send then fail, each with its line.
void wait_late(std::vector<std::shared_ptr<Uploader>> pools) {
  auto deadline = std::chrono::milliseconds(0);
  for (const auto& p : pools) deadline = std::max(deadline, p->deadline());
  SteadyClock::rep unset = 0;
  g_late_until.compare_exchange_strong(unset, (SteadyClock::now() + deadline).time_since_epoch().count());
  const SteadyClock::time_point until{SteadyClock::duration(g_late_until.load())};
  Flush flush(std::move(pools), &g_exit_noticed);
  auto step = [&](SteadyClock::duration max) {
    const auto left = until - SteadyClock::now();
    return left <= SteadyClock::duration::zero() || flush.wait(std::min(max, left));
  };
  try {
    flush.wait_interruptibly(step, [] { return true; });
  } catch (pyb::error_already_set& e) {
    if (e.matches(PyExc_KeyboardInterrupt)) end_late_wait();
    throw;
  }
  if (!flush.wait(SteadyClock::duration::zero())) {
    const std::string when = "at exit (frames logged once the exit began are waited for " +
                             std::to_string(deadline.count() / 1000) + " s at most)";
    py::without_gil([&] { flush.give_up(when); });
  }
}

// At each exit hook: the first waits for every frame logged so far, the last
// for those logged since within the exit's budget for them.
void flush_live_pools() {
  try {
    if (py::exit_hooks_final()) {
      wait_late(live_pools());
    } else {
      Flush(live_pools(), &g_exit_noticed).wait_interruptibly();
    }
  } catch (pyb::error_already_set& e) {
    // Ctrl-C: the frames were given up, each with its line; the exit waits
    // for no more and goes on.
    if (!e.matches(PyExc_KeyboardInterrupt)) throw;
    end_late_wait();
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

void wait_logged_during_exit(const std::shared_ptr<Uploader>& pool) { wait_late({pool}); }

Flush::Flush(std::vector<std::shared_ptr<Uploader>> pools, std::atomic<bool>* noticed)
    : notice_at_(SteadyClock::now() + kNoticeAfter), noticed_(noticed ? noticed : &own_noticed_) {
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
  std::uint64_t left = 0;
  for (const Pool& p : pools_) left += p.count - std::min(p.count, p.uploader->sent());
  if (left == 0 || noticed_->exchange(true)) return;
  // Logged straight through Python on the caller's thread, so that a Ctrl-C
  // whose handler runs meanwhile interrupts the wait as it would anywhere.
  pyb::module_::import("logging").attr("getLogger")().attr("warning")(
      "waiting for " + std::to_string(left) + " frames to reach the recording server; Ctrl-C again to leave them");
}

void Flush::give_up(const std::string& when) {
  const auto until = SteadyClock::now() + kGiveUpLines;
  for (const Pool& p : pools_) {
    p.uploader->abandon_all(when, std::max(SteadyClock::duration::zero(), until - SteadyClock::now()));
  }
}

void Flush::wait_interruptibly() {
  wait_interruptibly([&](SteadyClock::duration max) { return wait(max); }, [] { return true; });
}

void Flush::wait_interruptibly(const std::function<bool(SteadyClock::duration)>& step,
                               const std::function<bool()>& flushing, const std::function<bool()>& leaving) {
  try {
    if (py::wait_interruptibly(step, seconds_to_notice())) return;
    if (flushing()) notice();
    py::wait_interruptibly(step, std::nullopt);
  } catch (pyb::error_already_set& e) {
    if (e.matches(PyExc_KeyboardInterrupt) && (leaving ? leaving() : flushing())) {
      py::without_gil([&] { give_up("at Ctrl-C"); });
    }
    throw;
  }
}

}  // namespace korvane::recording
