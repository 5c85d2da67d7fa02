/*
 * Holds commands in a mutex-guarded deque and hands them out three ways: at once (try_take), on an
 * executor (take), or on the calling thread (take_by). insert wakes both kinds of waiter. The
 * condition variable serves take_by. The Event list serves take: each waiting round of take
 * registers one Event, and the next insert sets every listed Event and empties the list. A woken
 * take checks the deque again, so if another taker got the command first it just waits again.
 */
#include "webrtc/command_queue.hpp"

#include <algorithm>
#include "common/clock.hpp"

namespace korvane::webrtc {

void CommandQueue::insert(std::string command, bool at_head) {
  std::vector<std::shared_ptr<Event>> wake;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (at_head) {
      items_.push_front(std::move(command));
    } else {
      items_.push_back(std::move(command));
    }
    // Swapping the list out under the lock gives every registered Event to this call alone; each
    // take round registers a fresh one, so no Event is set by two inserts.
    wake.swap(waiters_);
  }
  // Notifying and setting happen after the lock is released, so the woken waiters do not block
  // straight away on mutex_.
  arrived_.notify_all();
  for (auto& w : wake) w->set();
}

namespace {

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace

std::optional<std::string> CommandQueue::take_by(SteadyClock::time_point until, SteadyClock::time_point spin_from) {
  {
    std::unique_lock<std::mutex> lock(mutex_);
    // Sleeps until the earlier of the two times; the predicate returns at once for a command
    // already there and rides out spurious wake-ups.
    if (arrived_.wait_until(lock, std::min(until, spin_from), [&] { return !items_.empty(); })) {
      std::string c = std::move(items_.front());
      items_.pop_front();
      return c;
    }
  }
  // From here on it polls without sleeping, so a late wake-up cannot carry the take past until;
  // even when until has already passed, the queue is tried once more before giving up.
  for (;;) {
    if (auto c = try_take()) return c;
    if (SteadyClock::now() >= until) return std::nullopt;
    cpu_relax();
  }
}

std::optional<std::string> CommandQueue::try_take() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (items_.empty()) return std::nullopt;
  std::string c = std::move(items_.front());
  items_.pop_front();
  return c;
}

std::size_t CommandQueue::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return items_.size();
}

asio::awaitable<std::optional<std::string>> CommandQueue::take(std::optional<double> timeout) {
  auto ex = co_await asio::this_coro::executor;
  std::optional<SteadyClock::time_point> deadline;
  if (timeout) {
    // A negative time-out clamps to 0, so the deadline is now, yet a waiting command is still
    // taken before the deadline check.
    deadline = SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(
                                        std::chrono::duration<double>(std::max(0.0, *timeout)));
  }
  for (;;) {
    // A new Event each round, because insert drops every Event it sets from waiters_.
    auto ev = Event::make(ex);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!items_.empty()) {
        std::string c = std::move(items_.front());
        items_.pop_front();
        co_return c;
      }
      // The emptiness test, the deadline test and the registration share one lock, so a put cannot
      // fall between them unnoticed.
      if (deadline && SteadyClock::now() >= *deadline) co_return std::nullopt;
      waiters_.push_back(ev);
    }
    bool woken = false;
    try {
      if (deadline) {
        woken = co_await ev->wait(*deadline - SteadyClock::now());
      } else {
        woken = co_await ev->wait();
      }
    } catch (...) {
      // On cancellation the Event is taken off the list so that no later insert sets an abandoned
      // one; nothing was taken from the deque.
      std::lock_guard<std::mutex> lock(mutex_);
      waiters_.erase(std::remove(waiters_.begin(), waiters_.end(), ev), waiters_.end());
      throw;
    }
    // On a time-out the Event may still be listed, so it is removed; when woken, the loop goes
    // round to look at the deque again.
    if (!woken) {
      std::lock_guard<std::mutex> lock(mutex_);
      waiters_.erase(std::remove(waiters_.begin(), waiters_.end(), ev), waiters_.end());
      co_return std::nullopt;
    }
  }
}

}  // namespace korvane::webrtc
