// A video track's pulls on simulated time, as the media thread makes them
// (tick_phase.hpp), against a camera's hand-overs and a thread that stalls
// now and then: which image each pull takes, and the times its frame carries
// (frame_times.hpp).
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <utility>
#include <vector>

#include "webrtc/frame_times.hpp"
#include "webrtc/tick_phase.hpp"

namespace korvane::webrtc::sim {

using namespace std::chrono;

constexpr double kPeriodMs = 1000.0 / 30;

inline SteadyClock::duration ms(double v) {
  return duration_cast<SteadyClock::duration>(duration<double, std::milli>(v));
}

// Hand-over times in ms from the start, in order.
using Camera = std::function<std::vector<double>(double seconds)>;

inline Camera steady(double fps, double jitter_ms = 0, double offset_ms = 3.0, unsigned seed = 1) {
  return [=](double seconds) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> noise(-jitter_ms, jitter_ms);
    std::vector<double> out;
    for (int i = 0; offset_ms + i * 1000.0 / fps < seconds * 1000 + 1000; ++i) {
      out.push_back(std::max(0.0, offset_ms + i * 1000.0 / fps + noise(rng)));
    }
    std::sort(out.begin(), out.end());
    return out;
  };
}

// A camera whose thread now and then hands an image over late (woken late):
// 1 image in 100, by `from_ms` to `to_ms`; the others within 0.3 ms of their
// time. `late[i]`: whether image i was.
struct LateImages {
  std::vector<double> handed;  // ms from the start, in order
  std::vector<bool> late;
  Camera camera() const {
    return [handed = handed](double) { return handed; };
  }
};

inline LateImages late_now_and_then(double fps, double from_ms, double to_ms, unsigned seed, double seconds) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> chance(0, 1), lateness(from_ms, to_ms), jitter(-0.3, 0.3);
  LateImages out;
  for (int i = 0; 3.0 + i * 1000.0 / fps < seconds * 1000 + 1000; ++i) {
    out.late.push_back(chance(rng) < 0.01);
    out.handed.push_back(3.0 + i * 1000.0 / fps + jitter(rng) + (out.late.back() ? lateness(rng) : 0));
  }
  return out;
}

// A 30 fps camera that stops for 2 s every 10 s, then hands over the 8
// images it held back at once.
inline Camera pauses_and_bursts() {
  return [](double seconds) {
    std::vector<double> out;
    for (int i = 0; i * kPeriodMs < seconds * 1000 + 1000; ++i) {
      double t = 5.0 + i * kPeriodMs;
      const double in_cycle = std::fmod(t, 10000.0);
      if (in_cycle > 8000.0) t += 10000.0 - in_cycle + (in_cycle - 8000.0) / 60.0;  // held back, then a burst
      out.push_back(t);
    }
    std::sort(out.begin(), out.end());
    return out;
  };
}

// A camera that hands its images over in pairs, 0.5 ms apart, at `fps`
// images (fps / 2 pairs) a second.
inline Camera in_pairs(double fps) {
  return [fps](double seconds) {
    std::vector<double> out;
    for (int i = 0; 3 + (i / 2) * 2000.0 / fps < seconds * 1000 + 1000; ++i)
      out.push_back(3 + (i / 2) * 2000.0 / fps + (i % 2) * 0.5);
    return out;
  };
}

// When the media thread stalls: (from, length) in ms, in order.
using Stalls = std::vector<std::pair<double, double>>;

// A stall of 50 to 200 ms every 3 to 8 s.
inline Stalls stalls_now_and_then(double seconds, unsigned seed = 3) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> gap(3000, 8000), length(50, 200);
  Stalls out;
  for (double t = gap(rng); t < seconds * 1000; t += gap(rng)) out.emplace_back(t, length(rng));
  return out;
}

struct Outcome {
  int images = 0;               // handed over while the pulls ran
  std::vector<int> taken;       // per pull: the image it took (-1: black or the same again)
  std::vector<double> waits;    // per fresh pull: how long its image waited, ms
  std::vector<double> offsets;  // per pull: its time stamp less its time since the first pull, ms
  std::vector<std::int64_t> slots;
  std::vector<double> times;        // per pull, ms since the first
  std::vector<std::uint64_t> pts;   // per pull: its frame's time stamp, ns
  std::vector<std::uint64_t> ends;  // per pull: its frame's end (time stamp + duration), ns
  std::vector<int> phases;          // per pull, after it: the phases followed (TickPhase::phases)
  std::vector<bool> stalled;        // per pull: made late, by a stalled thread
  int looks = 0;                    // pulls that sent nothing (sooner ones that found no new image)
};

