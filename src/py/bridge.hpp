// Running C++ coroutines of an event-loop thread from Python: blocking, with a
// limit, or as a real Python coroutine.
#pragma once

#include <pybind11/pybind11.h>

#include <asio.hpp>

#include <functional>
#include <future>
#include <memory>
#include <optional>

#include "common/errors.hpp"
#include "common/loop_thread.hpp"
#include "py/awaitable.hpp"
#include "py/wait.hpp"

namespace korvane::py {

// A process-wide loop thread for the awaitable forms: the Python caller's own
// asyncio loop cannot run C++ coroutines, so their work runs here and the
// Python coroutine waits for its result. Created and started on first use.
LoopThread& shared_loop();

// Hands op to the loop thread and waits on the calling thread (GIL held; it
// is released while waiting, Ctrl-C honoured) for at most `timeout` seconds.
// Returns op's result or raises its error; raises TimeoutError (no message)
// when the time runs out, leaving op running on the loop thread.
template <class T>
T run_blocking(asio::io_context& loop, asio::awaitable<T> op, std::optional<double> timeout) {
  auto promise = std::make_shared<std::promise<T>>();
  std::future<T> result = promise->get_future();
  if constexpr (std::is_void_v<T>) {
    asio::co_spawn(loop, std::move(op), [promise](std::exception_ptr e) {
      if (e) promise->set_exception(e); else promise->set_value();
    });
  } else {
    asio::co_spawn(loop, std::move(op), [promise](std::exception_ptr e, T value) {
      if (e) promise->set_exception(e); else promise->set_value(std::move(value));
    });
  }
  if (!wait_interruptibly(result, timeout)) throw korvane::TimeoutError("");
  return result.get();
}

// A Python coroutine object: when awaited, make_op() is called and its
// coroutine runs on `loop`; the Python coroutine returns to_python(result)
// (built with the GIL held) or raises op's error. Nothing starts before the
// await.
template <class T, class ToPython>
pybind11::object awaitable_on(asio::io_context& loop, std::function<asio::awaitable<T>()> make_op,
                              ToPython to_python) {
  return make_awaitable([&loop, make_op = std::move(make_op), to_python](std::shared_ptr<AsyncResult> result) {
    if constexpr (std::is_void_v<T>) {
      asio::co_spawn(loop, make_op(), [result, to_python](std::exception_ptr e) {
        if (e) result->reject(e); else result->resolve([&] { return to_python(); });
      });
    } else {
      asio::co_spawn(loop, make_op(), [result, to_python](std::exception_ptr e, T value) {
        if (e) result->reject(e); else result->resolve([&] { return to_python(value); });
      });
    }
  });
}

}  // namespace korvane::py
