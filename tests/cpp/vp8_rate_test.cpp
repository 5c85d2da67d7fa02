// The live video's encoder, as a track's send branch makes it, fed with the
// frames the media thread pushes (the pulls of pull_simulation.hpp, stamped
// as the pump stamps them) for cameras of every clock and a thread that
// stalls: the bit rate stays at the target second by second and no frame
// balloons. (libvpx reads its frame rate from the frames' times: frames
// stamped a moment apart starved it of bits for seconds, a gap of two periods
// doubled a frame.)
#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/video/video-info.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "pull_simulation.hpp"
#include "webrtc/gst_runtime.hpp"
#include "webrtc/vp8_encoder.hpp"

namespace korvane::webrtc {
namespace {

using namespace sim;

constexpr int kWidth = 320;
constexpr int kHeight = 240;

struct Encoded {
  std::uint64_t pts;  // ns
  std::size_t bytes;
  bool key;
  bool fresh;        // a new image (not the last one again)
  bool after_stall;  // the first new image after a stalled thread: further on than the others
};

// Camera image number `n`: shapes that move and a grain that changes with
// every image, so that each new image costs more bits than the target gives.
void draw(int n, std::uint8_t* y, std::uint8_t* u, std::uint8_t* v) {
  std::vector<double> across(kWidth), down(kHeight);
  for (int c = 0; c < kWidth; ++c) across[c] = 70 * std::sin((c + 3.0 * n) / 9.0);
  for (int r = 0; r < kHeight; ++r) down[r] = std::cos((r - 2.0 * n) / 7.0);
  std::uint32_t seed = 2654435761u * static_cast<std::uint32_t>(n + 1);
  for (int r = 0; r < kHeight; ++r) {
    for (int c = 0; c < kWidth; ++c) {
      seed = seed * 1664525u + 1013904223u;
      const bool box = std::abs(c - (40 + 5 * n) % kWidth) < 30 && std::abs(r - (60 + 3 * n) % kHeight) < 30;
      const int value = 128 + static_cast<int>(across[c] * down[r]) + (box ? 60 : 0) + static_cast<int>(seed >> 28) - 8;
      y[r * kWidth + c] = static_cast<std::uint8_t>(std::clamp(value, 16, 235));
    }
  }
  for (int r = 0; r < kHeight / 2; ++r) {
    for (int c = 0; c < kWidth / 2; ++c) {
      u[r * kWidth / 2 + c] = static_cast<std::uint8_t>(128 + across[c] / 2 * down[r]);
      v[r * kWidth / 2 + c] = static_cast<std::uint8_t>(128 - across[c + 7] / 2 * down[r]);
    }
  }
}

// Encodes the pulls' frames: each pull's image (the last one again when it
// took none) under its time stamp. With `let_go` n, the queue before the
// encoder lets every n-th frame go (an encoder slower than the camera).
std::vector<Encoded> encode(const Outcome& pulls, int let_go = 0) {
  ensure_gst();
  GstElement* pipeline = gst_pipeline_new(nullptr);
  GstElement* src = make_element("appsrc");
  GstElement* enc = make_vp8_encoder();
  GstElement* sink = make_element("appsink");
  GstVideoInfo info;
  gst_video_info_set_format(&info, GST_VIDEO_FORMAT_I420, kWidth, kHeight);
  GST_VIDEO_INFO_FPS_N(&info) = 30;
  GST_VIDEO_INFO_FPS_D(&info) = 1;
  GstCaps* caps = gst_video_info_to_caps(&info);
  g_object_set(src, "caps", caps, "format", GST_FORMAT_TIME, "block", TRUE, "max-buffers", static_cast<guint64>(2),
               nullptr);
  gst_caps_unref(caps);
  g_object_set(sink, "sync", FALSE, nullptr);
  gst_bin_add_many(GST_BIN(pipeline), src, enc, sink, nullptr);
  EXPECT_TRUE(gst_element_link_many(src, enc, sink, nullptr));
  EXPECT_NE(gst_element_set_state(pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);

  std::vector<Encoded> out;
  GstBuffer* picture = nullptr;
  bool stalled = false;
  for (std::size_t k = 0; k < pulls.pts.size(); ++k) {
    stalled = stalled || pulls.stalled[k];
    if (pulls.taken[k] >= 0 || !picture) {
      if (picture) gst_buffer_unref(picture);
      picture = gst_buffer_new_allocate(nullptr, GST_VIDEO_INFO_SIZE(&info), nullptr);
      GstMapInfo map;
      gst_buffer_map(picture, &map, GST_MAP_WRITE);
      draw(std::max(pulls.taken[k], 0), map.data + GST_VIDEO_INFO_PLANE_OFFSET(&info, 0),
           map.data + GST_VIDEO_INFO_PLANE_OFFSET(&info, 1), map.data + GST_VIDEO_INFO_PLANE_OFFSET(&info, 2));
      gst_buffer_unmap(picture, &map);
    }
    if (let_go > 0 && k % static_cast<std::size_t>(let_go) == static_cast<std::size_t>(let_go) - 1) continue;
    // As the pump pushes it: the same pixels under a new time stamp.
    GstBuffer* buf = gst_buffer_copy(picture);
    GST_BUFFER_PTS(buf) = pulls.pts[k];
    gst_app_src_push_buffer(GST_APP_SRC(src), buf);
    GstSample* sample = gst_app_sink_pull_sample(GST_APP_SINK(sink));
    if (!sample) break;
    GstBuffer* encoded = gst_sample_get_buffer(sample);
    out.push_back({GST_BUFFER_PTS(encoded), gst_buffer_get_size(encoded),
                   !GST_BUFFER_FLAG_IS_SET(encoded, GST_BUFFER_FLAG_DELTA_UNIT), pulls.taken[k] >= 0,
                   stalled && pulls.taken[k] >= 0});
    if (pulls.taken[k] >= 0) stalled = false;
    gst_sample_unref(sample);
  }
  if (picture) gst_buffer_unref(picture);
  gst_app_src_end_of_stream(GST_APP_SRC(src));
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(pipeline);
  return out;
}

struct RateCase {
  std::string name;
  Camera camera;
  Stalls stalls;
  int let_go = 0;  // the queue before the encoder lets every n-th frame go
};

void PrintTo(const RateCase& c, std::ostream* os) { *os << c.name; }

class Vp8Rate : public ::testing::TestWithParam<RateCase> {};

TEST_P(Vp8Rate, BitRateStaysAtTheTargetEverySecond) {
  constexpr double kSeconds = 120;
  const RateCase& c = GetParam();
  const Outcome pulls = simulate(c.camera, kSeconds, c.stalls);
  const std::vector<Encoded> frames = encode(pulls, c.let_go);

  // Bits per one-second window of time stamps, the first two seconds aside.
  std::vector<double> windows(static_cast<std::size_t>(kSeconds), 0);
  std::vector<double> sizes;
  for (const Encoded& f : frames) {
    const auto second = static_cast<std::size_t>(f.pts / 1000000000);
    if (second < 2 || second >= windows.size()) continue;
    windows[second] += 8.0 * static_cast<double>(f.bytes);
    if (!f.key && f.fresh) sizes.push_back(static_cast<double>(f.bytes));
  }
  const double target = kTargetBitrate;
  double total = 0;
  int off = 0;
  for (std::size_t s = 2; s + 1 < windows.size(); ++s) {
    total += windows[s];
    if (windows[s] < 0.8 * target || windows[s] > 1.2 * target) {
      if (++off <= 5) ADD_FAILURE() << "second " << s << ": " << windows[s] / 1000 << " kbit";
    }
  }
  EXPECT_EQ(off, 0);
  EXPECT_NEAR(total / static_cast<double>(windows.size() - 3), target, 0.1 * target);

  // No new image takes much more than the others (the last one again takes
  // next to nothing, below a camera slower than the track), but the first
  // after a stall: its picture moved on by more images.
  const double typical = median(sizes);
  int large = 0;
  for (const Encoded& f : frames) {
    if (!f.key && f.fresh && !f.after_stall && static_cast<double>(f.bytes) > 3 * typical && f.pts >= 2000000000ULL) {
      if (++large <= 5)
        ADD_FAILURE() << "a frame of " << f.bytes << " bytes at " << f.pts / 1e9 << " s (median " << typical << ")";
    }
  }
  EXPECT_EQ(large, 0);
  double largest = 0;
  for (const Encoded& f : frames) {
    if (!f.key && f.fresh && f.pts >= 2000000000ULL) largest = std::max(largest, static_cast<double>(f.bytes));
  }
  std::printf("%s: %.0f kbit/s, seconds %.0f-%.0f, largest new frame %.2fx the median\n", c.name.c_str(),
              total / static_cast<double>(windows.size() - 3) / 1000,
              *std::min_element(windows.begin() + 2, windows.end() - 1) / 1000,
              *std::max_element(windows.begin() + 2, windows.end() - 1) / 1000, largest / typical);
}

// Cameras whose images keep moving (a camera that pauses shows a still
// picture, which takes next to no bits whatever the rate control does).
std::vector<RateCase> rate_cases() {
  std::vector<RateCase> out;
  for (double fps : {10.0, 15.0, 25.0, 29.5, 29.97, 30.0, 30.5, 31.0, 50.0, 60.0}) {
    out.push_back({std::to_string(fps), steady(fps), {}});
  }
  out.push_back({"29.97 fps, +-5 ms jitter", steady(29.97, 5.0), {}});
  out.push_back({"30 fps, 100 ms stall every 10 s", steady(30.0), [] {
                   Stalls s;
                   for (double t = 10000; t < 120000; t += 10000) s.emplace_back(t, 100);
                   return s;
                 }()});
  out.push_back({"29.97 fps, stalls of 50-200 ms", steady(29.97, 2.0), stalls_now_and_then(120)});
  // Images now and then handed over late, some of them sent by a sooner pull.
  out.push_back({"10 fps, 1 image in 100 late by 1-10 ms", late_now_and_then(10.0, 1, 10, 1, 120).camera(), {}});
  out.push_back({"15.4 fps, 1 image in 100 late by 1-10 ms", late_now_and_then(15.4, 1, 10, 2, 120).camera(), {}});
  // An encoder slower than the camera: the queue before it lets frames go.
  // And a thread stalled long enough (250 ms, 7.5 periods: the slots are
  // skipped) to use up most of the frames' lead each time. (Each stall
  // starts early in a second: the bits of a stall at the end of one can
  // only be spent in the next, whatever the encoder does.)
  Stalls long_stalls;
  for (double t = 3300; t < 120000; t += 3000) long_stalls.emplace_back(t, 250);
  out.push_back({"30 fps, 1 frame in 10 let go", steady(30.0), {}, 10});
  out.push_back({"30 fps, 1 frame in 3 let go", steady(30.0), {}, 3});
  out.push_back({"14.6 fps, 1 frame in 3 let go", steady(14.6), {}, 3});
  out.push_back({"29.97 fps, 250 ms stall every 3 s", steady(29.97, 2.0), long_stalls});
  out.push_back({"15.4 fps, 1 frame in 10 let go, 250 ms stall every 3 s", steady(15.4), long_stalls, 10});
  return out;
}

INSTANTIATE_TEST_SUITE_P(Cameras, Vp8Rate, ::testing::ValuesIn(rate_cases()),
                         [](const ::testing::TestParamInfo<RateCase>& info) {
                           std::string name;
                           for (char ch : info.param.name)
                             name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                           return name;
                         });

}  // namespace
}  // namespace korvane::webrtc
