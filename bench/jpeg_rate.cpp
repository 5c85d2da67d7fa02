// The raw JPEG encoding rate of OpenCV on this machine: the limit for the
// upload benchmark. Reads H x W x 3 RGB images from a raw file and encodes
// them (RGB to BGR, then JPEG at quality 95) on N threads for a while. With
// "korvane" as the last argument it encodes them with the upload's own
// encoder instead (straight from RGB): the most the upload can deliver.
//   jpeg_rate <file> <count> <height> <width> <threads> <seconds> [opencv|korvane]
// Prints: {"frames_per_second": F, "images_per_second": I, "mean_jpeg_bytes": B}
// where a frame is one encoding of every image in the file. The threads take
// the images in turn; with many images in the file, as many as the upload
// benchmark has camera images in flight, each is read from memory as a fresh
// camera image is, not from a cache that a few images would stay in.
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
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
  std::atomic<long> next{0}, encoded{0}, bytes{0};
  std::atomic<bool> stop{false};
  // The threads take the images in turn, as the upload's workers take
  // frames: each image of a pass over the file is encoded by one thread.
  auto work = [&] {
    while (!stop.load()) {
      const int i = static_cast<int>(next++ % count);
      const unsigned char* image = pixels.data() + static_cast<size_t>(i) * h * w * 3;
      if (ours) {
        korvane::ImageRef ref;
        ref.data = image;
        ref.height = h;
        ref.width = w;
        ref.row_stride = static_cast<std::ptrdiff_t>(w) * 3;
        bytes += static_cast<long>(korvane::recording::encode_jpeg(ref).size());
      } else {
        cv::Mat rgb(h, w, CV_8UC3, const_cast<unsigned char*>(image));
        cv::Mat bgr;
        cv::cvtColor(rgb, bgr, cv::COLOR_RGB2BGR);
        std::vector<unsigned char> jpeg;
        cv::imencode(".jpg", bgr, jpeg, {cv::IMWRITE_JPEG_QUALITY, 95});
        bytes += static_cast<long>(jpeg.size());
      }
      ++encoded;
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
              encoded / elapsed / count, encoded / elapsed, encoded ? double(bytes) / encoded : 0.0);
  return 0;
}
