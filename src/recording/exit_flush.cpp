#include "recording/exit_flush.hpp"

#include <pybind11/pybind11.h>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.hpp"
#include "py/image.hpp"
#include "py/logging.hpp"
#include "py/modules.hpp"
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
// delivered before the interpreter goes away, and for each the frames logged
// during the exit by threads Python waits for (turns below in_full). Never
// freed: threads may still register while the process ends, and a forked
// child starts a list of its own (the pools of the parent, whose threads do
// not run in the child, and a lock that one of them may have held, are left
// behind).
struct Pools {
  struct Entry {
    std::weak_ptr<Uploader> pool;
    std::uint64_t in_full = 0;
  };
  std::mutex mutex;
  std::vector<Entry> list;
};
Pools* g_pools = new Pools();

// The exit's state: whether it began (its first hook) and said what it waits
// for; whether the last hook waits for the frames of threads Python waited
// for (the budget of the others starts once it is done); until when the
// others are waited for (in nanoseconds of the steady clock; 0 until the
// budget starts), and whether a Ctrl-C ended that wait.
std::atomic<bool> g_exit_began{false};
std::atomic<bool> g_exit_noticed{false};
std::atomic<bool> g_final_in_full{false};
std::atomic<SteadyClock::rep> g_late_until{0};
std::atomic<bool> g_late_ended_at_ctrl_c{false};

// What runs before each exit hook waits (before_exit_waits).
std::atomic<void (*)()> g_before{nullptr};

void forget_pools_in_child() {
  g_pools = new Pools();
  g_exit_began.store(false);
  g_exit_noticed.store(false);
  g_final_in_full.store(false);
  g_late_until.store(0);
  g_late_ended_at_ctrl_c.store(false);
}

std::vector<std::shared_ptr<Uploader>> live_pools(std::vector<std::uint64_t>* in_full = nullptr) {
  std::vector<std::shared_ptr<Uploader>> live;
  std::lock_guard<std::mutex> lock(g_pools->mutex);
  for (auto& e : g_pools->list) {
    if (auto p = e.pool.lock()) {
      live.push_back(std::move(p));
      if (in_full) in_full->push_back(e.in_full);
    }
  }
  return live;
}

// Frames below count on the pool are waited for in full.
void wait_in_full(const Uploader* pool, std::uint64_t count) {
  std::lock_guard<std::mutex> lock(g_pools->mutex);
  for (auto& e : g_pools->list) {
    if (e.pool.lock().get() == pool) e.in_full = std::max(e.in_full, count);
  }
}

// Whether Python joins the calling thread before its atexit handlers run:
// the main thread and non-daemon threads (a thread Python did not start
// counts as a daemon one).
bool python_waits_for_this_thread() {
  try {
    return !pyb::module_::import("threading").attr("current_thread")().attr("daemon").cast<bool>();
  } catch (pyb::error_already_set& e) {
    e.discard_as_unraisable("korvane exit");
    return false;
  }
}

// From now on the frames logged during the exit are not waited for (Ctrl-C).
void end_late_wait() {
  g_late_ended_at_ctrl_c.store(true);
  const SteadyClock::rep now = SteadyClock::now().time_since_epoch().count();
  SteadyClock::rep until = g_late_until.load();
  while ((until == 0 || until > now) && !g_late_until.compare_exchange_weak(until, now)) {
  }
}

// The budget of the frames the exit waits for within one: the uploads'
// deadline unless korvane.grpc_client._EXIT_LATE_WAIT says otherwise (the
// GIL held).
SteadyClock::duration late_budget(const std::vector<std::shared_ptr<Uploader>>& pools) {
  std::chrono::milliseconds deadline{0};
  for (const auto& p : pools) deadline = std::max(deadline, p->deadline());
  try {
    pyb::object set = py::import_module("grpc_client").attr("_EXIT_LATE_WAIT");
    if (!set.is_none()) return to_duration(std::max(0.0, set.cast<double>()));
  } catch (pyb::error_already_set& e) {
    e.discard_as_unraisable("korvane exit");
  }
  return deadline;
}

std::string seconds_text(SteadyClock::duration d) {
  char text[32];
  std::snprintf(text, sizeof text, "%g s", Seconds(d).count());
  return text;
}

