#include "common/loop_thread.hpp"
#include "common/log.hpp"

#include <pthread.h>
#include <sched.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include "common/clock.hpp"

namespace korvane {

void make_background_thread() {
#ifdef SCHED_BATCH
  sched_param param{};
  pthread_setschedparam(pthread_self(), SCHED_BATCH, &param);  // best effort
#endif
}

struct LoopThread::State {
  asio::io_context context{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{context.get_executor()};
  std::mutex mutex;
  std::condition_variable ended_cv;
  bool ended = false;
};

LoopThread::LoopThread() : state_(std::make_shared<State>()) {}

LoopThread::~LoopThread() {
  request_stop();
  // The io_context lives on with whatever still refers to it: keep the state
  // (a few hundred bytes) rather than tear down a loop that others may post to.
  new std::shared_ptr<State>(state_);
}

asio::io_context& LoopThread::context() { return state_->context; }
asio::io_context::executor_type LoopThread::executor() { return state_->context.get_executor(); }

void LoopThread::start() {
  std::thread([state = state_] {
    for (;;) {
      try {
        state->context.run();
        break;
      } catch (...) {
        // A handler that throws must not end the loop.
        log_debug("Loop thread: a handler failed: " + current_error_text());
      }
    }
    std::lock_guard<std::mutex> lock(state->mutex);
    state->ended = true;
    state->ended_cv.notify_all();
  }).detach();
}

void LoopThread::request_stop() {
  asio::post(state_->context, [state = state_] { state->context.stop(); });
}

bool LoopThread::wait_stopped(SteadyClock::duration limit) {
  std::unique_lock<std::mutex> lock(state_->mutex);
  return state_->ended_cv.wait_for(lock, limit, [&] { return state_->ended; });
}

}  // namespace korvane
