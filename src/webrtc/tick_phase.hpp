// When a video track's pulls fall. The pulls keep a fixed rate: slot k of the
// track's grid starts k frame periods after the first pull, and each slot
// sends exactly one frame, whatever the camera does. What may move is the pull's
// phase within its slot: it follows the hand-overs of the images (a small
// phase-locked loop), so that a pull falls just after the image it should
// take instead of anywhere up to a period later. Each pull still takes the
// newest image at its time and never waits for one.
//
// The phase follows only a camera whose images keep a steady phase against
// the grid: one at p images in q slots for small p and q (15, 24, 25, 29.97,
// 30.5, 45, 50, 60 images a second...), whose images fall at p phases of a
// slot, a period/p apart; the pulls fall just after one of them. A rate within
// 3.5 % of such a ratio counts as at it, and within 7 % of a whole number of
// images a slot (a 28 or 32 fps camera at 30 images a second; a slower one
// only while the pulls take its images one by one). A camera a little fast
// or slow drifts through the slots; the phase follows it until it is most
// of a period off, then moves back by a whole period: past a slot (the
// image of a camera faster than the track that lands in it is the one not
// sent; for a slower one, a slot whose pull would find no new image) or onto
// the previous pull (a slow camera's slot with no new image sends the last
// one again; a camera faster than the track has none such, and the pulls
// move onto the image before the one they followed, a spacing back). Near
// p/q but far enough off it (7.3 images a second, 2.7 % from a quarter of
// the track's rate), the images move against their phases by more
// from one fresh pull to the next than a pull moves the next: the pulls
// cannot keep up, and the images' wait goes round through every value. The
// lock then makes the pulls go along with the images where they wait little
// and the other way where they wait long, so that the waits are short most of
// the time (outrun_window()). A ratio followed is kept a little beyond its
// tolerance: a camera at the edge of it, whose rate is measured a little
// inside and a little outside as its images come early or late, is followed
// throughout instead of on and off (taken up again and again, the lock found
// the images' phase anew each time, and they waited longer than at a fixed
// phase), and one between two ratios (23.3 images a second: 3.6 % from three
// in four slots, 2.9 % from four in five) is followed at one of them instead
// of going from one to the other. A camera may still be better off without
// the lock (one that hands its images over in pairs, whose rate says p/q
// while they fall at half as many phases), so each rate followed is on
// trial: if its images wait longer on average than they would for pulls at
// a fixed phase, the rate is given up on for as long as the camera keeps it.
// The trial ends within seconds: a steady camera is followed throughout or
// not at all. Any other camera (27 or 36 images a second, or images that
// come irregularly) has no phase to follow: the pulls then keep the phase
// they have.
//
// An image handed over later than the lock allows for (a camera thread woken
// late) misses the pull placed for it, and would wait a whole period for the
// next. For a camera at one image in two slots or more, whose next slot would
// only send the last image again, the next slot's pull then comes sooner,
// kRetryAfter after the one that missed: it sends the late image if it has
// come, and sends nothing if not (the slot's own pull then comes at its time).
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <optional>
#include <utility>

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
    // A pull made sooner than its slot (below) counts for the lock as made
    // at the slot's own time: the lock places the slots. One that finds no
    // new image sends nothing, and the slot's own pull comes at its time.
    const Duration sooner = sooner_;
    sooner_ = Duration::zero();
    sends_ = fresh || sooner == Duration::zero();
    if (sends_) ++slot_;
    // This pull was moved back by a spacing (below), onto the image before
    // the one the pulls followed, and found none new, or, at one image a
    // slot, one that waited more than half a spacing (the lock would read it
    // as of another phase): the images do not fall a spacing apart (a camera
    // that hands them over in pairs), and the phase goes the rest of the
    // period back.
    if (!fresh || (followed_slots_ == 1 && seconds(pulled - fresh->handed) > spacing_ / 2)) {
      phase_ -= rest_of_period_;
    }
    rest_of_period_ = 0;
    if (fresh) {
      note_rate(*fresh);
      retried_ = false;
      if (following()) {
        follow(fresh->handed, seconds(pulled + sooner - fresh->handed), seconds(pulled - fresh->handed));
      } else {
        locked_ = {0, 0};
      }
    }
    // The image this pull was placed for came late. The next slot would send
    // the last image again, so its pull comes sooner, once, to send the late
    // one then instead of a period later.
    const bool retry = !fresh && missed(pulled);
    // Most of a period off: a whole period back (see above). Past a slot
    // only where that slot's pull would find no new image (a camera slower
    // than the track has such slots), so that no image is left to a pull a
    // period later, or never sent when the next comes before it: a pull or
    // two later if need be, unless the phase would stray beyond a period.
    if (phase_ < -kMaxPhase * period_ && (phase_ < kMaxStep - period_ || may_skip_next_pull())) {
      phase_ += period_;
    }
    // Back, for a camera faster than the track but slower than its ratio:
    // a whole period would put the next pull just after this one, where it
    // would find no new image and send the last one again (up to 3 % of the
    // frames of a 39, 44, 58.5 or 88 Hz camera repeated). By a spacing
    // instead, the next pull takes the image before the one the pulls
    // followed.
    if (phase_ > kMaxPhase * period_) {
      const double back = following() && as_fast_as_track() ? spacing_ : period_;
      phase_ -= back;
      rest_of_period_ = period_ - back;
    }
    // Fell behind (a stalled thread): the slots that went by are not pulled
    // in a burst; the next pull is that of the slot now due.
    const double behind = seconds(pulled - due());
    if (behind > 5 * period_) {
      slot_ += static_cast<std::int64_t>(std::floor(behind / period_));
    } else if (retry) {
      retried_ = true;
      const auto retry_at = pulled + std::chrono::duration_cast<Duration>(std::chrono::duration<double>(kRetryAfter));
      sooner_ = std::max(Duration::zero(), due() - retry_at);
    }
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

  // Whether the pull just made sends its frame: all do but a sooner pull
  // that found no new image.
  bool sends() const { return sends_; }
  // The slot of the next pull: 0 first, then one more for each pull that
  // sends (more after a stall). Slot k is due about k periods after the first
  // pull, or a little sooner (see next()).
  std::int64_t slot() const { return slot_; }
  TimePoint due() const {
    return origin_ - sooner_ +
           std::chrono::duration_cast<Duration>(
               std::chrono::duration<double>(static_cast<double>(slot_) * period_ + phase_));
  }

  // How long after the expected hand-over a pull falls: enough to cover the
  // latest image of the last few seconds, so that a late image is rarely
  // missed (a missed image is a frame never shown, or one shown a period
  // late), but for the few latest where a sooner pull takes a missed one.
  double margin() const { return margin_; }
  // Whether the pulls follow the hand-overs now (a camera with a steady phase).
  bool following() const { return spacing_ > 0; }
  // The phases of a slot the images fall at (p of p images in q slots); 0
  // while not following.
  int phases() const { return following() ? static_cast<int>(std::lround(period_ / spacing_)) : 0; }

 private:
  static constexpr double kGain = 0.25;        // share of the phase error corrected per pull
  static constexpr double kDriftGain = 0.03;   // share that goes into the drift estimate
  static constexpr double kMaxStep = 0.003;    // most a pull moves the next one, s
  static constexpr double kMinMargin = 0.001;  // s
  static constexpr double kMaxMargin = 0.008;  // s
  // Errors beyond kLockedError are the lock being acquired, not jitter: no
  // drift is learnt from them. It is kMaxStep / kGain, so that a camera
  // drifting by as much as the pulls can move (and trailed by the lock by
  // that error until the drift is learnt) has its drift learnt.
  static constexpr double kLockedError = 0.012;
  static constexpr double kSettledError = 0.002;  // the lock is held after this many pulls within this error:
  static constexpr int kSettlePulls = 8;
  static constexpr double kMaxPhase = 0.75;        // most the phase strays from the grid, in periods
  static constexpr double kRateTolerance = 0.035;  // a steady phase: within this of a whole ratio
  // ... or of p images in one slot (30, 60, 90 a second): no other ratio lies
  // within 16 % of those, and their images drift against the pulls by a
  // period times the rate's offset per fresh pull, half what one image in two
  // slots drifts by as far off (2.3 ms at 7 %, which the pulls keep up with).
  static constexpr double kWholeRateTolerance = 2 * kRateTolerance;
  // ... as long as a camera slower than the track has more than this share of
  // its images taken by the pulls, as a steady one has all: one that hands
  // its images over in pairs has half taken, and its pairs come at half its
  // rate, too far off one in two slots for the pulls to keep up with
  // (followed at 28.1 images a second, they waited 18.0 ms on average
  // against 16.4 at a fixed phase).
  static constexpr double kWholeRateTaken = 0.75;
  static constexpr int kAcquireImages = 64;    // fresh images the lock takes to be acquired
  static constexpr double kTrialSeconds = 20;  // s a trial of the lock lasts, from its acquisition
  static constexpr double kSigmas = 1.5;       // the trial's margin, in standard errors of its mean
  static constexpr double kRetry = 0.004;      // a rate given up on is tried again this far off it
  // How far beyond kRateTolerance a ratio followed is kept: more than the
  // rate taken over the whole history strays with images +-5 ms off their
  // times (0.47 %).
  static constexpr double kRateHysteresis = 0.005;
  static constexpr double kRateWindow = 1.0;           // s of hand-overs the rate is taken over, at least
  static constexpr int kMaxPhases = 5;                 // p: phases at least a fifth of a period apart
  static constexpr int kMaxSlots = 6;                  // q: 25 images a second are 5 in 6 slots
  static constexpr double kRetryAfter = 0.008;         // s after a pull that missed its image, the sooner one
  static constexpr std::size_t kLatenessImages = 128;  // the recent images the margin covers
  static constexpr std::ptrdiff_t kLeftToSooner = 3;   // of them, the latest left to sooner pulls

  static double seconds(Duration d) { return std::chrono::duration<double>(d).count(); }

  // The hand-over rate over the last seconds, from the fresh images' counts.
  void note_rate(const Image& image) {
    history_[next_history_] = image;
    next_history_ = (next_history_ + 1) % history_.size();
    ++history_size_;
    const int followed_phases = phases();  // p of the ratio followed; 0: none
    spacing_ = 0;
    const std::size_t n = std::min(history_size_, history_.size());
    const Image& oldest = history_[(next_history_ + history_.size() - n) % history_.size()];
    const double span = seconds(image.handed - oldest.handed);
    if (span < kRateWindow || image.sequence <= oldest.sequence) return;
    // Images per slot, near a fraction p/q of small whole numbers: then the
    // images fall at p phases of the slot, a period/p apart, and the pulls
    // can fall just after one of them every time.
    const double ratio = static_cast<double>(image.sequence - oldest.sequence) / span * period_;
    // A rate given up on stays so while the camera keeps it.
    if (refused_ > 0 && std::abs(ratio / refused_ - 1) <= kRetry) return;
    refused_ = 0;
    ratio_ = ratio;
    // The first ratio that fits, the fewest slots first: of two that fit,
    // that of fewer phases (3 in 4 before 4 in 5), whose images wait less.
    // The ratio followed fits a little beyond its tolerance (see above), once
    // the rate is taken over the whole history: over the second or two of a
    // history that is filling, it strays further than that.
    const bool kept = followed_phases > 0 && history_size_ >= history_.size();
    const double taken = static_cast<double>(n - 1) / static_cast<double>(image.sequence - oldest.sequence);
    for (int q = 1; q <= kMaxSlots; ++q) {
      const int p = static_cast<int>(std::lround(ratio * q));
      if (p < 1 || p > kMaxPhases) continue;
      const bool followed = kept && p == followed_phases && q == followed_slots_;
      const bool whole = q == 1 && (as_fast_as_track() || taken > kWholeRateTaken);
      const double tolerance = whole ? kWholeRateTolerance : kRateTolerance;
      if (std::abs(ratio * q / p - 1) <= tolerance + (followed ? kRateHysteresis : 0)) {
        follow_ratio(p, q, taken);
        return;
      }
    }
  }

  // Follows p images in q slots, of which the pulls take the share `taken`.
  void follow_ratio(int p, int q, double taken) {
    spacing_ = period_ / p;
    followed_slots_ = q;
    // How far the images move against their phases from one fresh pull to
    // the next (positive: earlier): a pull takes every image of a camera
    // slower than the grid, one in a slot of a faster one. At p images a
    // slot, a fresh pull comes for each image taken: a camera that hands its
    // images over in pairs has one of each pair taken, a fresh pull every two
    // slots or so at one image a slot, and its pairs move by twice what its
    // rate says from one to the next (2.3 ms at 29 images a second). Started
    // from half of it, the lock trailed them, and started again each time the
    // rate measured strayed out of the band and back (every second or so):
    // their images waited 29.7 ms, against 16.6 at a fixed phase. At p images
    // in q > 1 slots, pairs fall at fewer phases than the ratio's, and the
    // lock does better starting from the rate's drift and learning theirs
    // (11.8 images a second in pairs: 1.8 ms; started from the fresh pulls',
    // 26.6).
    const double fresh_per_slot = q == 1 ? ratio_ * taken : ratio_;
    rate_drift_ = std::max(period_, period_ / fresh_per_slot) * (ratio_ * q / p - 1);
  }

  // Whether a pull at `pulled` that took no new image was the one placed for
  // the next image: a camera at one image in two slots or more (a pull sooner
  // than the next slot's then takes no slot's own image), whose next image is
  // due by now, not retried for yet.
  bool missed(TimePoint pulled) const {
    if (!sooner_pulls() || retried_ || settled_ < kSettlePulls) return false;
    return seconds(pulled - recent(0).handed) > period_ / ratio_ - period_ / 2;
  }
  // Whether the next pull due may be skipped: it would find no new image
  // (the image after the last one taken is due after it, early by as much as
  // the margin allows for), or the camera is at least as fast as the track
  // and has no such pull (the image of the slot skipped is the one not sent).
  bool may_skip_next_pull() const {
    if (as_fast_as_track() || history_size_ == 0) return true;
    return seconds(due() - recent(0).handed) < period_ / ratio_ - margin_;
  }
  // Whether the camera hands over at least one image a slot (as last measured).
  bool as_fast_as_track() const { return ratio_ >= 1; }
  bool sooner_pulls() const { return phases() == 1 && ratio_ <= 0.5 * (1 + kRateTolerance); }
  // The fresh image `back` before the last one noted (0: the last).
  const Image& recent(std::size_t back) const {
    return history_[(next_history_ + 2 * history_.size() - 1 - back) % history_.size()];
  }

  // One step of the lock, for an image that waited `waited` for the slot's
  // pull (`taken` for the pull that took it).
  void follow(TimePoint handed, double waited, double taken) {
    // How much longer than the margin the image waited, taken around the
    // nearest whole spacing (or in the window of outrun_window()): an image
    // handed over just after the previous pull waited nearly a period, and
    // asks for later pulls.
    double error = waited - margin_;
    error -= spacing_ * std::round((error - outrun_window()) / spacing_);
    if (locked_.first == 0) {
      settled_ = 0;
      near_ = 0;
      drift_ = std::clamp(rate_drift_, -kMaxStep, kMaxStep);
    } else if (locked_ != std::pair(phases(), followed_slots_)) {
      // Another ratio: the images move against its phases by another drift.
      // What the lock learnt beyond the drift the old ratio gave is kept.
      drift_ = std::clamp(drift_ - locked_drift_ + rate_drift_, -kMaxStep, kMaxStep);
    }
    locked_ = {phases(), followed_slots_};
    locked_drift_ = rate_drift_;
    if (std::abs(error) >= kLockedError) {
      settled_ = 0;  // (re)acquiring the lock
      near_ = 0;
    } else {
      // A camera a little off the grid's rate moves its images the same way
      // at every pull: the lock starts from the drift its rate gives and
      // refines it once near, so the pulls keep up with it instead of
      // trailing it by a constant error.
      if (++near_ > kSettlePulls) drift_ = std::clamp(drift_ + error * kDriftGain, -kMaxStep, kMaxStep);
      if (settled_ < kSettlePulls) {
        if (std::abs(error) < kSettledError) ++settled_;
      } else {
        // How much later than the lock the image came (negative: earlier);
        // the margin covers the latest of the recent ones.
        lateness_[next_lateness_] = -error;
        next_lateness_ = (next_lateness_ + 1) % lateness_.size();
        // Where an image missed is sent by a sooner pull (see next()), the few
        // latest are left to it: a margin kept for each of them would hold
        // every image back for seconds after it.
        double covered = 0;
        if (sooner_pulls()) {
          std::array<double, kLatenessImages> latest = lateness_;
          std::nth_element(latest.begin(), latest.end() - 1 - kLeftToSooner, latest.end());
          covered = *(latest.end() - 1 - kLeftToSooner);
        } else {
          covered = *std::max_element(lateness_.begin(), lateness_.end());
        }
        margin_ = std::clamp(kMinMargin + covered, kMinMargin, std::min(kMaxMargin, spacing_ / 3));
      }
    }
    phase_ -= std::clamp(error * kGain + drift_, -kMaxStep, kMaxStep);
    judge(handed, taken);
  }

  // How far above its usual [-spacing/2, spacing/2) the error window lies, s.
  // A camera slower than the grid by more than a pull can move the next
  // (rate_drift_ below -kMaxStep) outruns the pulls: its images come later
  // against them at every fresh pull whatever they do, and their wait only
  // shrinks, slowly while the pulls go along with them, fast while they go
  // the other way, until an image misses its pull and waits most of a spacing.
  // Read around the nearest whole spacing, such a long wait would be taken
  // for a late image and the pulls would go along with it, slowly, through
  // every long wait. So the window is [0, spacing): a long wait moves the
  // pulls the other way, through the long waits fast, and they go along with
  // the images only where they wait little. A camera as much faster than the
  // grid outruns them the other way: its images' wait only grows, and the
  // pulls go along with them while it is short and the other way once it is
  // long. There the window lies an eighth of a spacing lower, so that the
  // pulls turn at three eighths instead of half a spacing: where the pulls
  // cannot keep up with the drift anyway, moving along with middling waits
  // only makes them last (over such cameras, about a millisecond less on
  // average than turning at half a spacing; turning at a quarter cuts into
  // the short waits).
  double outrun_window() const {
    if (rate_drift_ < -kMaxStep) return spacing_ / 2;
    if (rate_drift_ > kMaxStep) return -spacing_ / 8;
    return 0;
  }

  // The trial of the rate followed (see above), for an image handed over at
  // `handed` that waited `waited`: the mean wait of the images since the
  // lock was acquired (the first kAcquireImages aside), once there are as
  // many again, against the mean wait at a fixed phase (half the period, or
  // half the images' spacing when they come faster), with a margin of
  // kSigmas standard errors of the mean (a camera with jitter that the lock
  // still helps by a millisecond is not given up on by chance). The trial
  // lasts kTrialSeconds from the lock's acquisition: a camera kept is not
  // given up later on a stretch of long waits. It starts again when the rate
  // moves by more than kRetry.
  void judge(TimePoint handed, double waited) {
    if (trial_spacing_ != spacing_ || std::abs(ratio_ / trial_ratio_ - 1) > kRetry) {
      trial_spacing_ = spacing_;
      trial_ratio_ = ratio_;
      trial_count_ = 0;
      trial_seconds_ = 0;
      trial_sum_ = 0;
      trial_squares_ = 0;
    }
    trial_seconds_ += seconds(handed - recent(1).handed);
    if (++trial_count_ <= kAcquireImages) {  // acquiring the lock
      trial_seconds_ = 0;
      return;
    }
    if (trial_seconds_ > kTrialSeconds) return;
    trial_sum_ += waited;
    trial_squares_ += waited * waited;
    const double n = trial_count_ - kAcquireImages;
    if (n < kAcquireImages) return;
    const double mean = trial_sum_ / n;
    const double spread = std::sqrt(std::max(0.0, trial_squares_ / n - mean * mean) / n);
    const double fixed_phase = std::min(period_, period_ / ratio_) / 2;
    if (mean > fixed_phase + kSigmas * spread) {
      refused_ = ratio_;
      spacing_ = 0;
      trial_spacing_ = 0;
    }
  }

  double period_;
  TimePoint origin_{};  // slot 0
  std::int64_t slot_ = 0;
  double phase_ = 0;  // s after the slot's start that its pull falls

  double margin_ = 0.002;  // s
  // s the images move against the grid per fresh pull, as the lock has
  // learnt it; it starts from what their rate says (rate_drift_)
  double drift_ = 0;
  // How late the recent images came against the lock, s (4 s at 30 fps).
  std::array<double, kLatenessImages> lateness_{};
  std::size_t next_lateness_ = 0;
  int settled_ = 0;
  int near_ = 0;                      // pulls in a row within kLockedError
  std::pair<int, int> locked_{0, 0};  // p and q followed at the last fresh pull; p 0: none
  double locked_drift_ = 0;           // rate_drift_ then

  std::array<Image, 64> history_{};  // the fresh images of the last seconds
  std::size_t next_history_ = 0;
  std::size_t history_size_ = 0;
  double spacing_ = 0;        // s between the phases the images fall at; 0 while not following
  int followed_slots_ = 1;    // q of the ratio p/q followed (p: phases())
  double ratio_ = 0;          // images per slot, last measured
  double rate_drift_ = 0;     // s the images move against their phases per fresh pull, from ratio_
  double refused_ = 0;        // the ratio given up on; 0: none
  double trial_spacing_ = 0;  // the rate on trial: its spacing, 0 for none ...
  double trial_ratio_ = 0;    // ... and its ratio
  double trial_seconds_ = 0;  // s since the lock's acquisition ended
  int trial_count_ = 0;       // images followed in the trial
  double trial_sum_ = 0;      // s
  double trial_squares_ = 0;  // s^2
  std::uint64_t last_sequence_ = 0;
  bool retried_ = false;  // a sooner pull was made for the image after it
  bool sends_ = true;     // the last pull sends its frame
  Duration sooner_{};     // how much sooner than its slot's time the next pull falls
  // How much further back the phase goes if the next pull, moved back by a
  // spacing, finds no image there (see next()), s.
  double rest_of_period_ = 0;
};

}  // namespace korvane::webrtc
