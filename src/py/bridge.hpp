// Running C++ coroutines of an event-loop thread from Python: blocking, with a
// limit, or as a real Python coroutine.
#pragma once

#include <pybind11/pybind11.h>

#include <asio.hpp>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>

#include "common/errors.hpp"
#include "common/loop_thread.hpp"
#include "py/awaitable.hpp"
#include "py/wait.hpp"

namespace korvane::py {

// A process-wide loop thread for the awaitable forms: the Python caller's own
// asyncio loop cannot run C++ coroutines, so their work runs here and the
// Python coroutine waits for its result. Created and started on first use.
LoopThread& shared_loop();

// Receives, on the loop thread, the value of an operation that finished after
// its caller had stopped waiting (for instance to give a taken item back).
template <class T>
struct UnclaimedOf {
  using type = std::function<void(T&)>;
};
template <>
struct UnclaimedOf<void> {
  using type = std::function<void()>;  // nothing to give back; set it to cancel on give-up
};
template <class T>
using Unclaimed = typename UnclaimedOf<T>::type;

namespace detail {

// What a caller and its operation on the loop share: the outcome, whether the
// caller gave up, and the operation's cancellation.
template <class T>
struct Pending {
  using Value = std::conditional_t<std::is_void_v<T>, bool, std::optional<T>>;
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  bool abandoned = false;
  Value value{};
  std::exception_ptr error;
  asio::cancellation_signal cancel;

  // Completion on the loop thread: stores the outcome for the caller and
  // returns true, or returns false (storing nothing) when nobody waits any more.
  template <class V>
  bool complete(std::exception_ptr e, V&& v) {
    std::lock_guard<std::mutex> lock(mutex);
    if (abandoned) return false;
    if constexpr (!std::is_void_v<T>) {
      if (!e) value.emplace(std::forward<V>(v));
    }
    done = true;
    error = e;
    cv.notify_all();
    return true;
  }
};

}  // namespace detail

// Hands op to the loop thread and waits on the calling thread (GIL held; it
// is released while waiting, Ctrl-C honoured) for at most `timeout` seconds.
// Returns op's result or raises its error; raises TimeoutError (no message)
// when the time runs out.
// Without `unclaimed`, an operation the caller gives up on (time-out or
// Ctrl-C) goes on and its result is dropped. With it, the operation is
// cancelled, and a value it produced all the same goes to `unclaimed`.
template <class T>
T wait_for_loop(asio::io_context& loop, asio::awaitable<T> op, std::optional<double> timeout,
                Unclaimed<T> unclaimed = {}) {
  auto pending = std::make_shared<detail::Pending<T>>();
  if constexpr (std::is_void_v<T>) {
    asio::co_spawn(loop, std::move(op),
                   asio::bind_cancellation_slot(pending->cancel.slot(),
                                                [pending](std::exception_ptr e) { pending->complete(e, true); }));
  } else {
    asio::co_spawn(
        loop, std::move(op),
        asio::bind_cancellation_slot(pending->cancel.slot(), [pending, unclaimed](std::exception_ptr e, T value) {
          if (!pending->complete(e, std::move(value)) && !e && unclaimed) unclaimed(value);
        }));
  }
  const bool cancel_on_give_up = static_cast<bool>(unclaimed);
  auto give_up = [&] {
    {
      std::lock_guard<std::mutex> lock(pending->mutex);
      if (pending->done) return false;
      pending->abandoned = true;
    }
    if (cancel_on_give_up) {
      asio::post(loop, [pending] { pending->cancel.emit(asio::cancellation_type::all); });
    }
    return true;
  };
  bool finished;
  try {
    finished = wait_interruptibly(
        pending->mutex, pending->cv, [&] { return pending->done; }, timeout);
  } catch (...) {
    give_up();
    throw;
  }
  if (!finished && give_up()) throw korvane::TimeoutError("");
  if (pending->error) std::rethrow_exception(pending->error);
  if constexpr (!std::is_void_v<T>) return std::move(*pending->value);
}

// A Python coroutine object: when awaited, make_op() is called and its
// coroutine runs on `loop`; the Python coroutine returns to_python(result)
// (built with the GIL held) or raises op's error. Nothing starts before the
// await. Cancelling the awaiting task cancels op; a value op produced all the
// same goes to `unclaimed`.
template <class T, class ToPython>
pybind11::object awaitable_on(asio::io_context& loop, std::function<asio::awaitable<T>()> make_op, ToPython to_python,
                              Unclaimed<T> unclaimed = {}) {
  return make_awaitable(
      [&loop, make_op = std::move(make_op), to_python, unclaimed](std::shared_ptr<AsyncResult> result) {
        auto signal = std::make_shared<asio::cancellation_signal>();
        auto finished = std::make_shared<bool>(false);  // touched on the loop thread only
        result->on_cancel([&loop, signal, finished] {
          asio::post(loop, [signal, finished] {
            if (!*finished) signal->emit(asio::cancellation_type::terminal);
          });
        });
        if constexpr (std::is_void_v<T>) {
          asio::co_spawn(
              loop, make_op(),
              asio::bind_cancellation_slot(signal->slot(), [result, to_python, signal, finished](std::exception_ptr e) {
                *finished = true;
                if (e) {
                  result->reject(e);
                } else {
                  result->resolve([&] { return to_python(); });
                }
              }));
        } else {
          asio::co_spawn(loop, make_op(),
                         asio::bind_cancellation_slot(signal->slot(), [result, to_python, unclaimed, signal, finished](
                                                                          std::exception_ptr e, T value) {
                           *finished = true;
                           if (e) {
                             result->reject(e);
                           } else if (result->cancelled()) {
                             if (unclaimed) unclaimed(value);
                           } else {
                             result->resolve([&] { return to_python(value); });
                           }
                         }));
        }
      });
}

}  // namespace korvane::py
