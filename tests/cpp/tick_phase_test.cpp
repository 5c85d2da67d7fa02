// The pulls of a video track, on simulated time, against cameras of every
// rate: they keep the track's rate and their time stamps keep to the running
// time, whatever the camera; the frames they push end evenly for the encoder;
// they lock onto the hand-overs of a camera with a steady phase, so that its
// images wait only a little for their pull; no image of a camera slower than
// the track is lost.
#include "webrtc/tick_phase.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "pull_simulation.hpp"

namespace korvane::webrtc {
namespace {

using namespace sim;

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

// The encoder reads a frame's rate from the step between its end and the
// last frame's end, and jumps to a new rate when that step is a tenth or more
// off: every step stays within EncoderClock::kCatchUp of one period, and the
// time stamps never move back.
void expect_even_ends(const Outcome& out) {
  const double period_ns = kPeriodMs * 1e6;
  int uneven = 0;
  for (std::size_t k = 1; k < out.ends.size(); ++k) {
    ASSERT_GE(out.pts[k], out.pts[k - 1] + FrameStamps::kTick) << k;
    ASSERT_GT(out.ends[k], out.pts[k]) << k;
    const double step = static_cast<double>(out.ends[k] - out.ends[k - 1]);
    if (std::abs(step / period_ns - 1) > EncoderClock::kCatchUp + 1e-6) {
      if (++uneven <= 3) ADD_FAILURE() << "frame " << k << " ends " << step / 1e6 << " ms after the last";
    }
  }
  EXPECT_EQ(uneven, 0);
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
    expect_even_ends(out);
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

namespace korvane::webrtc {
namespace {

TEST(TickPhase, AStalledThreadLeavesTheFrameEndsEven) {
  // Stalls of 50 to 200 ms every few seconds, at rates a little slow, fast
  // and far from the track's: the pulls resume at the running time, and the
  // frames still end one period apart for the encoder.
  for (double fps : {15.0, 29.5, 29.97, 30.0, 30.5, 60.0}) {
    SCOPED_TRACE(fps);
    const Stalls stalls = stalls_now_and_then(180);
    const Outcome out = simulate(steady(fps, 2.0), 180, stalls);
    expect_even_ends(out);
    // 30 pulls a second while the thread runs.
    double stalled_ms = 0;
    for (const auto& [from, length] : stalls) stalled_ms += length;
    EXPECT_GE(static_cast<double>(out.taken.size()), (180 - stalled_ms / 1000) * 30);
  }
}

TEST(TickPhase, FollowsOnlyWhatItKeepsUpWith) {
  // At every rate it follows, an image waits for its pull on average no
  // longer than at the whole ratio p/q nearest (the pulls just after one of
  // its images' phases), or a little: the lock keeps up with the camera's
  // drift. (Near 10.3, 9.7 and 5.1 Hz it followed cameras drifting faster
  // than it moves, and the images waited 14-23 ms instead of about 1.)
  auto mean_wait = [](const Outcome& o) {
    double sum = 0;
    for (std::size_t i = o.waits.size() / 2; i < o.waits.size(); ++i) sum += o.waits[i];
    return sum / static_cast<double>(o.waits.size() - o.waits.size() / 2);
  };
  std::map<std::pair<int, int>, double> exact;  // p, q -> the mean wait at 30 p / q
  int followed = 0;
  for (int centi = 400; centi <= 12500; centi += 5) {
    const double fps = centi / 100.0;
    const Outcome out = simulate(steady(fps), 60);
    const int p = out.phases.back();
    if (p == 0 || std::count(out.phases.begin() + out.phases.size() / 2, out.phases.end(), p) <
                      static_cast<long>(out.phases.size() / 2)) {
      continue;
    }
    ++followed;
    const int q = static_cast<int>(std::lround(30.0 * p / fps));
    auto it = exact.find({p, q});
    if (it == exact.end()) it = exact.emplace(std::pair{p, q}, mean_wait(simulate(steady(30.0 * p / q), 60))).first;
    EXPECT_LE(mean_wait(out), it->second * 1.1 + 0.5) << fps << " fps, " << p << " phases in " << q << " slots";
  }
  // Most of the rates cameras have are followed.
  EXPECT_GT(followed, 500);
}

}  // namespace
}  // namespace korvane::webrtc
