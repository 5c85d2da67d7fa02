// The times a video track's frames carry: the time stamp the browser plays a
// frame by, and the duration the encoder reads its frame rate from.
//
// A frame is stamped with the running time of its pull (media_pump.cpp): the
// pulls keep the track's rate, but their phase follows the camera
// (tick_phase.hpp), a stalled thread pulls late, and so the steps between
// stamps are uneven: now and then a pull falls a moment after the one before
// (the phase moved back a whole period), or two periods after it (moved on
// one, or slots skipped after a stall).
//
// libvpx takes each frame's rate from the step between its end (time stamp +
// duration) and the end of the frame before, and takes a new rate at once
// when that step differs from the last frame's duration by a tenth or more: a
// frame ending 0.2 ms after the last reads as 5000 frames a second (its budget
// falls to almost nothing, and climbs back over seconds: a smeared picture),
// one ending two periods after it as 15 (a frame of twice the bits or more).
// So the durations are set so that the ends step by one frame period exactly,
// whatever the stamps: the encoder reads the track's rate at every frame.
#pragma once

#include <algorithm>
#include <cstdint>

namespace korvane::webrtc {

// The RTP clock of video, ticks per second.
inline constexpr int kVideoClockRate = 90000;

// How far ahead of its time stamp a frame's end may run (EncoderClock's
// lead): the pulls' phase (within a period), and a thread stalled for up to
// about 250 ms, leave the ends even.
inline constexpr std::uint64_t kEncoderEndLead = 300000000;  // ns

// The time stamp of a pull at `running` ns of running time, after one
// stamped `last` (none: 0 and `first`): its own running time, one 90 kHz tick
// after the last at least (two frames under one RTP time stamp would be one
// frame to the browser).
class FrameStamps {
 public:
  static constexpr std::uint64_t kTick = (1000000000 + kVideoClockRate - 1) / kVideoClockRate;  // ns, rounded up

  std::uint64_t stamp(std::uint64_t running) {
    if (any_ && running < last_ + kTick) running = last_ + kTick;
    any_ = true;
    last_ = running;
    return running;
  }

 private:
  bool any_ = false;
  std::uint64_t last_ = 0;
};

// The durations that give evenly spaced frame ends. Each frame ends one
// period after the frame before; the first ends `lead` after its time stamp.
// The lead is what lets the stamps wander against the even ends: by the
// phase of the pulls (within a period either side, left alone), and by
// frames that come late. A frame comes late after a stalled thread, and
// whenever the queue before the encoder let frames go (an encoder slower
// than the camera lets go of one frame in a few, for as long as it is slow).
// A late frame uses some of the lead up; each frame then ends later by
// kCatchUp of what is missing beyond that period, so the ends step as far
// apart as the frames that reach the encoder come, on average (1.5 periods
// when it takes two frames in three), and change their step gradually: the
// encoder reads the rate the frames reach it at, and each frame's share of
// the bits is its step. Ends running ahead of the stamps by more than that
// (frames caught up in a burst after a stall) come back the same way. Only a
// frame stamped past its end (the lead all used up) moves the ends on at
// once, read as one long frame.
class EncoderClock {
 public:
  static constexpr double kCatchUp = 0.125;               // of the lead missing (or over) beyond a period, a frame
  static constexpr std::uint64_t kMinDuration = 1000000;  // ns

  EncoderClock(std::uint64_t period, std::uint64_t lead) : period_(period), lead_(lead) {}

  // The duration to give a frame stamped `pts` (ns, no earlier than the last).
  std::uint64_t duration(std::uint64_t pts) {
    std::uint64_t end = pts + lead_;
    if (started_) {
      // The lead the frame would keep at an even step, against the lead
      // wanted: within a period either side is the pulls' phase.
      const double off = static_cast<double>(end_ + period_) - static_cast<double>(pts + lead_);
      const double band = static_cast<double>(period_);
      double step = static_cast<double>(period_);
      if (off < -band) step -= (off + band) * kCatchUp;
      if (off > band) step -= (off - band) * kCatchUp;
      end = end_ + static_cast<std::uint64_t>(std::max(step, 0.0));
      if (end < pts + kMinDuration) end = pts + lead_;
    }
    started_ = true;
    end_ = end;
    return end - pts;
  }

 private:
  std::uint64_t period_;
  std::uint64_t lead_;
  bool started_ = false;
  std::uint64_t end_ = 0;  // ns, the last frame's end
};

}  // namespace korvane::webrtc
