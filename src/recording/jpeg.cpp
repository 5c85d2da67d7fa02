#include "recording/jpeg.hpp"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include <jpeglib.h>

namespace korvane::recording {

namespace {

constexpr int kQuality = 95;

// libjpeg reports errors through error_exit, which must not return: it jumps
// back to encode_into with the message kept here.
struct ErrorManager {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

void error_exit(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->message);
  std::longjmp(err->jump, 1);
}

void no_output(j_common_ptr) {}  // warnings and trace messages are not printed

// Writes the compressed bytes straight into a std::string, doubling it as it
// fills, and cuts it to the written length at the end.
struct StringDestination {
  jpeg_destination_mgr pub;
  std::string* out;
};

void grow(StringDestination* dest, std::size_t used) {
  dest->out->resize(dest->out->size() * 2);
  dest->pub.next_output_byte = reinterpret_cast<JOCTET*>(dest->out->data()) + used;
  dest->pub.free_in_buffer = dest->out->size() - used;
}

void init_destination(j_compress_ptr cinfo) {
  auto* dest = reinterpret_cast<StringDestination*>(cinfo->dest);
  dest->pub.next_output_byte = reinterpret_cast<JOCTET*>(dest->out->data());
  dest->pub.free_in_buffer = dest->out->size();
}

boolean empty_output_buffer(j_compress_ptr cinfo) {
  auto* dest = reinterpret_cast<StringDestination*>(cinfo->dest);
  // libjpeg calls this only when the whole buffer is full
  grow(dest, dest->out->size());
  return TRUE;
}

void term_destination(j_compress_ptr cinfo) {
  auto* dest = reinterpret_cast<StringDestination*>(cinfo->dest);
  dest->out->resize(dest->out->size() - dest->pub.free_in_buffer);
}

// The compression itself. No object with a destructor lives in this frame, so
// the jump back from error_exit skips nothing that needs cleaning up; `rows`
// and `dest` belong to the caller. Returns false with err.message set.
bool encode_into(jpeg_compress_struct& cinfo, ErrorManager& err, StringDestination& dest, const ImageRef& image,
                 JSAMPROW* rows) {
  cinfo.err = jpeg_std_error(&err.pub);
  err.pub.error_exit = error_exit;
  err.pub.output_message = no_output;
  if (setjmp(err.jump)) {
    jpeg_destroy_compress(&cinfo);
    return false;
  }
  jpeg_create_compress(&cinfo);
  dest.pub.init_destination = init_destination;
  dest.pub.empty_output_buffer = empty_output_buffer;
  dest.pub.term_destination = term_destination;
  cinfo.dest = &dest.pub;
  cinfo.image_width = static_cast<JDIMENSION>(image.width);
  cinfo.image_height = static_cast<JDIMENSION>(image.height);
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_EXT_RGB;
  jpeg_set_defaults(&cinfo);  // YCbCr, 4:2:0, standard Huffman tables
  jpeg_set_quality(&cinfo, kQuality, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    jpeg_write_scanlines(&cinfo, rows + cinfo.next_scanline, cinfo.image_height - cinfo.next_scanline);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  return true;
}

}  // namespace

std::string encode_jpeg(const ImageRef& image) {
  if (!image || image.width <= 0 || image.height <= 0) {
    throw std::runtime_error("cannot encode an empty image as JPEG (" + std::to_string(image.height) + "x" +
                             std::to_string(image.width) + ")");
  }
  std::vector<JSAMPROW> rows(static_cast<std::size_t>(image.height));
  for (int y = 0; y < image.height; ++y) rows[y] = const_cast<JSAMPROW>(image.row(y));
  // The file is sent from the buffer it is written into, so the buffer should
  // not be much larger than the file: start from the size of this thread's
  // last file and a quarter more (at most the raw size), else from a third of
  // the raw size (about what a quality-95 camera image takes). The buffer
  // doubles when it fills.
  thread_local std::size_t last_size = 0;
  const std::size_t raw = static_cast<std::size_t>(image.width) * image.height * 3;
  const std::size_t guess = last_size ? std::min(raw, last_size + last_size / 4) : raw / 3;
  std::string out;
  out.resize(std::max<std::size_t>(4096, guess));
  jpeg_compress_struct cinfo{};
  ErrorManager err{};
  StringDestination dest{};
  dest.out = &out;
  if (!encode_into(cinfo, err, dest, image, rows.data())) throw std::runtime_error(err.message);
  last_size = out.size();
  return out;
}

}  // namespace korvane::recording
