// When a video track's pulls fall. The pulls keep a fixed rate: slot k of the
// track's grid starts k frame periods after the first pull, and each slot has
// exactly one pull, whatever the camera does. What may move is the pull's
// phase within its slot: it follows the hand-overs of the images (a small
// phase-locked loop), so that a pull falls just after the image it should
// take instead of anywhere up to a period later. Each pull still takes the
// newest image at its time and never waits for one.
//
// The phase follows only a camera whose images keep a steady phase against
// the grid: one at p images in q slots for small p and q (15, 24, 25, 29.97,
// 30.5, 45, 50, 60 images a second...), whose images fall at p phases of a
// slot, a period/p apart; the pulls fall just after one of them. A camera a
// little fast or slow drifts through the slots; the phase follows it until it
// is most of a period off, then moves back by a whole period: past a slot (the
// image of a fast camera that lands in it is the one not sent) or onto the
// previous pull (a slow camera's slot with no new image sends the last one
// again). It follows such a camera only where it keeps up with its drift:
// near p/q but far enough off it (10.3 images a second, 3.5 % from a third of
// the track's rate), the images move against their phases by more from one
// fresh pull to the next than a pull moves the next, and following them kept
// the pulls slipping behind. Any other camera (27 or 36 images a second, or
// images that come irregularly) has no phase to follow: the pulls then keep
// the phase they have.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <optional>

#include "common/clock.hpp"

namespace korvane::webrtc {

class TickPhase {
 public:
  using TimePoint = SteadyClock::time_point;
  using Duration = SteadyClock::duration;

  // An image a pull took that was new to the pulls: when it was handed over,
  // and how many hand-overs there had been by then (its own included).
  struct Image {
    TimePoint handed;
    std::uint64_t sequence;
  };

  explicit TickPhase(Duration period) : period_(std::chrono::duration<double>(period).count()) {}

  // The first pull (slot 0) falls at `now`.
  TimePoint start(TimePoint now) {
    origin_ = now;
    slot_ = 0;
    phase_ = 0;
    return due();
  }

  // After the pull of the current slot, made at `pulled`, that took `fresh`
  // if its image was new to the pulls: when the next slot's pull is due.
  TimePoint next(TimePoint pulled, std::optional<Image> fresh) {
    ++slot_;
    if (fresh) {
      note_rate(*fresh);
      if (following()) {
        follow(seconds(pulled - fresh->handed));
      } else {
        was_following_ = false;
      }
    }
    // Most of a period off: a whole period back (see above).
    if (phase_ < -kMaxPhase * period_) phase_ += period_;
    if (phase_ > kMaxPhase * period_) phase_ -= period_;
    // Fell behind (a stalled thread): the slots that went by are not pulled
    // in a burst; the next pull is that of the slot now due.
    const double behind = seconds(pulled - due());
    if (behind > 5 * period_) slot_ += static_cast<std::int64_t>(std::floor(behind / period_));
    return due();
  }

  // After a pull at `pulled` that took the image handed over at
  // `handed_over` as hand-over number `sequence` (none for no image yet):
  // when the next pull is due. An image counts for the lock only the first
  // time a pull takes it.
  TimePoint after_pull(TimePoint pulled, std::optional<TimePoint> handed_over, std::uint64_t sequence) {
    const bool fresh = handed_over && sequence > last_sequence_;
    if (fresh) last_sequence_ = sequence;
    return next(pulled, fresh ? std::optional(Image{*handed_over, sequence}) : std::nullopt);
  }

  // The slot of the next pull: 0 first, then one more for each pull (more
  // after a stall). Slot k is due about k periods after the first pull.
  std::int64_t slot() const { return slot_; }
  TimePoint due() const {
    return origin_ + std::chrono::duration_cast<Duration>(
                         std::chrono::duration<double>(static_cast<double>(slot_) * period_ + phase_));
  }

  // How long after the expected hand-over a pull falls: enough to cover the
  // latest image of the last few seconds, so that a late image is rarely
  // missed (a missed image is a frame never shown).
  double margin() const { return margin_; }
  // Whether the pulls follow the hand-overs now (a camera with a steady phase).
  bool following() const { return spacing_ > 0; }
  // The phases of a slot the images fall at (p of p images in q slots); 0
  // while not following.
  int phases() const { return following() ? static_cast<int>(std::lround(period_ / spacing_)) : 0; }

