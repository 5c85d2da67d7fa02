// When a video track's pulls fall. One pull per frame period, as always; what
// moves is their phase: it follows the hand-overs of the images (a small
// phase-locked loop), so that a pull falls just after the image it should
// take instead of anywhere up to a period later. Each pull still takes the
// newest image at its time and never waits for one.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <optional>

#include "common/clock.hpp"

namespace korvane::webrtc {

class TickPhase {
 public:
  using TimePoint = SteadyClock::time_point;
  using Duration = SteadyClock::duration;

  explicit TickPhase(Duration period) : period_(std::chrono::duration<double>(period).count()) {}

  // The first pull falls at `now`.
  TimePoint start(TimePoint now) {
    due_ = now;
    return due_;
  }

  // After a pull at `pulled`: when the next one is due. `handed` is when the
  // image that pull took was handed over, if it was new to the pulls (none
  // when the pull sent the previous image again).
  TimePoint next(TimePoint pulled, std::optional<TimePoint> handed) {
    due_ += std::chrono::duration_cast<Duration>(std::chrono::duration<double>(period_));
    if (handed) {
      // How much longer than the margin the image waited for its pull, taken
      // around the nearest whole period: an image handed over just after the
      // previous pull waited nearly a period, and asks for later pulls.
      double error = std::chrono::duration<double>(pulled - *handed).count() - margin_;
      error -= period_ * std::round(error / period_);
      if (std::abs(error) >= kLockedError) {
        settled_ = 0;  // (re)acquiring the lock
      } else if (settled_ < kSettlePulls) {
        if (std::abs(error) < kSettledError) ++settled_;
      } else {
        // How much later than the lock the image came (negative: earlier);
        // the margin covers the latest of the recent ones.
        lateness_[next_lateness_] = -error;
        next_lateness_ = (next_lateness_ + 1) % lateness_.size();
        const double latest = *std::max_element(lateness_.begin(), lateness_.end());
        margin_ = std::clamp(kMinMargin + latest, kMinMargin, kMaxMargin);
      }
      const double step = std::clamp(error * kGain, -kMaxStep, kMaxStep);
      due_ -= std::chrono::duration_cast<Duration>(std::chrono::duration<double>(step));
    }
    // Fell behind (a stalled thread): start again from now rather than burst.
    if (pulled - due_ > std::chrono::duration_cast<Duration>(std::chrono::duration<double>(5 * period_))) due_ = pulled;
    return due_;
  }

  // How long after the expected hand-over a pull falls: enough to cover the
  // latest image of the last few seconds, so that a late image is rarely
  // missed (a missed image is a frame never shown).
  double margin() const { return margin_; }

  // After a pull at `pulled` that took an image handed over at `handed_over`
  // (none for no image yet): when the next pull is due. An image counts for
  // the lock only the first time a pull takes it.
  TimePoint after_pull(TimePoint pulled, std::optional<TimePoint> handed_over) {
    const bool fresh = handed_over && *handed_over > last_handed_;
    if (fresh) last_handed_ = *handed_over;
    return next(pulled, fresh ? handed_over : std::nullopt);
  }

  TimePoint due() const { return due_; }

 private:
  static constexpr double kGain = 0.25;           // share of the error corrected per pull
  static constexpr double kMaxStep = 0.002;       // most a pull moves the next one, s
  static constexpr double kMinMargin = 0.001;     // s
  static constexpr double kMaxMargin = 0.008;     // s
  static constexpr double kLockedError = 0.008;   // errors beyond this are the lock being acquired, not jitter
  static constexpr double kSettledError = 0.002;  // the lock is held after this many pulls within this error:
  static constexpr int kSettlePulls = 8;

  double period_;
  double margin_ = 0.002;  // s
  // How late the recent images came against the lock, s (4 s at 30 fps).
  std::array<double, 128> lateness_{};
  std::size_t next_lateness_ = 0;
  int settled_ = 0;
  TimePoint due_{};
  TimePoint last_handed_{};  // hand-over time of the newest image pulled
};

}  // namespace korvane::webrtc
