#include "recording/uploader.hpp"
#include "common/log.hpp"

#include <cxxabi.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include "common/clock.hpp"
#include "common/loop_thread.hpp"
#include "common/memory.hpp"

namespace korvane::recording {

namespace {

// Memory is given back to the system once the backlog has held at least this
// much and has drained to an eighth of it.
constexpr std::size_t kGiveBackAfter = std::size_t{64} << 20;

// The bytes a queued frame keeps alive: its images' pixels (the caller's
// arrays, held until encoded) and its numbers.
std::size_t frame_bytes(const Frame& frame) {
  std::size_t bytes = sizeof(Frame) + (frame.action.size() + frame.state.size()) * sizeof(double);
  for (const FrameImage& img : frame.images) {
    const auto& im = img.image;
    if (im) bytes += static_cast<std::size_t>(im.height) * static_cast<std::size_t>(std::abs(im.row_stride));
  }
  return bytes;
}

// The bytes of a record waiting to be sent: its two messages and its
// columns, the encoded images with the room their buffers were given.
std::size_t record_bytes(const std::optional<flight::RecordBatch>& record) {
  if (!record) return 0;
  const auto& e = *record->encoded();
  std::size_t bytes =
      sizeof(flight::EncodedBatch) + e.schema_metadata.capacity() + e.batch_metadata.capacity() + e.scratch.capacity();
  for (const flight::Column& c : e.columns) {
    bytes += sizeof(c) + c.doubles.capacity() * sizeof(double) + c.bools.capacity();
    for (const std::string& s : c.strings) bytes += sizeof(s) + s.capacity();
    for (const auto& l : c.lists) bytes += sizeof(l) + l.capacity() * sizeof(double);
  }
  return bytes;
}

std::string mib(std::size_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1 << 20));
  return text;
}

std::string seconds_text(std::chrono::milliseconds d) {
  char text[32];
  std::snprintf(text, sizeof text, "%g s", static_cast<double>(d.count()) / 1000);
  return text;
}

}  // namespace

std::shared_ptr<Uploader> Uploader::create(const flight::Location& location, std::string user_id, Options options) {
  std::shared_ptr<Uploader> self(new Uploader(location, std::move(user_id), std::move(options)));
  const int n = std::max(1, self->options_.workers);
  {
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->threads_alive_ = n + 1;
  }
  // The threads keep the pool alive until the queue is done, also when its
  // owner has let go of it. The upload is background work: a worker woken by
  // a new frame must not take the processor from the thread that queued it.
  // Named, so that a look at the process's threads (top -H) tells them apart.
  for (int i = 0; i < n; ++i) {
    std::thread([self] {
      make_background_thread();
      pthread_setname_np(pthread_self(), "korvane-encode");
      self->work();
    }).detach();
  }
  std::thread([self] {
    make_background_thread();
    pthread_setname_np(pthread_self(), "korvane-send");
    self->send();
  }).detach();
  return self;
}

Uploader::Uploader(const flight::Location& location, std::string user_id, Options options)
    : user_id_(std::move(user_id)),
      options_(std::move(options)),
      client_(std::make_unique<flight::FlightClient>(location)),
      owner_pid_(getpid()) {}

Uploader::~Uploader() {
  if (inherited()) static_cast<void>(client_.release());  // the parent's gRPC: left alone
}

void Uploader::print(const std::string& line) const {
  if (!options_.print) return;
  try {
    options_.print(line);
  } catch (abi::__forced_unwind&) {
    throw;  // the thread is being ended (the interpreter exits): let it end
  } catch (...) {
    log_debug("Upload: printing a progress line failed: " + current_error_text());
  }
}

