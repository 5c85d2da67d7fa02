#include "common/async.hpp"

#include <pthread.h>

#include <algorithm>
#include <thread>
#include "common/clock.hpp"

namespace korvane {

asio::awaitable<void> check_cancelled() {
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) {
    throw asio::system_error(asio::error::operation_aborted);
  }
}

void Event::set() {
  if (set_.exchange(true, std::memory_order_acq_rel)) return;
  asio::post(ex_, [self = shared_from_this()] {
    for (auto* t : self->waiters_) t->cancel();
  });
}

asio::awaitable<bool> Event::wait(std::optional<SteadyClock::duration> limit) {
  if (is_set()) co_return true;
  asio::steady_timer timer(ex_);
  if (limit) {
    timer.expires_after(*limit);
  } else {
    timer.expires_at(SteadyClock::time_point::max());
  }
  waiters_.push_back(&timer);
  std::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  waiters_.erase(std::remove(waiters_.begin(), waiters_.end(), &timer), waiters_.end());
  if (is_set()) co_return true;
  if (ec == asio::error::operation_aborted) {
    co_await check_cancelled();
    // Woken without being set or cancelled: nothing else cancels this timer.
    throw asio::system_error(asio::error::operation_aborted);
  }
  co_return false;
}

asio::thread_pool& blocking_pool() {
  // Made on a thread of its own, so that its threads carry the pool's name
  // rather than that of whichever thread needed the pool first (a media or
  // ICE thread of the first connection: all eight would go by its name).
  static auto* pool = [] {
    asio::thread_pool* made = nullptr;
    std::thread([&made] {
      pthread_setname_np(pthread_self(), "korvane-pool");
      made = new asio::thread_pool(8);
    }).join();
    return made;
  }();
  return *pool;
}

asio::awaitable<void> sleep_for(SteadyClock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

std::shared_ptr<Task> Task::spawn(Executor ex, asio::awaitable<void> op) {
  std::shared_ptr<Task> task(new Task(ex));
  // The completion keeps the task (and with it the signal the coroutine is
  // bound to) alive until the coroutine has ended.
  asio::co_spawn(ex, std::move(op), asio::bind_cancellation_slot(task->signal_.slot(), [task](std::exception_ptr) {
                   task->done_->set();
                 }));
  return task;
}

void Task::cancel() {
  asio::dispatch(ex_, [self = shared_from_this()] {
    if (!self->done()) self->signal_.emit(asio::cancellation_type::terminal);
  });
}

}  // namespace korvane
