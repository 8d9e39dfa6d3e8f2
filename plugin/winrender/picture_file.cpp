#include "plugin/winrender/picture_file.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <utility>
#include <vector>

#include <jpeglib.h>
#include <libyuv/convert.h>
#include <png.h>

namespace winrender {

namespace {

constexpr int kMaxSide = 8192;

struct Bgra {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> pixels;  // width * height * 4, B G R A bytes
};

bool decode_png(const unsigned char* bytes, size_t length, Bgra* out, std::string* error) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes, length)) {
    *error = std::string("damaged PNG: ") + image.message;
    return false;
  }
  if (image.width < 1 || image.height < 1 || image.width > kMaxSide || image.height > kMaxSide) {
    png_image_free(&image);
    *error = "PNG size out of range";
    return false;
  }
  image.format = PNG_FORMAT_BGRA;
  out->width = int(image.width);
  out->height = int(image.height);
  out->pixels.resize(size_t(PNG_IMAGE_SIZE(image)));
  if (!png_image_finish_read(&image, nullptr, out->pixels.data(), 0, nullptr)) {
    *error = std::string("damaged PNG: ") + image.message;
    png_image_free(&image);
    return false;
  }
  return true;
}

struct JpegError {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

void on_jpeg_error(j_common_ptr info) {
  auto* error = reinterpret_cast<JpegError*>(info->err);
  (*info->err->format_message)(info, error->message);
  std::longjmp(error->jump, 1);
}

// Plain C state only between setjmp and longjmp; the pixels go into a
// buffer sized before decoding starts.
bool decode_jpeg(const unsigned char* bytes, size_t length, Bgra* out, std::string* error) {
  jpeg_decompress_struct info{};
  JpegError jerr{};
  info.err = jpeg_std_error(&jerr.manager);
  jerr.manager.error_exit = on_jpeg_error;
  uint8_t* volatile pixels = nullptr;
  if (setjmp(jerr.jump)) {
    jpeg_destroy_decompress(&info);
    std::free(pixels);
    *error = std::string("damaged JPEG: ") + jerr.message;
    return false;
  }
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, bytes, static_cast<unsigned long>(length));
  jpeg_read_header(&info, TRUE);
  info.out_color_space = JCS_EXT_BGRA;
  jpeg_start_decompress(&info);
  int width = int(info.output_width);
  int height = int(info.output_height);
  if (width < 1 || height < 1 || width > kMaxSide || height > kMaxSide) {
    jpeg_destroy_decompress(&info);
    *error = "JPEG size out of range";
    return false;
  }
  size_t stride = size_t(width) * 4;
  pixels = static_cast<uint8_t*>(std::malloc(stride * height));
  if (pixels == nullptr) {
    jpeg_destroy_decompress(&info);
    *error = "no memory for the JPEG picture";
    return false;
  }
  while (info.output_scanline < info.output_height) {
    JSAMPROW row = pixels + stride * info.output_scanline;
    jpeg_read_scanlines(&info, &row, 1);
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  out->width = width;
  out->height = height;
  out->pixels.assign(pixels, pixels + stride * height);
  std::free(pixels);
  return true;
}

// PNG or JPEG, told apart by their signatures.
bool decode_bgra(const unsigned char* bytes, size_t length, Bgra* bgra, std::string* error) {
  static const unsigned char kPng[] = {0x89, 'P', 'N', 'G'};
  static const unsigned char kJpeg[] = {0xFF, 0xD8, 0xFF};
  if (length >= sizeof kPng && std::memcmp(bytes, kPng, sizeof kPng) == 0)
    return decode_png(bytes, length, bgra, error);
  if (length >= sizeof kJpeg && std::memcmp(bytes, kJpeg, sizeof kJpeg) == 0)
    return decode_jpeg(bytes, length, bgra, error);
  *error = "neither PNG nor JPEG";
  return false;
}

bool read_file(const char* path, std::vector<unsigned char>* bytes, std::string* error) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    *error = "cannot open the file";
    return false;
  }
  bytes->assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  if (bytes->empty()) {
    *error = "empty file";
    return false;
  }
  return true;
}

}  // namespace

bool decode_picture(const unsigned char* bytes, size_t length, I420Picture* picture,
                    std::string* error) {
  Bgra bgra;
  if (!decode_bgra(bytes, length, &bgra, error)) return false;
  // Odd sides lose their last column or row: the chroma planes stay exact.
  int width = bgra.width & ~1;
  int height = bgra.height & ~1;
  if (width < 2 || height < 2) {
    *error = "picture too small";
    return false;
  }
  picture->width = width;
  picture->height = height;
  picture->timestamp = 0;
  picture->data.resize(i420_size(width, height));
  uint8_t* y = picture->data.data();
  uint8_t* u = y + size_t(width) * height;
  uint8_t* v = u + size_t(width) * height / 4;
  libyuv::ARGBToI420(bgra.pixels.data(), bgra.width * 4, y, width, u, width / 2, v, width / 2,
                     width, height);
  return true;
}

bool load_picture_file(const char* path, I420Picture* picture, std::string* error) {
  std::vector<unsigned char> bytes;
  return read_file(path, &bytes, error) && decode_picture(bytes.data(), bytes.size(), picture, error);
}

bool load_picture_argb(const char* path, ArgbPicture* picture, std::string* error) {
  std::vector<unsigned char> bytes;
  Bgra bgra;
  if (!read_file(path, &bytes, error) || !decode_bgra(bytes.data(), bytes.size(), &bgra, error))
    return false;
  picture->width = bgra.width;
  picture->height = bgra.height;
  picture->pixels = std::move(bgra.pixels);
  return true;
}

}  // namespace winrender
