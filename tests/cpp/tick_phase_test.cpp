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
#include <numeric>
#include <optional>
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

// The encoder reads each frame's rate from the step between its end and the
// last frame's end, and gives it bits in proportion: with the thread running
// and every frame reaching the encoder, the ends step by one period, give or
// take the catch-up on the little the pulls' phase strays beyond a period.
void expect_even_ends(const Outcome& out) {
  const double period_ns = kPeriodMs * 1e6;
  int uneven = 0;
  for (std::size_t k = 1; k < out.ends.size(); ++k) {
    const double step = static_cast<double>(out.ends[k]) - static_cast<double>(out.ends[k - 1]);
    if (std::abs(step / period_ns - 1) > 0.05) {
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
      const std::vector<bool> sent = sent_images(out);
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

// The ends of the frames that reach the encoder, when the queue before it
// lets every `let_go`-th frame go (none for 0).
std::vector<std::uint64_t> ends_reaching_encoder(const Outcome& out, int let_go, std::vector<std::uint64_t>& pts) {
  EncoderClock clock(static_cast<std::uint64_t>(std::llround(kPeriodMs * 1e6)), kEncoderEndLead);
  std::vector<std::uint64_t> ends;
  for (std::size_t k = 0; k < out.pts.size(); ++k) {
    if (let_go > 0 && k % static_cast<std::size_t>(let_go) == static_cast<std::size_t>(let_go) - 1) continue;
    pts.push_back(out.pts[k]);
    ends.push_back(out.pts[k] + clock.duration(out.pts[k]));
  }
  return ends;
}

TEST(TickPhase, FramesLetGoOrAStalledThreadLeaveTheFrameEndsEven) {
  // A stalled thread (50 to 200 ms every few seconds, or 250 ms every 3 s),
  // and an encoder slower than the camera, whose queue lets one frame in 10
  // or in 3 go: the frames reaching the encoder end as far apart as they come
  // on average, their steps change gradually, and the lead is never used up
  // (a frame stamped past its end would be read as one long frame). With a
  // fixed step of one period, each frame let go used a period of the lead.
  struct Run {
    double fps;
    Stalls stalls;
    int let_go;
  };
  Stalls long_stalls;
  for (double t = 3300; t < 120000; t += 3000) long_stalls.emplace_back(t, 250);
  std::vector<Run> runs;
  for (double fps : {15.0, 29.5, 29.97, 30.0, 30.5, 60.0}) runs.push_back({fps, stalls_now_and_then(120), 0});
  for (double fps : {14.6, 30.0}) {
    runs.push_back({fps, {}, 10});
    runs.push_back({fps, {}, 3});
    runs.push_back({fps, long_stalls, 0});
    runs.push_back({fps, long_stalls, 10});
  }
  const double period_ns = kPeriodMs * 1e6;
  for (const Run& r : runs) {
    SCOPED_TRACE(std::to_string(r.fps) + " fps, " + std::to_string(r.stalls.size()) + " stalls, every " +
                 std::to_string(r.let_go) + "th frame let go");
    const Outcome out = simulate(steady(r.fps, 2.0), 120, r.stalls);
    std::vector<std::uint64_t> pts;
    const std::vector<std::uint64_t> ends = ends_reaching_encoder(out, r.let_go, pts);
    int faults = 0;
    for (std::size_t k = 2; k < ends.size(); ++k) {
      const double step = static_cast<double>(ends[k] - ends[k - 1]);
      const double last = static_cast<double>(ends[k - 1] - ends[k - 2]);
      // Never read as more than twice the rate or less than a third of it (a
      // frame whose lead ran out steps by the whole lead) ...
      const bool out_of_range = step < 0.5 * period_ns || step > 3 * period_ns;
      // ... nor a fifth or more longer or shorter than the last, once the ends
      // have settled, but the first after a stall (more than 2.5 periods
      // after the frame before): the time it stalled is shared among the
      // frames after it, the first one too.
      const bool jump = pts[k] > 5000000000ULL && std::abs(step - last) > 0.2 * last &&
                        static_cast<double>(pts[k] - pts[k - 1]) < 2.5 * period_ns;
      if (out_of_range || jump) {
        if (++faults <= 3)
          ADD_FAILURE() << "at " << pts[k] / 1e9 << " s: a step of " << step / 1e6 << " ms after one of " << last / 1e6;
      }
    }
    EXPECT_EQ(faults, 0);
    // The ends keep up with the stamps: as many seconds of ends as of stamps.
    const double stamps = static_cast<double>(pts.back() - pts.front());
    EXPECT_NEAR(static_cast<double>(ends.back() - ends.front()) / stamps, 1.0, 0.01);
  }
}

// The whole ratio p/q (images per slot) within `tolerance` of a camera's
// (`whole_tolerance` for p images in one slot), if any, and how far its
// images drift against their phases from one fresh pull to the next, ms.
std::optional<std::pair<std::pair<int, int>, double>> near_ratio(double fps, double tolerance,
                                                                 double whole_tolerance = 0) {
  const double ratio = fps / 30.0;
  for (int q = 1; q <= 6; ++q) {
    const int p = static_cast<int>(std::lround(ratio * q));
    const double within = q == 1 ? std::max(tolerance, whole_tolerance) : tolerance;
    if (p >= 1 && p <= 5 && std::abs(ratio * q / p - 1) <= within) {
      return std::pair{std::pair{p, q}, kPeriodMs * std::abs(static_cast<double>(q) / p - 1 / ratio)};
    }
  }
  return std::nullopt;
}

// The share of the pulls of the second half made while following.
double followed(const Outcome& out) {
  const auto from = out.phases.begin() + static_cast<long>(out.phases.size() / 2);
  return static_cast<double>(std::count_if(from, out.phases.end(), [](int p) { return p > 0; })) /
         static_cast<double>(out.phases.end() - from);
}

TEST(TickPhase, FollowsWhatItKeepsUpWithAndNothingItDoesNot) {
  // Every camera rate from 4 to 125 Hz in 0.05 Hz steps, a minute each,
  // the second half measured. Wherever the pulls keep up with the images'
  // drift (at most 2.1 ms per fresh pull, with pulls moving the next by up to
  // 3 ms), the lock follows throughout and the images wait about as long as
  // at the exact ratio: near p/q within 3 %, near p images a slot within
  // 6.5 % (28.25 to 31.95 images a second as at 30: at a fixed phase they
  // waited 16 ms). Nowhere do they wait longer than for
  // pulls at a fixed phase (give or take the phase's luck: near a whole
  // ratio the mean wait at a fixed phase depends on the phase), and a steady
  // camera is followed throughout the second half or not at all.
  std::map<std::pair<int, int>, double> exact;  // p, q -> the mean wait at 30 p / q
  for (int centi = 400; centi <= 12500; centi += 5) {
    const double fps = centi / 100.0;
    SCOPED_TRACE(std::to_string(fps) + " fps");
    const Outcome out = simulate(steady(fps), 60);
    const double wait = later_mean(out.waits);
    EXPECT_LE(wait, later_mean(fixed_phase_waits(steady(fps), 60)) + 1.0);
    const double share = followed(out);
    EXPECT_TRUE(share == 0 || share == 1) << share;
    const auto near = near_ratio(fps, 0.03, 0.065);
    if (near && near->second <= 2.1) {
      const auto [p, q] = near->first;
      auto it = exact.find({p, q});
      if (it == exact.end())
        it = exact.emplace(std::pair{p, q}, later_mean(simulate(steady(30.0 * p / q), 60).waits)).first;
      EXPECT_EQ(share, 1);
      EXPECT_LE(wait, it->second * 1.1 + 0.5) << p << " phases in " << q << " slots";
    }
  }
}

TEST(TickPhase, TheLockIsAcquiredWithinSeconds) {
  // Cameras a little off a whole ratio, drifting up to 2 ms against their
  // phases per fresh pull (a 15 or 10 fps camera on a clock of its own, or
  // at a rate its exposure sets): from 3 to 23 s after the first pull the
  // images wait little more than at the exact ratio. (Kept up with by at
  // most 2 ms a pull, the lock took 40 s to catch up with 10.2 Hz.)
  for (double fps : {9.85, 10.2, 14.6, 15.4, 7.6, 11.75}) {
    SCOPED_TRACE(fps);
    const Outcome out = simulate(steady(fps), 23);
    std::vector<double> waits;
    for (std::size_t k = 0, i = 0; k < out.times.size(); ++k) {
      if (out.taken[k] < 0) continue;
      if (out.times[k] >= 3000) waits.push_back(out.waits[i]);
      ++i;
    }
    const double exact_ratio = fps < 11 ? 10 : fps < 13 ? 12 : 15;
    const Outcome exact = simulate(steady(exact_ratio), 23);
    EXPECT_LE(std::accumulate(waits.begin(), waits.end(), 0.0) / static_cast<double>(waits.size()),
              later_mean(exact.waits) * 1.1 + 2.0);
  }
}

TEST(TickPhase, ACameraWithJitterIsFollowedWhereTheLockHelps) {
  // Hand-overs +-2 ms off their times: close to a whole ratio (within 1 %)
  // the lock follows throughout, and nowhere do the images wait much longer
  // than for pulls at a fixed phase (following a camera on and off as its
  // measured rate crossed the tolerance of a ratio left them waiting 22 ms
  // at 28.95 Hz, against 17 at a fixed phase).
  for (int centi = 400; centi <= 12500; centi += 5) {
    const double fps = centi / 100.0;
    SCOPED_TRACE(std::to_string(fps) + " fps");
    const Outcome out = simulate(steady(fps, 2.0), 60);
    EXPECT_LE(later_mean(out.waits), later_mean(fixed_phase_waits(steady(fps, 2.0), 60)) + 2.0);
    if (near_ratio(fps, 0.01)) {
      EXPECT_EQ(followed(out), 1);
    }
  }
}

TEST(TickPhase, CamerasNearARatioAreFollowedThroughoutAndWaitLess) {
  // Cameras with +-2 ms jitter (several of each: the seed of the jitter) or
  // steady, a minute and a half each, the second half measured.
  struct Row {
    std::string what;
    double fps;
    double jitter_ms;
    std::vector<unsigned> seeds;
    bool kept;       // followed throughout the second half; else not at all
    double gain_ms;  // kept: the images wait at least this much less than for pulls at a fixed phase
    double p99_ms;   // if not 0: 99 in 100 images wait less than this
  };
  const std::vector<Row> rows = {
      // Fast cameras the lock helps by about a millisecond.
      {"helped by a millisecond", 36.4, 2.0, {1, 2, 3, 4, 5}, true, 0.5, 0},
      {"helped by a millisecond", 38.4, 2.0, {1, 2, 3, 4, 5}, true, 0.5, 0},
      {"helped by a millisecond", 51.1, 2.0, {1, 2, 3, 4, 5}, true, 0.5, 0},
      {"helped by a millisecond", 77.1, 2.0, {1, 2, 3, 4, 5}, true, 0.5, 0},
      // Cameras drifting against their phases by nearly as much as a pull
      // moves the next (2.8 ms per image): learning that drift, the lock took
      // about 10 s to catch up with 5.9 images a second, 8 s with 11.6, and
      // until then their images waited longer than at a fixed phase, after
      // that far less.
      {"slow to acquire", 5.9, 2.0, {1, 2, 3, 4, 5}, true, 3.0, 0},
      {"slow to acquire", 11.6, 0.0, {1}, true, 3.0, 0},
      // Cameras whose images move against their phases by more than a pull
      // can move the next (3.1 to 6.2 ms per image; 5.1, 5.15 and 6.15 images
      // a second are fast, the others slow): the pulls cannot keep up, the
      // wait goes round through every value, and a fixed phase leaves it at
      // half a period on average. The lock keeps it short most of the time.
      {"outrun by the images", 4.85, 2.0, {1, 2, 3, 4}, true, 1.5, 0},
      {"outrun by the images", 5.8, 2.0, {1, 2, 3, 4}, true, 1.5, 0},
      {"outrun by the images", 5.1, 0.0, {1}, true, 4.0, 0},
      {"outrun by the images", 5.15, 0.0, {1}, true, 2.5, 0},
      {"outrun by the images", 6.15, 0.0, {1}, true, 4.0, 0},
      {"outrun by the images", 7.3, 0.0, {1}, true, 4.0, 0},
      {"outrun by the images", 9.7, 0.0, {1}, true, 4.0, 0},
      // Cameras 3.4 to 3.5 % off a ratio (one image in three slots, two in
      // three, one or four in one) whose jitter takes the rate measured in
      // and out of its tolerance: followed on and off, the lock found the
      // images' phase anew each time, and 28.95 images a second waited 26 to
      // 28 ms (17 at a fixed phase), 19.3 waited 17 to 18. With +-4 ms, 28.95
      // images a second were followed nine tenths of the time, and one image
      // in a hundred missed its pull and waited a whole period.
      {"at the edge of the tolerance", 9.65, 2.0, {1, 2, 3, 4, 5}, true, 1.5, 0},
      {"at the edge of the tolerance", 10.35, 2.0, {1, 2, 3, 4, 5}, true, 4.0, 0},
      {"at the edge of the tolerance", 19.3, 2.0, {1, 2, 3, 4}, true, 3.0, 0},
      {"at the edge of the tolerance", 28.95, 2.0, {1, 2, 3, 4}, true, 10.0, 10.0},
      {"at the edge of the tolerance", 28.95, 4.0, {1, 2, 3, 4}, true, 8.0, 16.0},
      {"at the edge of the tolerance", 115.9, 2.0, {1, 2, 3, 4, 5}, true, 1.0, 0},
      // 3.75 % off two images in five slots, beyond the tolerance: the rate
      // measured over the first second or two may fall inside it, but the
      // camera is not followed on that (its images would wait 17.3 ms against
      // 16.7 at a fixed phase).
      {"beyond the tolerance", 12.45, 2.0, {1, 2, 3, 4, 5, 6}, false, 0, 0},
  };
  for (const Row& r : rows) {
    for (unsigned seed : r.seeds) {
      SCOPED_TRACE(r.what + ": " + std::to_string(r.fps) + " fps, +-" + std::to_string(r.jitter_ms) + " ms, seed " +
                   std::to_string(seed));
      const Camera camera = steady(r.fps, r.jitter_ms, 3.0, seed);
      const Outcome out = simulate(camera, 90);
      EXPECT_EQ(followed(out), r.kept ? 1 : 0);
      if (r.kept) {
        EXPECT_LT(later_mean(out.waits), later_mean(fixed_phase_waits(camera, 90)) - r.gain_ms);
      }
      if (r.p99_ms > 0) {
        EXPECT_LT(later_p99(out.waits), r.p99_ms);
      }
    }
  }
}

TEST(TickPhase, ACameraBetweenTwoRatiosIsFollowedAtOneOfThem) {
  // Cameras with +-2 ms jitter whose rate fits two ratios, one of them only
  // as measured a little slow or fast: 23.3 images a second (3.6 % from
  // three in four slots, 2.9 % from four in five), 24.85 (four in five, five
  // in six), 38.55 and 38.6 (four in three, five in four). Taken from one
  // ratio to the other hundreds of times a minute, the lock followed neither
  // well, and the images waited about as long as at a fixed phase (at 38.6
  // up to 0.5 ms longer). Followed at one ratio, they wait 0.4 to 1.9 ms
  // less. And the drift the lock learnt at one ratio does not hold at the
  // other: carried over from five in four to four in three, it left the
  // pulls trailing 38.55 images a second until the trial gave them up.
  struct Row {
    double fps;
    double gain_ms;  // the images wait at least this much less than for pulls at a fixed phase
  };
  for (const Row& r : std::vector<Row>{{23.3, 0.8}, {24.85, 0.3}, {38.55, 1.2}, {38.6, 1.2}}) {
    for (double offset_ms : {3.0, 7.0, 13.0, 19.0, 26.0}) {
      for (unsigned seed = 1; seed <= 8; ++seed) {
        SCOPED_TRACE(std::to_string(r.fps) + " fps, offset " + std::to_string(offset_ms) + " ms, seed " +
                     std::to_string(seed));
        const Camera camera = steady(r.fps, 2.0, offset_ms, seed);
        const Outcome out = simulate(camera, 60);
        const auto half = out.phases.begin() + static_cast<long>(out.phases.size() / 2);
        EXPECT_GT(*half, 0);
        EXPECT_TRUE(std::all_of(half, out.phases.end(), [&](int p) { return p == *half; }));
        EXPECT_LT(later_mean(out.waits), later_mean(fixed_phase_waits(camera, 60)) - r.gain_ms);
      }
    }
  }
}

TEST(TickPhase, ACameraALittleFasterThanItsRatioHasEveryImageSentWithoutAPeriodsWait) {
  // Cameras slower than the track, 2 to 3.5 % faster than p images in q
  // slots: the pulls move earlier and earlier with the images until they
  // are most of a period off, then skip a slot's time. Where that slot's pull
  // would have taken an image, the image waited a whole period more (18.45
  // and 20.6 images a second: 99 in 100 waited less than 34 to 37 ms), and
  // where the next image came before the pull after the skip, one of the two
  // was never sent (22.8 to 25.85: 1 to 3 % of the images). The skip waits
  // for a slot whose pull would find no new image.
  struct Row {
    double fps;
    double jitter_ms;
    int lost;       // at most this many images never sent, from 5 s on
    double p99_ms;  // 99 in 100 images wait less than this
  };
  const std::vector<Row> rows = {
      {18.45, 0, 0, 25}, {20.6, 0, 0, 20},  {22.8, 0, 0, 25},  {23.2, 0, 0, 25},  {24.5, 0, 0, 28},
      {25.5, 0, 0, 30},  {25.85, 0, 0, 30}, {18.45, 2, 0, 30}, {20.6, 2, 0, 25},  {22.8, 2, 0, 30},
      {23.2, 2, 0, 30},  {24.5, 2, 2, 32},  {25.5, 2, 2, 33},  {25.85, 2, 2, 33},
  };
  for (const Row& r : rows) {
    for (unsigned seed = 1; seed <= (r.jitter_ms > 0 ? 4u : 1u); ++seed) {
      SCOPED_TRACE(std::to_string(r.fps) + " fps, +-" + std::to_string(r.jitter_ms) + " ms, seed " +
                   std::to_string(seed));
      const Outcome out = simulate(steady(r.fps, r.jitter_ms, 3.0, seed), 60);
      // Between the first and the last image sent from 5 s on.
      const std::vector<bool> sent = sent_images(out, 5000);
      const auto first = std::find(sent.begin(), sent.end(), true);
      const auto last = std::find(sent.rbegin(), sent.rend(), true).base();
      EXPECT_LE(std::count(first, last, false), r.lost);
      EXPECT_LT(later_p99(out.waits), r.p99_ms);
    }
  }
}

TEST(TickPhase, ASteadyCameraIsFollowedThroughoutOrNotAtAllWhenTheThreadStalls) {
  // Every camera rate from 4 to 125 Hz in 0.05 Hz steps, a minute each, and a
  // thread that stalls for 50 to 200 ms every few seconds (an image handed
  // over in a stall waits until it ends): a steady camera is not switched on
  // and off by the stalls.
  for (int centi = 400; centi <= 12500; centi += 5) {
    const double fps = centi / 100.0;
    SCOPED_TRACE(std::to_string(fps) + " fps");
    const Outcome out = simulate(steady(fps), 60, stalls_now_and_then(60));
    const double share = followed(out);
    EXPECT_TRUE(share == 0 || share == 1) << share;
  }
}

TEST(TickPhase, ACameraTheLockLeavesWaitingLongerIsGivenUpAndTriedAgain) {
  // Cameras that hand their images over in pairs. At 11.9, 19.9 and 23.9
  // images a second their rate says p images in q slots, but the images fall
  // at half as many phases, and the lock, following p, leaves them waiting 18
  // to 20 ms (16 to 17 at a fixed phase) for as long as it follows. The trial
  // gives them up within seconds; the pulls keep their phase until the rate
  // measured moves, and the lock, taken up again from there, finds the
  // images' phases. At 36.25 the lock helps from the start (14.3 ms against
  // 16.7): a trial twice as long gave it up on a stretch of long waits.
  struct Row {
    double fps;
    bool given_up;   // given up, then followed again; else followed throughout
    double wait_ms;  // at most this, on average, in the second half
  };
  for (const Row& r :
       std::vector<Row>{{11.9, true, 3.0}, {19.9, true, 3.0}, {23.9, true, 11.0}, {36.25, false, 15.5}}) {
    SCOPED_TRACE(std::to_string(r.fps) + " images a second in pairs");
    const Outcome out = simulate(in_pairs(r.fps), 90);
    std::size_t at = pull_at(out, 8000);
    EXPECT_GT(out.phases[at], 0);
    bool given_up = false;
    for (; at < out.phases.size(); ++at) given_up |= out.phases[at] == 0;
    EXPECT_EQ(given_up, r.given_up);
    EXPECT_EQ(followed(out), 1);
    EXPECT_LT(later_mean(out.waits), r.wait_ms);
  }
}

TEST(TickPhase, ACameraInPairsALittleSlowerThanTheTrackIsNotFollowedAsOneImageASlot) {
  // 27.95 to 28.45 images a second, handed over in pairs: within 7 % of one
  // image a slot, but the pulls take one image of each pair, and the pairs
  // come at half that rate, too far off one in two slots for the pulls to keep
  // up with. Followed as one image a slot, the images waited 1.5 to 3 ms
  // longer than at a fixed phase, and the trial did not give all of them up.
  // (Steady cameras at these rates are followed: see above.)
  for (double fps : {27.95, 28.0, 28.1, 28.35, 28.45}) {
    SCOPED_TRACE(std::to_string(fps) + " images a second in pairs");
    const Outcome out = simulate(in_pairs(fps), 90);
    EXPECT_EQ(followed(out), 0);
    EXPECT_LE(later_mean(out.waits), later_mean(fixed_phase_waits(in_pairs(fps), 90)) + 0.5);
  }
}

TEST(TickPhase, ACameraFasterThanTheTrackButSlowerThanItsRatioHasANewImageInEveryFrame) {
  // Cameras a little slower than p images in q slots with p > q (37.2 and 39
  // images a second near five in four and four in three, 44 near three in
  // two, 49 near five in three, 57 to 59 near two a slot, 88 near three, 118
  // near four): their images come later against the pulls at every pull, and
  // the phase moves back once it is most of a period late. Moved back a whole
  // period, the next pull came just after the last, found no new image and
  // sent the last one again: 7 to 23 frames in 900 repeated, where the camera
  // had new images for every frame.
  for (double fps : {37.2, 39.0, 44.0, 49.0, 57.0, 58.5, 59.0, 88.0, 118.0}) {
    for (const auto& [jitter, seed] : std::vector<std::pair<double, unsigned>>{{0, 1}, {2, 1}, {2, 2}}) {
      SCOPED_TRACE(std::to_string(fps) + " fps, +-" + std::to_string(jitter) + " ms, seed " + std::to_string(seed));
      const Outcome out = simulate(steady(fps, jitter, 3.0, seed), 60);
      EXPECT_EQ(followed(out), 1);
      EXPECT_LE(std::count(out.taken.begin() + static_cast<long>(pull_at(out, 30000)), out.taken.end(), -1), 1);
    }
  }
}

TEST(TickPhase, ACameraInPairsIsFollowedJustAfterItsPairs) {
  // Cameras that hand their images over in pairs, followed throughout the
  // second half with the pulls just after the pairs.
  struct Row {
    std::string what;
    double fps;
    double wait_ms;  // at most this, on average, in the second half
  };
  const std::vector<Row> rows = {
      // 57, 58 and 113 images a second (28.5, 29 and 56.5 pairs): followed as
      // two and four images a slot, but their images fall at one and two
      // phases. Where the phase moves back a spacing (see TickPhase::next()) it
      // finds no new image there, or one that waited more than half a spacing,
      // and goes on back the rest of the period. (Moved back a spacing only,
      // the pulls fell between the pairs, and the images waited 16.7 and 8.4
      // ms; moved on back after any image, the lock lost the pairs at 57 and
      // gave them up, 16 ms.) A camera slower than the track moves a whole
      // period back, onto its slot with no new image: at 11.8 in pairs, moved
      // back a spacing, the images waited 19 ms instead of 1.8.
      {"where the phase moves back", 11.8, 2.5},
      {"where the phase moves back", 57.0, 1.5},
      {"where the phase moves back", 58.0, 1.5},
      {"where the phase moves back", 113.0, 3.0},
      // 28.85 to 29 images a second: 14.4 to 14.5 pairs a second, 3.3 to 3.8 %
      // slower than one in two slots, which the pulls keep up with. Followed
      // as one image a slot, the lock started from the drift the rate gives,
      // half the pairs' (one pull in two takes a pair), trailed them, and
      // started again whenever the rate measured strayed out of the band and
      // back: followed on and off, the images waited 16 to 30 ms (16.5 at a
      // fixed phase).
      {"near one image a slot", 28.85, 2.0},
      {"near one image a slot", 28.9, 2.0},
      {"near one image a slot", 28.95, 2.0},
      {"near one image a slot", 29.0, 2.0},
      // 5.95 images a second: followed as one image in five slots, at the
      // pairs' phase. The lock starts from the drift the rate gives and learns
      // the pairs'; started from the drift over the time between fresh pulls,
      // as at one image a slot, the images waited 29 ms.
      {"one image in five slots", 5.95, 2.0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what + ": " + std::to_string(r.fps) + " images a second in pairs");
    const Outcome out = simulate(in_pairs(r.fps), 90);
    EXPECT_EQ(followed(out), 1);
    EXPECT_LT(later_mean(out.waits), r.wait_ms);
  }
}

TEST(TickPhase, ACameraThatLeavesItsRatioIsLetGo) {
  // 29.15 images a second, followed with a wait of about a millisecond, then
  // 27.6 (8 % off one image a slot, beyond the 7.5 % a ratio followed is kept
  // by): not followed once the rate is measured over the new images alone.
  const Camera camera = [](double seconds) {
    std::vector<double> out;
    for (double t = 3; t < 30000; t += 1000.0 / 29.15) out.push_back(t);
    for (double t = out.back() + 1000.0 / 27.6; t < seconds * 1000 + 1000; t += 1000.0 / 27.6) out.push_back(t);
    return out;
  };
  const Outcome out = simulate(camera, 60);
  EXPECT_EQ(out.phases[pull_at(out, 25000)], 1);
  EXPECT_TRUE(std::all_of(out.phases.begin() + static_cast<long>(pull_at(out, 35000)), out.phases.end(),
                          [](int p) { return p == 0; }));
}

TEST(TickPhase, WithoutSoonerPullsTheMarginCoversTheLatestImages) {
  // A camera at more than one image in two slots has no slot to spare for a
  // sooner pull: an image that misses its pull is lost to the next. So the
  // margin covers the latest of the recent images there (+-2 ms of jitter).
  for (double fps : {25.0, 29.5, 29.97, 30.0}) {
    for (unsigned seed = 1; seed <= 5; ++seed) {
      SCOPED_TRACE(std::to_string(fps) + " fps, seed " + std::to_string(seed));
      const Camera camera = steady(fps, 2.0, 3.0, seed);
      const std::vector<double> handed = camera(60);
      const Outcome out = simulate(camera, 60);
      std::vector<bool> sent(handed.size());
      for (int image : out.taken) {
        if (image >= 0) sent[image] = true;
      }
      int lost = 0;
      for (std::size_t i = 0; i < handed.size() && handed[i] < 59000; ++i) lost += handed[i] > 5000 && !sent[i];
      EXPECT_EQ(lost, 0);
    }
  }
}

TEST(TickPhase, AnImageHandedOverLateIsSentSoonAfter) {
  // Cameras whose thread now and then hands an image over late (1 in 100:
  // woken late), at one image in two slots or more. An image later than the
  // lock allows for misses the pull placed for it; it must not wait a whole
  // period for the next slot's, nor be lost to the image after it, and the
  // track sends no more frames than it has slots. Nor must the others wait
  // for seconds after each late one, as if all of them might come as late.
  struct Lateness {
    double from_ms, to_ms;
    double mean_ms;       // all images' mean wait, at most
    double late_mean_ms;  // the late images' mean wait, at most
  };
  for (const Lateness& l : {Lateness{1, 10, 2.5, 5.4}, Lateness{12, 20, 2.5, kPeriodMs}}) {
    SCOPED_TRACE("late by " + std::to_string(l.from_ms) + " to " + std::to_string(l.to_ms) + " ms");
    double waits = 0;
    double late_waits = 0;
    int shown = 0;
    int late_shown = 0;
    int waited_long = 0;
    for (double fps : {5.0, 7.5, 10.0, 10.2, 14.6, 15.0, 15.4}) {
      for (unsigned seed = 1; seed <= 5; ++seed) {
        SCOPED_TRACE(std::to_string(fps) + " fps, seed " + std::to_string(seed));
        const LateImages images = late_now_and_then(fps, l.from_ms, l.to_ms, seed, 60);
        const Outcome out = simulate(images.camera(), 60);
        EXPECT_LE(out.times.size(), 60u * 30 + 1);
        // One sooner pull at most for each late image.
        EXPECT_LE(out.looks, std::count(images.late.begin(), images.late.end(), true));
        // A frame sent sooner is stamped sooner: the encoder's frame ends
        // still step by a period, but for the catch-up on what that frame
        // took of the lead, less than the tenth at which the encoder would
        // read another rate from the step.
        for (std::size_t k = 1; k < out.ends.size(); ++k) {
          const double step = static_cast<double>(out.ends[k] - out.ends[k - 1]) / 1e6;
          ASSERT_LT(std::abs(step / kPeriodMs - 1), 0.1) << "frame " << k << " ends " << step << " ms after the last";
        }
        std::vector<bool> sent(images.late.size());
        for (std::size_t pull = 0, fresh = 0; pull < out.taken.size(); ++pull) {
          if (out.taken[pull] < 0) continue;
          sent[out.taken[pull]] = true;
          const double wait = out.waits[fresh++];
          if (out.times[pull] < 5000) continue;  // the lock acquired
          ++shown;
          waits += wait;
          waited_long += wait > kPeriodMs / 2;
          if (images.late[out.taken[pull]]) {
            late_waits += wait;
            ++late_shown;
          }
        }
        EXPECT_EQ(std::count(sent.begin(), sent.begin() + static_cast<std::ptrdiff_t>(fps * 59), false), 0);
      }
    }
    EXPECT_LT(waits / shown, l.mean_ms);
    // Without the sooner pull, the late images waited 14 ms on average (1 to
    // 10 ms late): those that missed their pull waited for the next slot's.
    EXPECT_LT(late_waits / late_shown, l.late_mean_ms);
    // Late by less than half a period: hardly any still there when the
    // next slot's pull would come.
    if (l.to_ms < kPeriodMs / 2) {
      EXPECT_LT(waited_long, shown / 1000);
    }
  }
}

}  // namespace
}  // namespace korvane::webrtc
