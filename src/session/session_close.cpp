// The close of a recording session, blocking and awaitable: the frames are
// flushed, the dataset export is requested, the live link is closed. A close
// that was interrupted before its frames were all uploaded requests no
// export, whichever road it took:
// - the blocking close's wait was interrupted by Ctrl-C (the frames are left),
// - the task awaiting the awaitable close was cancelled (Ctrl-C under
//   asyncio.run does that; the frames still go out),
// - its frames were left at Ctrl-C elsewhere (the exit's wait for them).
// The close says so once, as a warning.
#include <pybind11/pybind11.h>

#include <asio.hpp>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/async.hpp"
#include "common/clock.hpp"
#include "common/errors.hpp"
#include "common/http.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "py/awaitable.hpp"
#include "py/bridge.hpp"
#include "py/logging.hpp"
#include "py/modules.hpp"
#include "py/runtime.hpp"
#include "py/wait.hpp"
#include "recording/exit_flush.hpp"
#include "session/session.hpp"

namespace korvane::session {

using namespace korvane::recording;

namespace {

constexpr double kExportTimeout = 30.0;  // to connect, and again without a byte of the reply

// Said where a user sees it with Python's default logging (a warning); on
// stderr when the interpreter no longer takes log records (the exit).
void say(const std::string& line) {
  const bool logged = korvane::py::with_gil([&] { korvane::py::log_warning(line); });
  if (!logged) std::fprintf(stderr, "%s\n", line.c_str());
}

}  // namespace

// Whichever comes first decides: the flush's end (the close goes on to the
// export), or an interruption (the blocking wait's Ctrl-C, the awaiting task's
// cancellation): a close whose frames were left, or whose caller stopped
// waiting for them, requests no export.
struct CloseProgress {
  static constexpr int kFlushing = 0, kFlushed = 1, kLeft = 2;
  std::atomic<int> phase{kFlushing};
  bool move(int to) {
    int from = kFlushing;
    return phase.compare_exchange_strong(from, to);
  }
  // The close was interrupted, unless its flush ended first (false): a close
  // that would have exported says once why it does not.
  bool leave(bool would_export, const char* why) {
    if (!move(kLeft)) return false;
    if (would_export) say(why);
    return true;
  }
};

namespace {

// The awaited closes still under way, for the exit: one whose event loop no
// longer runs when the exit begins was left by its caller (Ctrl-C raised
// KeyboardInterrupt out of loop.run_until_complete, which cancels nothing).
struct AwaitedClose {
  std::weak_ptr<CloseProgress> progress;
  std::shared_ptr<pyb::object> loop;
  bool would_export;
  pid_t pid;  // a forked child's exit leaves the parent's closes alone
};
std::mutex g_awaited_mutex;
std::vector<AwaitedClose>* g_awaited = new std::vector<AwaitedClose>();  // never freed: used at exit

void leave_closes_nobody_awaits() {
  std::vector<AwaitedClose> closes;
  {
    std::lock_guard<std::mutex> lock(g_awaited_mutex);
    closes = *g_awaited;
  }
  for (const AwaitedClose& c : closes) {
    auto progress = c.progress.lock();
    if (!progress || c.pid != getpid() || progress->phase.load() != CloseProgress::kFlushing) continue;
    if (c.loop->attr("is_running")().cast<bool>()) continue;  // a thread of the program still awaits it
    progress->leave(c.would_export,
                    "KeyboardInterrupt - closing without export: the program is ending while close() was awaited on "
                    "an event loop that no longer runs, so the dataset is not exported; the exit still waits for "
                    "the frames");
  }
}

void remember_awaited(AwaitedClose close) {
  static std::once_flag hook;
  std::call_once(hook, [] { before_exit_waits(&leave_closes_nobody_awaits); });
  std::lock_guard<std::mutex> lock(g_awaited_mutex);
  std::erase_if(*g_awaited, [](const AwaitedClose& c) { return c.progress.expired(); });
  g_awaited->push_back(std::move(close));
}

}  // namespace

void Session::post_export() {
  std::string dataset = streamer_->dataset_name().value_or("");
  if (dataset.empty()) dataset = repo_id_;
  korvane::py::log_info("Exporting dataset '" + text::escape_for_log(dataset) + "' with " +
                        std::to_string(episode_index_) + " episode(s)...");
  try {
    nlohmann::ordered_json body;
    body["userId"] = streamer_->user_id();
    body["repoId"] = dataset;
    body["robotType"] = robot_type_;
    body["fps"] = fps_json_;
    const std::string url = server_url_ + "/sessions/end";
    http::Response reply = http::perform(http::post_json(url, body, kExportTimeout));
    if (auto failure = http::status_failure(reply.status)) throw std::runtime_error(*failure + " for url: " + url);
    korvane::json::Json decoded;
    try {
      decoded = korvane::json::parse(reply.body);
    } catch (const korvane::json::ParseError& e) {
      throw std::runtime_error(std::string("reply is not JSON: ") + e.what());
    }
    korvane::py::log_info("Dataset export started: " + decoded.dump());
  } catch (const std::exception& e) {
    korvane::py::log_error(std::string("Failed to export dataset: ") + e.what());
  }
}

bool Session::would_export(bool do_export) const { return do_export && total_frame_count_ > 0; }

asio::awaitable<void> Session::close_async(bool do_export, std::shared_ptr<CloseProgress> progress) {
  auto self = shared_from_this();
  // Flush and stop the upload pool; this blocks the loop, as the export does.
  // Every frame is delivered or has definitively failed before the pool stops.
  korvane::py::with_gil([&] {
    grpc_->wait_delivered();
    grpc_->shutdown();
    grpc_->close();
  });
  const auto uploader = grpc_->uploader();
  bool left;
  if (uploader && uploader->left_at_ctrl_c()) {
    // Left by a wait other than this close's (the exit's, at Ctrl-C).
    left = true;
    progress->leave(would_export(do_export),
                    "KeyboardInterrupt - closing without export: frames not yet uploaded were left behind at Ctrl-C "
                    "(each reported as not sent), so the dataset is not exported");
  } else {
    left = !progress->move(CloseProgress::kFlushed);  // interrupted first, and said so there
  }
  if (!left && would_export(do_export) && !export_posted_.exchange(true)) post_export();
  korvane::py::log_debug("Closing WebRTC...");
  co_await streamer_->close();
  if (auto connecting = connect_task_.exchange(nullptr)) {
    connecting->cancel();
    auto wait = [](std::shared_ptr<Task> task) -> asio::awaitable<void> { co_await task->wait(); };
    co_await asio::co_spawn(connecting->executor(), wait(connecting), asio::use_awaitable);
  }
}

// The blocking close waits for the close on the loop thread. Its limit counts
// from the last sign of progress: while the flush still delivers frames the
// wait goes on, and the limit covers a flush that stalls, the export request
// and the link's close.
void Session::run_close_blocking(bool do_export) {
  ensure_loop();
  auto progress = std::make_shared<CloseProgress>();
  auto promise = std::make_shared<std::promise<void>>();
  std::future<void> done = promise->get_future();
  asio::co_spawn(loop_->context(), close_async(do_export, progress), [promise](std::exception_ptr e) {
    if (e)
      promise->set_exception(e);
    else
      promise->set_value();
  });
  auto uploader = grpc_->uploader();
  const double limit = korvane::py::import_module("session").attr("_CLOSE_TIMEOUT").cast<double>();
  std::uint64_t delivered = 0;  // frames known to have been sent or failed
  auto deadline = SteadyClock::now() + korvane::to_duration(limit);
  int phase = CloseProgress::kFlushing;
  // Says what the flush waits for when it takes a while; Ctrl-C leaves the
  // frames not yet sent (each reported), drops the export and ends the wait.
  std::optional<Flush> flush;
  if (uploader) {
    flush.emplace(std::vector<std::shared_ptr<Uploader>>{uploader});
    if (would_export(do_export)) flush->before_export();
  }
  auto leave = [&] {  // false: flushed already, the close goes on
    return progress->leave(would_export(do_export),
                           "KeyboardInterrupt - closing without export: frames not yet uploaded are left behind "
                           "(each reported as not sent), so the dataset is not exported");
  };
  auto step = [&](korvane::SteadyClock::duration max) {
    if (done.wait_for(max) == std::future_status::ready) return true;
    const auto now = SteadyClock::now();
    const int p = progress->phase.load();
    if (p != phase) {
      phase = p;
      deadline = now + korvane::to_duration(limit);
    }
    if (phase == CloseProgress::kFlushing && uploader) {
      while (delivered < uploader->reserved() && uploader->wait_sent(delivered + 1, std::chrono::seconds(0))) {
        ++delivered;
        deadline = now + korvane::to_duration(limit);
      }
    }
    if (now >= deadline) throw korvane::TimeoutError("");
    return false;
  };
  if (flush) {
    flush->wait_interruptibly(
        step, [&] { return phase == CloseProgress::kFlushing; }, leave);
  } else {
    korvane::py::wait_interruptibly(step, std::nullopt);
  }
  done.get();
}

// The awaitable close runs to its end on the shared loop thread whatever its
// caller does (the link is closed, the pool stopped); a cancelled caller only
// takes the export away, unless the flush had ended first.
pyb::object Session::close_awaitable(bool do_export) {
  auto self = shared_from_this();
  return korvane::py::make_awaitable([self, do_export](std::shared_ptr<korvane::py::AsyncResult> result) {
    auto progress = std::make_shared<CloseProgress>();
    // Called on the awaiting loop's thread.
    remember_awaited({progress, korvane::py::share(pyb::module_::import("asyncio").attr("get_running_loop")()),
                      self->would_export(do_export), getpid()});
    result->on_cancel([self, do_export, progress] {
      progress->leave(self->would_export(do_export),
                      "Close cancelled - closing without export: the task awaiting close() was cancelled (Ctrl-C "
                      "under asyncio.run does that) before its frames were uploaded, so the dataset is not exported; "
                      "the frames still go to the recording server");
    });
    asio::co_spawn(korvane::py::shared_loop().context(), self->close_async(do_export, progress),
                   [result](std::exception_ptr e) {
                     if (e) {
                       result->reject(e);
                     } else {
                       result->resolve_none();
                     }
                   });
  });
}

pyb::object Session::close(bool do_export, bool blocking) {
  if (inherited()) {  // nothing of this process to close
    if (blocking) return pyb::none();
    return korvane::py::make_awaitable([](std::shared_ptr<korvane::py::AsyncResult> r) { r->resolve_none(); });
  }
  if (blocking) {
    run_close_blocking(do_export);
    cleanup_thread();
    return pyb::none();
  }
  return close_awaitable(do_export);
}

}  // namespace korvane::session
