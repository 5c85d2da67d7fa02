// The pulls of a video track locked onto the hand-overs, on simulated time:
// each image waits a little for its pull, every image of a steady camera is
// pulled exactly once, and the pulls still come once per period.
#include "webrtc/tick_phase.hpp"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace korvane::webrtc {
namespace {

using namespace std::chrono;

SteadyClock::duration ms(double v) { return duration_cast<SteadyClock::duration>(duration<double, std::milli>(v)); }

struct Outcome {
  std::vector<int> taken;     // per pull: the image it took (-1: black or the same again)
  std::vector<double> waits;  // per fresh pull: how long its image waited, ms
  std::vector<double> gaps;   // between pulls, ms
};

// Images arrive every `camera_ms` from `offset_ms` on, each late by up to
// `jitter_ms`; the pulls run for `pulls` periods.
Outcome simulate(double camera_ms, double offset_ms, double jitter_ms, int pulls, unsigned seed = 1) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> late(0.0, jitter_ms);
  const auto t0 = SteadyClock::time_point{} + seconds(100);
  std::vector<SteadyClock::time_point> arrivals;
  for (int i = 0; i < pulls * 3; ++i) arrivals.push_back(t0 + ms(offset_ms + i * camera_ms + late(rng)));
  TickPhase phase(duration_cast<SteadyClock::duration>(duration<double>(1.0 / 30)));
  auto due = phase.start(t0);
  int newest_taken = -1;
  Outcome out;
  SteadyClock::time_point previous{};
  for (int k = 0; k < pulls; ++k) {
    // The newest image handed over by the pull's time.
    int newest = -1;
    while (newest + 1 < static_cast<int>(arrivals.size()) && arrivals[newest + 1] <= due) ++newest;
    const bool fresh = newest > newest_taken;
    out.taken.push_back(fresh ? newest : -1);
    if (fresh) {
      out.waits.push_back(duration<double, std::milli>(due - arrivals[newest]).count());
      newest_taken = newest;
    }
    if (k > 0) out.gaps.push_back(duration<double, std::milli>(due - previous).count());
    previous = due;
    due = phase.next(due, fresh ? std::optional(arrivals[newest]) : std::nullopt);
  }
  return out;
}

TEST(TickPhase, PullsFallJustAfterTheImagesWhateverTheirPhase) {
  // A steady 30 fps camera whose images arrive at any point of the period.
  for (double offset : {0.5, 7.0, 16.0, 25.0, 33.0}) {
    SCOPED_TRACE(offset);
    const Outcome out = simulate(1000.0 / 30, offset, 0.3, 600);
    // After a second of locking on, each image waits a few milliseconds at
    // most, instead of up to a whole period.
    for (std::size_t i = 30; i < out.waits.size(); ++i) EXPECT_LT(out.waits[i], 4.0) << i;
    // ... and no image is skipped or sent twice.
    int skipped = 0;
    int again = 0;
    int last = -1;
    for (std::size_t k = 30; k < out.taken.size(); ++k) {
      if (out.taken[k] < 0) {
        ++again;
      } else {
        if (last >= 0 && out.taken[k] != last + 1) ++skipped;
        last = out.taken[k];
      }
    }
    EXPECT_EQ(skipped, 0);
    EXPECT_EQ(again, 0);
  }
}

TEST(TickPhase, PullsStayOnePeriodApart) {
  // Whatever the images do (a camera running fast or slow, irregular images,
  // none at all), the pulls come once per period, give or take the small
  // steps that move their phase.
  for (double camera : {1000.0 / 30, 1000.0 / 29.5, 1000.0 / 30.5, 1000.0 / 15, 1000.0 / 60, 1e9}) {
    SCOPED_TRACE(camera);
    const Outcome out = simulate(camera, 3.0, 5.0, 400);
    for (double gap : out.gaps) {
      EXPECT_GE(gap, 1000.0 / 30 - 2.0 - 1e-6);
      EXPECT_LE(gap, 1000.0 / 30 + 2.0 + 1e-6);
    }
  }
}

TEST(TickPhase, IrregularImagesWidenTheMargin) {
  // Images late by up to 4 ms: the pulls leave room for them, so that few are
  // missed (a missed image is a frame never shown).
  const Outcome steady = simulate(1000.0 / 30, 10.0, 0.2, 600);
  const Outcome irregular = simulate(1000.0 / 30, 10.0, 4.0, 600, 7);
  auto mean_wait = [](const Outcome& o) {
    double sum = 0;
    for (std::size_t i = 60; i < o.waits.size(); ++i) sum += o.waits[i];
    return sum / static_cast<double>(o.waits.size() - 60);
  };
  EXPECT_GT(mean_wait(irregular), mean_wait(steady));
  int again = 0;
  for (std::size_t k = 60; k < irregular.taken.size(); ++k) again += irregular.taken[k] < 0;
  EXPECT_LE(again, 3);
}

}  // namespace
}  // namespace korvane::webrtc
