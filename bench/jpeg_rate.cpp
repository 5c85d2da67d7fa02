// The raw JPEG encoding rate of OpenCV on this machine: the limit for the
// upload benchmark. Reads H x W x 3 RGB images from a raw file and encodes
// them (RGB to BGR, then JPEG at quality 95) on N threads for a while. With
// "korvane" as the last argument it encodes them with the upload's own
// encoder instead (straight from RGB): the most the upload can deliver.
//   jpeg_rate <file> <count> <height> <width> <threads> <seconds> [opencv|korvane]
// Prints: {"frames_per_second": F, "images_per_second": I, "mean_jpeg_bytes": B}
// where a frame is one encoding of every image in the file.
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <thread>
#include <string>
#include <vector>

#include "recording/jpeg.hpp"

int main(int argc, char** argv) {
  const bool ours = argc == 8 && std::string(argv[7]) == "korvane";
  if (argc != 7 && !(argc == 8 && (ours || std::string(argv[7]) == "opencv"))) {
    std::fprintf(stderr, "usage: jpeg_rate <file> <count> <height> <width> <threads> <seconds> [opencv|korvane]\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::vector<unsigned char> pixels((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const int count = std::atoi(argv[2]), h = std::atoi(argv[3]), w = std::atoi(argv[4]);
  const int threads = std::atoi(argv[5]);
  const double seconds = std::atof(argv[6]);
  if (pixels.size() != static_cast<size_t>(count) * h * w * 3) {
    std::fprintf(stderr, "file size does not match\n");
    return 2;
  }
  std::atomic<long> frames{0}, bytes{0};
  std::atomic<bool> stop{false};
  auto work = [&] {
    while (!stop.load()) {
      for (int i = 0; i < count; ++i) {
        if (ours) {
          korvane::ImageRef ref;
          ref.data = pixels.data() + static_cast<size_t>(i) * h * w * 3;
          ref.height = h;
          ref.width = w;
          ref.row_stride = static_cast<std::ptrdiff_t>(w) * 3;
          bytes += static_cast<long>(korvane::recording::encode_jpeg(ref).size());
          continue;
        }
        cv::Mat rgb(h, w, CV_8UC3, pixels.data() + static_cast<size_t>(i) * h * w * 3);
        cv::Mat bgr;
        cv::cvtColor(rgb, bgr, cv::COLOR_RGB2BGR);
        std::vector<unsigned char> jpeg;
        cv::imencode(".jpg", bgr, jpeg, {cv::IMWRITE_JPEG_QUALITY, 95});
        bytes += static_cast<long>(jpeg.size());
      }
      ++frames;
    }
  };
  // Exactly N threads on both sides: OpenCV would otherwise split each colour
  // swap over its own pool of helper threads beside the N.
  cv::setNumThreads(0);
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) pool.emplace_back(work);
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& t : pool) t.join();
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("{\"frames_per_second\": %.1f, \"images_per_second\": %.1f, \"mean_jpeg_bytes\": %.0f}\n",
              frames / elapsed, frames * count / elapsed, frames ? double(bytes) / (frames * count) : 0.0);
  return 0;
}
