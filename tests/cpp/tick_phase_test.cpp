// The pulls of a video track, on simulated time, against cameras of every
// rate: they keep the track's rate and their time stamps keep to the running
// time, whatever the camera; they lock onto the hand-overs of a camera with a
// steady phase, so that its images wait only a little for their pull; no
// image of a camera slower than the track is lost.
#include "webrtc/tick_phase.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace korvane::webrtc {
namespace {

using namespace std::chrono;

constexpr double kPeriodMs = 1000.0 / 30;

SteadyClock::duration ms(double v) { return duration_cast<SteadyClock::duration>(duration<double, std::milli>(v)); }

struct Outcome {
  int images = 0;               // handed over while the pulls ran
  std::vector<int> taken;       // per pull: the image it took (-1: black or the same again)
  std::vector<double> waits;    // per fresh pull: how long its image waited, ms
  std::vector<double> offsets;  // per pull: its time stamp less its time since the first pull, ms
  std::vector<std::int64_t> slots;
  std::vector<double> times;  // per pull, ms since the first
};

// Hand-over times in ms from the start, in order.
using Camera = std::function<std::vector<double>(double seconds)>;

Camera steady(double fps, double jitter_ms = 0, double offset_ms = 3.0, unsigned seed = 1) {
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

// A 30 fps camera that stops for 2 s every 10 s, then hands over the 8
// images it held back at once.
Camera pauses_and_bursts() {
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

Outcome simulate(const Camera& camera, double seconds) {
  const auto t0 = SteadyClock::time_point{} + std::chrono::seconds(100);
  const std::vector<double> arrivals = camera(seconds);
  TickPhase phase(duration_cast<SteadyClock::duration>(duration<double>(1.0 / 30)));
  auto due = phase.start(t0);
  Outcome out;
  int newest = -1;
  int newest_taken = -1;
  while (due < t0 + ms(seconds * 1000)) {
    const double now = duration<double, std::milli>(due - t0).count();
    while (newest + 1 < static_cast<int>(arrivals.size()) && arrivals[newest + 1] <= now) ++newest;
    const bool fresh = newest > newest_taken;
    out.taken.push_back(fresh ? newest : -1);
    if (fresh) {
      out.waits.push_back(now - arrivals[newest]);
      newest_taken = newest;
    }
    out.slots.push_back(phase.slot());
    out.offsets.push_back(static_cast<double>(phase.slot()) * kPeriodMs - now);
    out.times.push_back(now);
    due = phase.after_pull(due, newest >= 0 ? std::optional(t0 + ms(arrivals[newest])) : std::nullopt,
                           static_cast<std::uint64_t>(newest + 1));
  }
  out.images = newest + 1;
  return out;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

struct Case {
  std::string name;
  Camera camera;
  int phases;       // the images fall at this many phases of a slot, and each pull just after one; 0: no lock
  bool all_images;  // every image is sent (the camera is no faster than the track)
};

std::vector<Case> cases() {
  std::vector<Case> out;
  // fps, and the phases of a slot its images fall at (fps / 30 = p / q)
  const std::vector<std::pair<double, int>> rates = {
      {10, 1}, {15, 1}, {24, 4}, {25, 5},    {29, 1}, {29.5, 1}, {29.97, 1}, {30, 1}, {30.3, 1}, {30.5, 1},
      {31, 1}, {45, 3}, {50, 5}, {59.94, 2}, {60, 2}, {90, 3},   {120, 4},   {27, 0}, {36.5, 0}};
  for (const auto& [fps, phases] : rates)
    out.push_back({std::to_string(fps) + " fps", steady(fps), phases, fps <= 30.0});
  out.push_back({"29.97 fps, +-5 ms jitter", steady(29.97, 5.0), 0, false});
  out.push_back({"30.5 fps, +-5 ms jitter", steady(30.5, 5.0), 0, false});
  out.push_back({"25 fps, +-5 ms jitter", steady(25, 5.0), 0, false});
  out.push_back({"pauses and bursts", pauses_and_bursts(), 0, false});
  return out;
}

TEST(TickPhase, TenMinutesAtAnyCameraRateKeepTheTrackRateAndTheRunningTime) {
  constexpr double kSeconds = 600;
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    const Outcome out = simulate(c.camera, kSeconds);
    // 30 pulls a second, within one over the ten minutes ...
    EXPECT_NEAR(static_cast<double>(out.taken.size()), 30 * kSeconds, 1.0);
    // ... each in the next slot: the time stamps step by exactly one period ...
    for (std::size_t k = 1; k < out.slots.size(); ++k) ASSERT_EQ(out.slots[k], out.slots[k - 1] + 1) << k;
    // ... and stay within one period of the running time.
    for (std::size_t k = 0; k < out.offsets.size(); ++k) ASSERT_LE(std::abs(out.offsets[k]), kPeriodMs) << k;
    if (c.phases > 0) {
      // After a few seconds of locking on, each pull falls a few milliseconds
      // after one of the images' phases, not anywhere between them.
      std::vector<double> later;
      for (std::size_t i = out.waits.size() / 10; i < out.waits.size(); ++i) {
        later.push_back(std::fmod(out.waits[i], kPeriodMs / c.phases));
      }
      EXPECT_LT(median(later), 3.0);
    }
    if (c.all_images) {
      // Once locked on (the first seconds aside; the last image may come
      // after the last pull).
      std::vector<bool> sent(static_cast<std::size_t>(out.images), false);
      for (int t : out.taken) {
        if (t >= 0) sent[static_cast<std::size_t>(t)] = true;
      }
      const auto first = sent.begin() + std::min<long>(out.images, 150);
      EXPECT_EQ(std::count(first, sent.end() - 1, false), 0);
    }
  }
}

TEST(TickPhase, ASteadyCameraAtTheTrackRateIsSentImageForImage) {
  // Whatever its phase: every image pulled once, a few milliseconds after it
  // was handed over, none skipped or sent twice.
  for (double offset : {0.5, 7.0, 16.0, 25.0, 33.0}) {
    SCOPED_TRACE(offset);
    const Outcome out = simulate(steady(30.0, 0.3, offset), 20);
    int skipped = 0;
    int again = 0;
    int last = -1;
    for (std::size_t k = 60; k < out.taken.size(); ++k) {
      if (out.taken[k] < 0) {
        ++again;
      } else {
        if (last >= 0 && out.taken[k] != last + 1) ++skipped;
        last = out.taken[k];
      }
    }
    EXPECT_EQ(skipped, 0);
    EXPECT_EQ(again, 0);
    for (std::size_t i = 60; i < out.waits.size(); ++i) EXPECT_LT(out.waits[i], 4.0) << i;
  }
}

TEST(TickPhase, IrregularImagesWidenTheMargin) {
  // Images late by up to 4 ms: the pulls leave room for them, so that few are
  // missed (a missed image is a frame never shown).
  const Outcome steady_images = simulate(steady(30.0, 0.1, 10.0), 20);
  const Outcome irregular = simulate(steady(30.0, 2.0, 12.0, 7), 20);
  auto mean_wait = [](const Outcome& o) {
    double sum = 0;
    for (std::size_t i = 90; i < o.waits.size(); ++i) sum += o.waits[i];
    return sum / static_cast<double>(o.waits.size() - 90);
  };
  EXPECT_GT(mean_wait(irregular), mean_wait(steady_images));
  int again = 0;
  for (std::size_t k = 90; k < irregular.taken.size(); ++k) again += irregular.taken[k] < 0;
  EXPECT_LE(again, 6);
}

}  // namespace
}  // namespace korvane::webrtc
