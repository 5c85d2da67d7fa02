/*
 * Bridges native work to asyncio. make_awaitable wraps a starter in the await_native coroutine of
 * kGlue; once awaited, that coroutine creates a future on the running loop and calls the starter.
 * The starter builds an AsyncResult, has the future's done-callback report cancellation to it, and
 * hands it to the work. resolve and reject may be called from any thread; they take the GIL and
 * post settle to the loop with call_soon_threadsafe, where a future that is already done, such as
 * a cancelled one, is left alone.
 */
#include "py/awaitable.hpp"

#include <pybind11/eval.h>

#include "py/errors.hpp"
#include "py/runtime.hpp"

namespace korvane::py {

namespace pyb = pybind11;

namespace {

// The glue is a few lines of Python: a coroutine that awaits a future which
// the native side settles through call_soon_threadsafe.
const char* kGlue = R"PY(
async def await_native(start):
    import asyncio as _asyncio  # here, not at import of the package: asyncio is slow to load
    loop = _asyncio.get_running_loop()
    fut = loop.create_future()
    start(loop, fut)
    return await fut

def settle(fut, ok, value):
    if fut.done():
        return
    if ok:
        fut.set_result(value)
    else:
        fut.set_exception(value)
)PY";

// Set by install_awaitable_helpers, which must run before make_awaitable calls g_await_native.
PyObject* g_await_native = nullptr;  // owned for the life of the process
PyObject* g_settle = nullptr;

}  // namespace

void install_awaitable_helpers() {
  if (g_await_native) return;
  pyb::dict ns;
  ns["__builtins__"] = pyb::module_::import("builtins");
  ns["__name__"] = "korvane";
  pyb::exec(kGlue, ns);
  g_await_native = ns["await_native"].ptr();
  g_settle = ns["settle"].ptr();
  Py_INCREF(g_await_native);
  Py_INCREF(g_settle);
}

AsyncResult::AsyncResult(pyb::object loop, pyb::object future) : loop_(std::move(loop)), future_(std::move(future)) {}

AsyncResult::~AsyncResult() {
  drop_reference(std::move(loop_));
  drop_reference(std::move(future_));
}

void AsyncResult::settle(bool ok, pyb::object value) {
  // Called with the GIL held.
  try {
    loop_.attr("call_soon_threadsafe")(pyb::handle(g_settle), future_, ok, value);
  } catch (pyb::error_already_set& e) {
    // The loop is closed: nobody waits any more.
    e.discard_as_unraisable("korvane awaitable");
  }
}

void AsyncResult::resolve(const std::function<pyb::object()>& make_value) {
  // The exchange lets only the first resolve or reject through; any later call returns without
  // running make_value.
  if (settled_.exchange(true)) return;
  with_gil([&] {
    pyb::object value;
    try {
      value = make_value();
    } catch (...) {
      // An exception thrown by make_value settles the future as an error instead.
      settle(false, exception_object(std::current_exception()));
      return;
    }
    settle(true, value);
  });
}

void AsyncResult::resolve_none() {
  resolve([] { return pyb::none(); });
}

void AsyncResult::reject(std::exception_ptr error) {
  if (settled_.exchange(true)) return;
  with_gil([&] { settle(false, exception_object(error)); });
}

void AsyncResult::on_cancel(std::function<void()> fn) {
  std::lock_guard<std::mutex> lock(cancel_mutex_);
  cancel_fn_ = std::move(fn);
}

void AsyncResult::notify_cancelled() {
  cancelled_.store(true, std::memory_order_release);
  std::function<void()> fn;
  {
    std::lock_guard<std::mutex> lock(cancel_mutex_);
    fn.swap(cancel_fn_);
  }
  if (fn) fn();
}

pyb::object make_awaitable(std::function<void(std::shared_ptr<AsyncResult>)> start) {
  auto starter = pyb::cpp_function([start = std::move(start)](pyb::object loop, pyb::object fut) {
    auto result = std::make_shared<AsyncResult>(loop, fut);
    // The done-callback is stored on the future, which the AsyncResult itself holds, so it
    // captures a weak pointer to avoid a reference cycle.
    std::weak_ptr<AsyncResult> weak = result;
    fut.attr("add_done_callback")(pyb::cpp_function([weak](pyb::object f) {
      if (f.attr("cancelled")().cast<bool>()) {
        if (auto r = weak.lock()) r->notify_cancelled();
      }
    }));
    start(result);
  });
  return pyb::reinterpret_borrow<pyb::object>(g_await_native)(starter);
}

}  // namespace korvane::py