inline Outcome simulate(const Camera& camera, double seconds, const Stalls& stalls = {}) {
  const auto t0 = SteadyClock::time_point{} + std::chrono::seconds(100);
  const std::vector<double> arrivals = camera(seconds);
  const auto period = duration_cast<SteadyClock::duration>(duration<double>(1.0 / 30));
  TickPhase phase(period);
  FrameStamps stamps;
  EncoderClock encoder(static_cast<std::uint64_t>(duration_cast<nanoseconds>(period).count()), kEncoderEndLead);
  auto due = phase.start(t0);
  Outcome out;
  int newest = -1;
  int newest_taken = -1;
  std::size_t stall = 0;
  while (due < t0 + ms(seconds * 1000)) {
    double now = duration<double, std::milli>(due - t0).count();
    auto pulled = due;
    // A stalled thread pulls when it runs again.
    while (stall < stalls.size() && stalls[stall].first + stalls[stall].second <= now) ++stall;
    const bool stalled = stall < stalls.size() && stalls[stall].first <= now;
    if (stalled) {
      now = stalls[stall].first + stalls[stall].second;
      pulled = t0 + ms(now);
    }
    while (newest + 1 < static_cast<int>(arrivals.size()) && arrivals[newest + 1] <= now) ++newest;
    const std::int64_t slot = phase.slot();
    due = phase.after_pull(pulled, newest >= 0 ? std::optional(t0 + ms(arrivals[newest])) : std::nullopt,
                           static_cast<std::uint64_t>(newest + 1));
    if (!phase.sends()) {  // a sooner pull that found no new image
      ++out.looks;
      continue;
    }
    const bool fresh = newest > newest_taken;
    out.stalled.push_back(stalled);
    out.taken.push_back(fresh ? newest : -1);
    if (fresh) {
      out.waits.push_back(now - arrivals[newest]);
      newest_taken = newest;
    }
    out.slots.push_back(slot);
    out.offsets.push_back(static_cast<double>(slot) * kPeriodMs - now);
    out.times.push_back(now);
    const std::uint64_t pts = stamps.stamp(static_cast<std::uint64_t>(std::llround(now * 1e6)));
    out.pts.push_back(pts);
    out.ends.push_back(pts + encoder.duration(pts));
    out.phases.push_back(phase.phases());
  }
  out.images = newest + 1;
  return out;
}

// How long each fresh image waits (ms) for pulls at a fixed phase: one every
// period from the start, each taking the newest image.
inline std::vector<double> fixed_phase_waits(const Camera& camera, double seconds) {
  const std::vector<double> arrivals = camera(seconds);
  std::vector<double> waits;
  int newest = -1;
  int newest_taken = -1;
  for (int k = 0; k * kPeriodMs < seconds * 1000; ++k) {
    const double now = k * kPeriodMs;
    while (newest + 1 < static_cast<int>(arrivals.size()) && arrivals[newest + 1] <= now) ++newest;
    if (newest > newest_taken) {
      waits.push_back(now - arrivals[newest]);
      newest_taken = newest;
    }
  }
  return waits;
}

// The mean of the second half of `v`.
inline double later_mean(const std::vector<double>& v) {
  double sum = 0;
  for (std::size_t i = v.size() / 2; i < v.size(); ++i) sum += v[i];
  return v.size() < 2 ? 0 : sum / static_cast<double>(v.size() - v.size() / 2);
}

// The 99th percentile of the second half of `v`.
inline double later_p99(const std::vector<double>& v) {
  std::vector<double> later(v.begin() + static_cast<long>(v.size() / 2), v.end());
  std::sort(later.begin(), later.end());
  return later.empty() ? 0 : later[later.size() * 99 / 100];
}

// The first pull made `at_ms` or later after the first.
inline std::size_t pull_at(const Outcome& out, double at_ms) {
  return static_cast<std::size_t>(std::lower_bound(out.times.begin(), out.times.end(), at_ms) - out.times.begin());
}

// Per image handed over while the pulls ran: whether a pull made `from_ms`
// or later after the first sent it.
inline std::vector<bool> sent_images(const Outcome& out, double from_ms = 0) {
  std::vector<bool> sent(static_cast<std::size_t>(out.images), false);
  for (std::size_t k = pull_at(out, from_ms); k < out.taken.size(); ++k) {
    if (out.taken[k] >= 0) sent[static_cast<std::size_t>(out.taken[k])] = true;
  }
  return sent;
}

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace korvane::webrtc::sim