Uploader::Handle Uploader::submit(Frame frame) {
  const std::size_t bytes = frame_bytes(frame);
  std::string refused;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) throw PoolClosed();
    if (bytes <= backlog_limit_ && backlog_bytes_ <= backlog_limit_ - bytes) {
      Job& job = queue_.emplace_back();
      job.turn = next_turn_++;
      job.frame = std::move(frame);
      job.bytes = bytes;
      rebalance(0, bytes);
      Handle handle = job.result.get_future().share();
      work_cv_.notify_one();
      return handle;
    }
    refused = "frame dropped: the uploads not yet sent hold " + mib(backlog_bytes_) + " and this frame " + mib(bytes) +
              ", over the upload backlog's limit of " + mib(backlog_limit_) +
              (bytes > backlog_limit_ ? std::string(" (the frame alone is larger)")
                                      : std::string(" (the recording server takes frames more slowly than they come)"));
  }
  print("Error sending data: " + refused);
  std::promise<bool> dropped;
  dropped.set_value(false);
  return dropped.get_future().share();
}

std::size_t Uploader::backlog_limit() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return backlog_limit_;
}

void Uploader::set_backlog_limit(std::size_t bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  backlog_limit_ = bytes;
}

bool Uploader::rebalance(std::size_t before, std::size_t now) {
  backlog_bytes_ = backlog_bytes_ - before + now;
  if (backlog_bytes_ > backlog_peak_) backlog_peak_ = backlog_bytes_;
  if (backlog_peak_ < kGiveBackAfter || backlog_bytes_ > backlog_peak_ / 8) return false;
  backlog_peak_ = backlog_bytes_;
  return true;
}

flight::RecordBatch Uploader::convert(const Frame& frame) const { return frame_record(frame, user_id_); }

std::uint64_t Uploader::reserve() {
  std::lock_guard<std::mutex> lock(mutex_);
  return next_turn_++;
}

bool Uploader::wait_turn(std::uint64_t turn, SteadyClock::duration max) {
  std::unique_lock<std::mutex> lock(mutex_);
  return turn_cv_.wait_for(lock, max, [&] { return turn_ == turn; });
}

void Uploader::abandon(std::uint64_t turn) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (turn == turn_) {
    pass_turn(turn);
  } else if (turn > turn_) {
    abandoned_.insert(turn);
  }
}

void Uploader::pass_turn(std::uint64_t turn) {
  if (turn != turn_) return;
  ++turn_;
  while (abandoned_.erase(turn_)) ++turn_;
  turn_cv_.notify_all();
}

bool Uploader::send_in_turn(std::uint64_t turn, const std::optional<flight::RecordBatch>& record,
                            const std::string& error, bool episode_end) {
  std::optional<std::string> failure;  // the frame fails without being sent
  {
    std::lock_guard<std::mutex> lock(mutex_);
    failure = given_up(turn);
    if (!failure && !record) failure = error;
    sending_ = !failure;
  }
  bool ok = false;
  bool timed_out = false;
  if (failure) {
    print("Error sending data: " + *failure);
  } else {
    if (episode_end) print("[gRPC Client] Sending episode_end=True");
    std::string line;
    const auto start = SteadyClock::now();
    bool written = false;  // the server may have the frame
    try {
      client_->put(options_.path, *record, options_.deadline);
      ok = true;
    } catch (const flight::FlightError& e) {
      line = std::string("Flight error: ") + e.what();
      written = e.written;
    } catch (const std::exception& e) {
      line = std::string("Error sending data: ") + e.what();
    }
    if (!ok) {
      timed_out = SteadyClock::now() - start >= options_.deadline;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (turn < abandon_until_) {  // cancelled by abandon_all()
          line = "Error sending data: " +
                 (written ? "cancelled " + abandon_when_ + "; it may have reached the recording server"
                          : "not sent: left behind " + abandon_when_);
        }
      }
      print(line);
    }
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (sending_) {
    sending_ = false;
    if (ok) stalled_ = false;
    if (timed_out) stalled_ = true;
  }
  pass_turn(turn);
  return ok;
}

std::optional<std::string> Uploader::given_up(std::uint64_t turn) const {
  if (turn < abandon_until_) return "not sent: left behind " + abandon_when_;
  // Behind a send that ran out of its deadline, unless one is being tried
  // again now (it may succeed).
  if (stalled_ && !sending_ && turn < drain_until_) {
    return "not sent: the recording server did not answer an earlier upload within " + seconds_text(options_.deadline);
  }
  return std::nullopt;
}