// Waits for the frames of the pools that were logged during the exit and
// that nothing waits for in full: the first such wait, once the last hook's
// wait for the others is done, sets the end of them all, one budget later.
// The frames still to send then fail, each with its line.
void wait_late(std::vector<std::shared_ptr<Uploader>> pools) {
  if (pools.empty()) return;  // the budget starts with the first pool there is
  // The frames logged before by threads Python waited for go first.
  py::wait_interruptibly(
      [](SteadyClock::duration max) {
        const auto until = SteadyClock::now() + max;
        while (g_final_in_full.load() && SteadyClock::now() < until) {
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return !g_final_in_full.load();
      },
      std::nullopt);
  const SteadyClock::duration budget = late_budget(pools);
  SteadyClock::rep unset = 0;
  g_late_until.compare_exchange_strong(unset, (SteadyClock::now() + budget).time_since_epoch().count());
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
    const std::string when =
        g_late_ended_at_ctrl_c.load()
            ? std::string("at exit (logged after Ctrl-C ended the exit's wait for frames)")
            : "at exit (frames logged during the exit by threads Python does not wait for, such as daemon "
              "threads, or by atexit handlers that run after korvane's are waited for " +
                  seconds_text(budget) + " in all; join such a thread before the program ends)";
    py::without_gil([&] { flush.give_up(when); });
  }
}

// At each exit hook: the first waits for every frame logged so far; the last
// for those logged since by threads Python waited for, then for the others
// within the exit's budget for them.
void flush_live_pools() {
  g_exit_began.store(true);
  if (auto before = g_before.load()) {
    try {
      before();
    } catch (pyb::error_already_set& e) {
      e.discard_as_unraisable("korvane exit");
    } catch (const std::exception& e) {
      py::log_debug(std::string("An exit step failed: ") + e.what());
    }
  }
  try {
    if (py::exit_hooks_final()) {
      // Set before the GIL is let go: a late frame's wait sees it.
      g_final_in_full.store(true);
      struct Done {
        ~Done() { g_final_in_full.store(false); }
      } done;
      std::vector<std::uint64_t> in_full;
      auto pools = live_pools(&in_full);
      Flush(pools, in_full, &g_exit_noticed).wait_interruptibly();
      g_final_in_full.store(false);
      wait_late(std::move(pools));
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
  std::erase_if(g_pools->list, [](const Pools::Entry& e) { return e.pool.expired(); });
  g_pools->list.push_back({pool, 0});
}

void before_exit_waits(void (*fn)()) { g_before.store(fn); }

bool logged_during_exit(const std::shared_ptr<Uploader>& pool) {
  if (py::exit_hooks_final()) {
    wait_late({pool});
    return true;
  }
  if (g_exit_began.load() && python_waits_for_this_thread()) wait_in_full(pool.get(), pool->reserved());
  return false;
}

Flush::Flush(std::vector<std::shared_ptr<Uploader>> pools, std::atomic<bool>* noticed)
    : notice_at_(SteadyClock::now() + kNoticeAfter), noticed_(noticed ? noticed : &own_noticed_) {
  for (auto& p : pools) {
    const std::uint64_t count = p->reserved();
    add(std::move(p), count);
  }
}

Flush::Flush(std::vector<std::shared_ptr<Uploader>> pools, const std::vector<std::uint64_t>& counts,
             std::atomic<bool>* noticed)
    : notice_at_(SteadyClock::now() + kNoticeAfter), noticed_(noticed ? noticed : &own_noticed_) {
  for (std::size_t i = 0; i < pools.size() && i < counts.size(); ++i) add(std::move(pools[i]), counts[i]);
}

void Flush::add(std::shared_ptr<Uploader> pool, std::uint64_t count) {
  pool->drain(count);
  pools_.push_back({std::move(pool), count});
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
      "waiting for " + std::to_string(left) + " frames to reach the recording server" +
      (before_export_ ? " before the dataset export; Ctrl-C leaves them unsent and skips the export"
                      : "; Ctrl-C leaves them unsent"));
}

void Flush::before_export() { before_export_ = true; }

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
      py::without_gil([&] { give_up(kAtCtrlC); });
    }
    throw;
  }
}

}  // namespace korvane::recording
