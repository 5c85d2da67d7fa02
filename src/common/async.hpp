// Small pieces for C++20 coroutines on an Asio executor: an event that other
// threads can set, blocking work run on a pool and resumed on the caller's
// executor, and cancellation checks.
#pragma once

#include <asio.hpp>

#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <vector>
#include "common/clock.hpp"

namespace korvane {

using Executor = asio::any_io_executor;

// Throws asio::system_error(operation_aborted) when the calling coroutine has
// been asked to cancel.
asio::awaitable<void> check_cancelled();

// A one-way flag bound to an executor. set() may be called from any thread;
// wait() is awaited on the executor's own (single) thread.
class Event : public std::enable_shared_from_this<Event> {
 public:
  explicit Event(Executor ex) : ex_(std::move(ex)) {}
  static std::shared_ptr<Event> make(Executor ex) { return std::make_shared<Event>(std::move(ex)); }

  void set();
  bool is_set() const { return set_.load(std::memory_order_acquire); }
  // True once set; false when `limit` ran out first. Throws
  // operation_aborted when the waiting coroutine is cancelled.
  asio::awaitable<bool> wait(std::optional<SteadyClock::duration> limit = std::nullopt);

 private:
  Executor ex_;
  std::atomic<bool> set_{false};
  std::vector<asio::steady_timer*> waiters_;  // touched on ex_ only
};

// The process-wide pool that runs blocking work (HTTP requests, pipeline
// state changes). Never destroyed.
asio::thread_pool& blocking_pool();

// Runs fn(abandoned) on the blocking pool and returns its result (or throws
// its error) on the calling coroutine's executor. When the caller is
// cancelled, `abandoned` turns true and the caller gets operation_aborted at
// once; fn may look at the flag to end early, and its result is dropped.
template <class F>
auto run_on_pool(F fn) -> asio::awaitable<std::invoke_result_t<F, const std::atomic<bool>&>> {
  using R = std::invoke_result_t<F, const std::atomic<bool>&>;
  struct State {
    std::conditional_t<std::is_void_v<R>, bool, std::optional<R>> value{};
    std::exception_ptr error;
    std::atomic<bool> abandoned{false};
  };
  auto ex = co_await asio::this_coro::executor;
  auto done = Event::make(ex);
  auto state = std::make_shared<State>();
  asio::post(blocking_pool(), [fn = std::move(fn), state, done]() mutable {
    try {
      if constexpr (std::is_void_v<R>) {
        fn(state->abandoned);
      } else {
        state->value.emplace(fn(state->abandoned));
      }
    } catch (...) {
      state->error = std::current_exception();
    }
    done->set();
  });
  try {
    co_await done->wait();
  } catch (...) {
    state->abandoned.store(true);
    throw;
  }
  if (state->error) std::rethrow_exception(state->error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*state->value);
}

// A pause on the calling coroutine's executor; cancellation ends it with
// operation_aborted.
asio::awaitable<void> sleep_for(SteadyClock::duration d);

// A coroutine started on an executor that can be cancelled and waited for.
class Task : public std::enable_shared_from_this<Task> {
 public:
  // Starts op on ex. The task absorbs op's end (normal, error or
  // cancellation); wait() returns once op has ended.
  static std::shared_ptr<Task> spawn(Executor ex, asio::awaitable<void> op);
  // Asks the task to cancel (from the executor's thread or any other).
  void cancel();
  bool done() const { return done_->is_set(); }
  // Waits on the task's executor (a coroutine on another executor awaits
  // co_spawn(task->executor(), task->wait(), use_awaitable)).
  asio::awaitable<void> wait() { co_await done_->wait(); }
  const Executor& executor() const { return ex_; }

 private:
  explicit Task(Executor ex) : ex_(ex), done_(Event::make(ex)) {}
  Executor ex_;
  std::shared_ptr<Event> done_;
  asio::cancellation_signal signal_;
};

}  // namespace korvane