void Uploader::drain(std::uint64_t count) {
  std::lock_guard<std::mutex> lock(mutex_);
  drain_until_ = std::max(drain_until_, count);
}

bool Uploader::abandon_all(const std::string& when, SteadyClock::duration max) {
  std::uint64_t count;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    count = next_turn_;
    if (when == kAtCtrlC && turn_ < count) left_at_ctrl_c_ = true;
    if (abandon_until_ < count) {
      abandon_until_ = count;
      abandon_when_ = when;
    }
  }
  // The send in progress is the one of turn_. It may not have begun its call
  // yet when cancelled: cancelled again until every frame below count is done.
  const auto give_up = SteadyClock::now() + max;
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (sending_ && turn_ < count) client_->cancel();
    }
    if (wait_sent(count, std::chrono::milliseconds(20))) return true;
    if (SteadyClock::now() >= give_up) return false;
  }
}

std::uint64_t Uploader::sent() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return turn_;
}

bool Uploader::left_at_ctrl_c() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return left_at_ctrl_c_;
}

bool Uploader::inherited() const { return getpid() != owner_pid_; }

std::uint64_t Uploader::reserved() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return next_turn_;
}

bool Uploader::wait_sent(std::uint64_t count, SteadyClock::duration max) {
  std::unique_lock<std::mutex> lock(mutex_);
  return turn_cv_.wait_for(lock, max, [&] { return turn_ >= count; });
}

void Uploader::close() {
  std::lock_guard<std::mutex> lock(mutex_);
  closed_ = true;
  work_cv_.notify_all();
  turn_cv_.notify_all();
}

bool Uploader::closed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return closed_;
}

bool Uploader::wait_workers_done(SteadyClock::duration max) {
  std::unique_lock<std::mutex> lock(mutex_);
  return turn_cv_.wait_for(lock, max, [&] { return closed_ && threads_alive_ == 0; });
}

void Uploader::work() {
  for (;;) {
    Job job;
    std::optional<std::string> failure;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      work_cv_.wait(lock, [&] { return !queue_.empty() || closed_; });
      if (queue_.empty()) break;
      job = std::move(queue_.front());
      queue_.pop_front();
      ++converting_;
      failure = given_up(job.turn);
    }
    Converted done;
    done.episode_end = job.frame.episode_end;
    done.result = std::move(job.result);
    try {
      // A frame that will not be sent is not encoded (its turn says why).
      if (failure) {
        done.error = *failure;
      } else {
        done.record.emplace(convert(job.frame));
      }
    } catch (const std::exception& e) {
      done.error = e.what();
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (...) {
      done.error = "unknown error";
    }
    // The pixels are encoded: the images go back to their owner now, before
    // the record waits for its turn (and so before the frame counts as sent).
    job.frame.images.clear();
    done.bytes = record_bytes(done.record);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      rebalance(job.bytes, done.bytes);
      converted_.emplace(job.turn, std::move(done));
      --converting_;
      turn_cv_.notify_all();
    }
  }
  std::lock_guard<std::mutex> lock(mutex_);
  --threads_alive_;
  turn_cv_.notify_all();
}

bool Uploader::sender_done() const { return closed_ && queue_.empty() && converting_ == 0 && converted_.empty(); }

void Uploader::send() {
  for (;;) {
    std::uint64_t turn;
    Converted next;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      turn_cv_.wait(lock, [&] { return converted_.count(turn_) != 0 || sender_done(); });
      auto it = converted_.find(turn_);
      if (it == converted_.end()) break;
      turn = it->first;
      next = std::move(it->second);
      converted_.erase(it);
    }
    bool ok = false;
    try {
      ok = send_in_turn(turn, next.record, next.error, next.episode_end);
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (...) {
      std::lock_guard<std::mutex> lock(mutex_);
      pass_turn(turn);
    }
    next.record.reset();
    bool drained;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      drained = rebalance(next.bytes, 0);
    }
    // After a backlog (a server that stalled), the memory it took goes back.
    if (drained) release_free_memory();
    next.result.set_value(ok);
  }
  std::lock_guard<std::mutex> lock(mutex_);
  --threads_alive_;
  turn_cv_.notify_all();
}

}  // namespace korvane::recording