 private:
  static constexpr double kGain = 0.25;           // share of the phase error corrected per pull
  static constexpr double kDriftGain = 0.03;      // share that goes into the drift estimate
  static constexpr double kMaxStep = 0.002;       // most a pull moves the next one, s
  static constexpr double kMinMargin = 0.001;     // s
  static constexpr double kMaxMargin = 0.008;     // s
  static constexpr double kLockedError = 0.008;   // errors beyond this are the lock being acquired, not jitter
  static constexpr double kSettledError = 0.002;  // the lock is held after this many pulls within this error:
  static constexpr int kSettlePulls = 8;
  static constexpr double kMaxPhase = 0.75;            // most the phase strays from the grid, in periods
  static constexpr double kRateTolerance = 0.035;      // a steady phase: within this of a whole ratio
  static constexpr double kMaxFollowedDrift = 0.0015;  // s per fresh pull: 3/4 of kMaxStep
  static constexpr double kRateWindow = 1.0;           // s of hand-overs the rate is taken over, at least
  static constexpr int kMaxPhases = 5;                 // p: phases at least a fifth of a period apart
  static constexpr int kMaxSlots = 6;                  // q: 25 images a second are 5 in 6 slots

  static double seconds(Duration d) { return std::chrono::duration<double>(d).count(); }

  // The hand-over rate over the last seconds, from the fresh images' counts.
  void note_rate(const Image& image) {
    history_[next_history_] = image;
    next_history_ = (next_history_ + 1) % history_.size();
    ++history_size_;
    spacing_ = 0;
    const std::size_t n = std::min(history_size_, history_.size());
    const Image& oldest = history_[(next_history_ + history_.size() - n) % history_.size()];
    const double span = seconds(image.handed - oldest.handed);
    if (span < kRateWindow || image.sequence <= oldest.sequence) return;
    // Images per slot, near a fraction p/q of small whole numbers: then the
    // images fall at p phases of the slot, a period/p apart, and the pulls
    // can fall just after one of them every time.
    const double ratio = static_cast<double>(image.sequence - oldest.sequence) / span * period_;
    for (int q = 1; q <= kMaxSlots; ++q) {
      const int p = static_cast<int>(std::lround(ratio * q));
      if (p < 1 || p > kMaxPhases) continue;
      // Followed only where the pulls keep up with it: near p/q, the images
      // drift against their phases by this much from one fresh pull to the
      // next, and a pull moves the next by kMaxStep at most.
      const double drift = period_ * std::abs(static_cast<double>(q) / p - 1 / ratio);
      if (std::abs(ratio * q / p - 1) <= kRateTolerance && drift <= kMaxFollowedDrift) {
        spacing_ = period_ / p;
        break;
      }
    }
  }

  // One step of the lock, for an image that waited `waited` for its pull.
  void follow(double waited) {
    // How much longer than the margin the image waited, taken around the
    // nearest whole period: an image handed over just after the previous pull
    // waited nearly a period, and asks for later pulls.
    double error = waited - margin_;
    error -= spacing_ * std::round(error / spacing_);
    if (!was_following_) {
      was_following_ = true;
      settled_ = 0;
      near_ = 0;
      drift_ = 0;
    }
    if (std::abs(error) >= kLockedError) {
      settled_ = 0;  // (re)acquiring the lock
      near_ = 0;
    } else {
      // A camera a little off the grid's rate moves its images the same way
      // at every pull: that drift is learnt once the lock is near, so the
      // pulls keep up with it instead of trailing it by a constant error.
      if (++near_ > kSettlePulls) drift_ = std::clamp(drift_ + error * kDriftGain, -kMaxStep, kMaxStep);
      if (settled_ < kSettlePulls) {
        if (std::abs(error) < kSettledError) ++settled_;
      } else {
        // How much later than the lock the image came (negative: earlier);
        // the margin covers the latest of the recent ones.
        lateness_[next_lateness_] = -error;
        next_lateness_ = (next_lateness_ + 1) % lateness_.size();
        const double latest = *std::max_element(lateness_.begin(), lateness_.end());
        margin_ = std::clamp(kMinMargin + latest, kMinMargin, std::min(kMaxMargin, spacing_ / 3));
      }
    }
    phase_ -= std::clamp(error * kGain + drift_, -kMaxStep, kMaxStep);
  }

  double period_;
  TimePoint origin_{};  // slot 0
  std::int64_t slot_ = 0;
  double phase_ = 0;  // s after the slot's start that its pull falls

  double margin_ = 0.002;  // s
  double drift_ = 0;       // s the images move against the grid per pull
  // How late the recent images came against the lock, s (4 s at 30 fps).
  std::array<double, 128> lateness_{};
  std::size_t next_lateness_ = 0;
  int settled_ = 0;
  int near_ = 0;                // pulls in a row within kLockedError
  bool was_following_ = false;  // at the last fresh pull

  std::array<Image, 64> history_{};  // the fresh images of the last seconds
  std::size_t next_history_ = 0;
  std::size_t history_size_ = 0;
  double spacing_ = 0;  // s between the phases the images fall at; 0 while not following
  std::uint64_t last_sequence_ = 0;
};

}  // namespace korvane::webrtc
