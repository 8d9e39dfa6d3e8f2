#include "plugin/winrender/picture_file.h"

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include <jpeglib.h>
#include <libyuv/convert.h>
#include <png.h>

#include "platform/regular_file.h"

namespace winrender {

namespace {

// libjpeg's own memory (the whole-image coefficient buffer of a
// progressive picture above all): enough for an 8192 x 8192 4:2:0 one.
constexpr long kMaxJpegMemory = 256L << 20;
// Legitimate progressive pictures have about ten scans; a file of
// thousands of tiny scans makes each one a pass over the whole image.
constexpr int kMaxJpegScans = 100;
// Each scan is a pass over the blocks of its components, whatever few bits
// it holds: the scans together may visit at most this many times the blocks
// of the whole image (a common progressive picture visits them four to six
// times), so that a picture's decoding costs a few passes over its own size.
constexpr long long kMaxJpegBlockPasses = 8;
// The least a compressed pixel can cost. JPEG (Huffman or the tables we
// know of): every 8 x 8 block of the first component takes at least one
// bit, so a byte covers at most 512 pixels. Deflate expands at most about
// 1032 times; PNG pixels take at least their bit depth before it.
constexpr double kJpegPixelsPerByte = 512;
constexpr double kDeflateMaxRatio = 1032;
// Chunks other than the pixels (text, profiles) that libpng may keep.
constexpr png_alloc_size_t kMaxPngChunkBytes = 1 << 20;
constexpr png_uint_32 kMaxPngChunks = 64;

struct Bgra {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> pixels;  // width * height * 4, B G R A bytes
};

bool side_ok(long value, int limit) { return value >= 1 && value <= limit; }
int max_width(const PictureLimits& limits) { return std::min(limits.max_width, PictureLimits::kMaxPictureSide); }
int max_height(const PictureLimits& limits) { return std::min(limits.max_height, PictureLimits::kMaxPictureSide); }
bool size_allowed(long width, long height, const PictureLimits& limits) {
  return side_ok(width, max_width(limits)) && side_ok(height, max_height(limits));
}

// Why a declared size is refused; built once the decoder is gone (no C++
// object may live across its longjmp).
std::string size_refusal(const char* format, long width, long height, size_t length,
                         const PictureLimits& limits) {
  const std::string size = std::to_string(width) + " x " + std::to_string(height);
  if (!size_allowed(width, height, limits))
    return std::string(format) + " size " + size + " out of range (up to " + std::to_string(max_width(limits)) +
           " x " + std::to_string(max_height(limits)) + ")";
  return std::string(format) + " declares " + size + " pixels, far beyond its " + std::to_string(length) +
         " bytes";
}

// --- PNG ---

struct PngSource {
  const unsigned char* bytes;
  size_t length;
  size_t at;
};

struct PngFailure {
  char message[200];
};

[[noreturn]] void on_png_error(png_structp png, png_const_charp message) {
  auto* failure = static_cast<PngFailure*>(png_get_error_ptr(png));
  std::snprintf(failure->message, sizeof failure->message, "%s", message);
  png_longjmp(png, 1);
}

// Ancillary trouble (an odd colour profile, a bad text chunk) does not touch
// the pixels; damaged pixel data is an error of its own.
void on_png_warning(png_structp, png_const_charp) {}

void read_png_bytes(png_structp png, png_bytep to, png_size_t length) {
  auto* source = static_cast<PngSource*>(png_get_io_ptr(png));
  if (length > source->length - source->at) png_error(png, "truncated data");
  std::memcpy(to, source->bytes + source->at, length);
  source->at += length;
}

// Plain C state only between setjmp and longjmp; the pixels go into a
// buffer sized after the header was checked.
bool decode_png(const unsigned char* bytes, size_t length, const PictureLimits& limits, Bgra* out,
                std::string* error) {
  PngFailure failure{};
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &failure, on_png_error, on_png_warning);
  if (png == nullptr) {
    *error = "no memory for the PNG reader";
    return false;
  }
  png_infop info = png_create_info_struct(png);
  uint8_t* volatile pixels = nullptr;
  png_bytep* volatile rows = nullptr;
  if (info == nullptr || setjmp(png_jmpbuf(png))) {
    *error = info == nullptr ? std::string("no memory for the PNG reader")
                             : std::string("damaged PNG: ") + failure.message;
    png_destroy_read_struct(&png, info != nullptr ? &info : nullptr, nullptr);
    std::free(pixels);
    std::free(rows);
    return false;
  }
  PngSource source{bytes, length, 0};
  png_set_read_fn(png, &source, read_png_bytes);
  png_set_user_limits(png, png_uint_32(PictureLimits::kMaxPictureSide),
                      png_uint_32(PictureLimits::kMaxPictureSide));
  png_set_chunk_malloc_max(png, kMaxPngChunkBytes);
  png_set_chunk_cache_max(png, kMaxPngChunks);
  png_read_info(png, info);
  const png_uint_32 width = png_get_image_width(png, info);
  const png_uint_32 height = png_get_image_height(png, info);
  const double bits = double(png_get_bit_depth(png, info)) * png_get_channels(png, info);
  if (!size_allowed(long(width), long(height), limits) ||
      double(width) * height * bits / 8 > double(length) * kDeflateMaxRatio) {
    png_destroy_read_struct(&png, &info, nullptr);
    *error = size_refusal("PNG", long(width), long(height), length, limits);
    return false;
  }
  // Any colour type and depth to 8-bit B G R A.
  png_set_expand(png);
  png_set_strip_16(png);
  png_set_gray_to_rgb(png);
  png_set_bgr(png);
  png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  const size_t stride = size_t(width) * 4;
  if (png_get_rowbytes(png, info) != stride) png_error(png, "unexpected row size");
  pixels = static_cast<uint8_t*>(std::malloc(stride * height));
  rows = static_cast<png_bytep*>(std::malloc(sizeof(png_bytep) * height));
  if (pixels == nullptr || rows == nullptr) png_error(png, "no memory for the picture");
  for (png_uint_32 r = 0; r < height; ++r) rows[r] = pixels + stride * r;
  png_read_image(png, rows);
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  out->width = int(width);
  out->height = int(height);
  out->pixels.assign(pixels, pixels + stride * height);
  std::free(pixels);
  std::free(rows);
  return true;
}

// --- JPEG ---

struct JpegError {
  jpeg_error_mgr manager;
  jpeg_progress_mgr progress;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
  int counted_scan = 0;       // the last scan whose blocks were counted
  long long scan_blocks = 0;  // blocks the scans so far visit
};

// The largest of 1, 2, 4 and 8 that divides a `width` x `height` picture
// into one still at least the limits' target on both sides.
long reduced_scale(long width, long height, const PictureLimits& limits) {
  if (limits.target_width <= 0 || limits.target_height <= 0) return 1;
  long denom = 1;
  while (denom < 8 && (width + 2 * denom - 1) / (2 * denom) >= limits.target_width &&
         (height + 2 * denom - 1) / (2 * denom) >= limits.target_height)
    denom *= 2;
  return denom;
}

// The bytes of the coefficients a progressive picture keeps while decoded:
// every component's blocks, rounded up to whole units of its sampling
// factors, as libjpeg allocates them.
long long progressive_coefficient_bytes(const jpeg_decompress_struct& info) {
  long long bytes = 0;
  for (int c = 0; c < info.num_components; ++c) {
    const jpeg_component_info& comp = info.comp_info[c];
    const long long h = comp.h_samp_factor > 0 ? comp.h_samp_factor : 1;
    const long long v = comp.v_samp_factor > 0 ? comp.v_samp_factor : 1;
    bytes += (comp.width_in_blocks + h - 1) / h * h * ((comp.height_in_blocks + v - 1) / v * v) *
             (long long)sizeof(JBLOCK);
  }
  return bytes;
}

// What progressive coefficients a caller's target allows; 0 without a
// target (libjpeg's memory limit alone then holds).
long long progressive_bound(const PictureLimits& limits) {
  if (limits.target_width <= 0 || limits.target_height <= 0) return 0;
  const long long pixels = std::max((long long)limits.target_width * limits.target_height,
                                    PictureLimits::kProgressiveLeastTargetPixels);
  return PictureLimits::kProgressiveTargetMultiple * pixels * 4;
}

std::string progressive_refusal(long width, long height, long long bytes, const PictureLimits& limits) {
  const auto mb = [](long long b) { return std::to_string((b + (1 << 20) - 1) >> 20) + " MB"; };
  return "progressive JPEG of " + std::to_string(width) + " x " + std::to_string(height) + " would keep " +
         mb(bytes) + " of coefficients while decoded, beyond the " + mb(progressive_bound(limits)) +
         " allowed for a " + std::to_string(limits.target_width) + " x " + std::to_string(limits.target_height) +
         " target; save it as a baseline JPEG or at a smaller size";
}

[[noreturn]] void fail_jpeg(j_common_ptr info) {
  auto* error = reinterpret_cast<JpegError*>(info->err);
  std::longjmp(error->jump, 1);
}

void on_jpeg_error(j_common_ptr info) {
  auto* error = reinterpret_cast<JpegError*>(info->err);
  (*info->err->format_message)(info, error->message);
  fail_jpeg(info);
}

// A warning means damaged or missing data (libjpeg would fill it with
// grey): the picture is refused. Trace messages (level > 0) are ignored.
void on_jpeg_message(j_common_ptr info, int level) {
  if (level < 0) on_jpeg_error(info);
}

void on_jpeg_progress(j_common_ptr info) {
  auto* d = reinterpret_cast<j_decompress_ptr>(info);
  auto* error = reinterpret_cast<JpegError*>(info->err);
  if (d->input_scan_number > kMaxJpegScans) {
    std::snprintf(error->message, sizeof error->message, "more than %d scans", kMaxJpegScans);
    fail_jpeg(info);
  }
  if (d->input_scan_number > error->counted_scan &&
      d->comps_in_scan > 0) {
    error->counted_scan = d->input_scan_number;
    long long image_blocks = 0;
    for (int c = 0; c < d->num_components; ++c)
      image_blocks += (long long)d->comp_info[c].width_in_blocks * d->comp_info[c].height_in_blocks;
    for (int c = 0; c < d->comps_in_scan && c < MAX_COMPS_IN_SCAN; ++c)
      error->scan_blocks += (long long)d->cur_comp_info[c]->width_in_blocks * d->cur_comp_info[c]->height_in_blocks;
    if (error->scan_blocks > image_blocks * kMaxJpegBlockPasses) {
      std::snprintf(error->message, sizeof error->message,
                    "its scans pass over the picture more than %lld times", kMaxJpegBlockPasses);
      fail_jpeg(info);
    }
  }
}

// Plain C state only between setjmp and longjmp; the pixels go into a
// buffer sized before decoding starts.
bool decode_jpeg(const unsigned char* bytes, size_t length, const PictureLimits& limits, Bgra* out,
                 std::string* error) {
  jpeg_decompress_struct info{};
  JpegError jerr{};
  info.err = jpeg_std_error(&jerr.manager);
  jerr.manager.error_exit = on_jpeg_error;
  jerr.manager.emit_message = on_jpeg_message;
  jerr.progress.progress_monitor = on_jpeg_progress;
  uint8_t* volatile pixels = nullptr;
  if (setjmp(jerr.jump)) {
    jpeg_destroy_decompress(&info);
    std::free(pixels);
    *error = std::string("damaged JPEG: ") + jerr.message;
    return false;
  }
  jpeg_create_decompress(&info);
  info.mem->max_memory_to_use = kMaxJpegMemory;
  info.progress = &jerr.progress;
  jpeg_mem_src(&info, bytes, static_cast<unsigned long>(length));
  jpeg_read_header(&info, TRUE);
  // Checked before jpeg_start_decompress, which allocates (and for a
  // progressive picture clears and fills) the whole image.
  const long width = long(info.image_width);
  const long height = long(info.image_height);
  if (!size_allowed(width, height, limits) || double(width) * height > double(length) * kJpegPixelsPerByte) {
    jpeg_destroy_decompress(&info);
    *error = size_refusal("JPEG", width, height, length, limits);
    return false;
  }
  // Checked before jpeg_start_decompress too, which makes the buffer.
  if (info.progressive_mode) {
    const long long coefficients = progressive_coefficient_bytes(info);
    const long long bound = progressive_bound(limits);
    if (bound > 0 && coefficients > bound) {
      jpeg_destroy_decompress(&info);
      *error = progressive_refusal(width, height, coefficients, limits);
      return false;
    }
  }
  info.out_color_space = JCS_EXT_BGRA;
  // A picture far larger than where it is shown is decoded at a reduced
  // scale that still covers the target: a quarter or less of the pixels to
  // transform, convert and keep.
  const long denom = reduced_scale(width, height, limits);
  info.scale_num = 1;
  info.scale_denom = unsigned(denom);
  const long out_width = (width + denom - 1) / denom;
  const long out_height = (height + denom - 1) / denom;
  jpeg_start_decompress(&info);
  if (long(info.output_width) != out_width || long(info.output_height) != out_height) {
    jpeg_destroy_decompress(&info);
    *error = "JPEG output size differs from its header";
    return false;
  }
  const size_t stride = size_t(out_width) * 4;
  pixels = static_cast<uint8_t*>(std::malloc(stride * out_height));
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
  out->width = int(out_width);
  out->height = int(out_height);
  out->pixels.assign(pixels, pixels + stride * out_height);
  std::free(pixels);
  return true;
}

// --- Both ---

constexpr unsigned char kPngSignature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
constexpr unsigned char kJpegSignature[] = {0xFF, 0xD8, 0xFF};

bool starts_with(const unsigned char* bytes, size_t length, const unsigned char* signature, size_t n) {
  return length >= n && std::memcmp(bytes, signature, n) == 0;
}
bool has_signature(const unsigned char* bytes, size_t length) {
  return starts_with(bytes, length, kPngSignature, sizeof kPngSignature) ||
         starts_with(bytes, length, kJpegSignature, sizeof kJpegSignature);
}

bool decode_bgra(const unsigned char* bytes, size_t length, const PictureLimits& limits, Bgra* bgra,
                 std::string* error) {
  if (starts_with(bytes, length, kPngSignature, sizeof kPngSignature))
    return decode_png(bytes, length, limits, bgra, error);
  if (starts_with(bytes, length, kJpegSignature, sizeof kJpegSignature))
    return decode_jpeg(bytes, length, limits, bgra, error);
  *error = "neither PNG nor JPEG";
  return false;
}

bool read_file(const char* path, const PictureLimits& limits, std::vector<unsigned char>* bytes,
               std::string* error) {
  bool unknown = false;
  auto known = [&unknown](const unsigned char* head, size_t length) {
    unknown = !has_signature(head, length);
    return !unknown;
  };
  plat::Error failure;
  if (!plat::read_regular_file(path, limits.max_file_bytes, *bytes, failure, sizeof kPngSignature, known)) {
    *error = unknown ? "neither PNG nor JPEG" : failure.message;
    return false;
  }
  return true;
}

}  // namespace

bool decode_picture(const unsigned char* bytes, size_t length, I420Picture* picture,
                    std::string* error, const PictureLimits& limits) {
  Bgra bgra;
  if (!decode_bgra(bytes, length, limits, &bgra, error)) return false;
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

bool decode_picture_argb(const unsigned char* bytes, size_t length, ArgbPicture* picture,
                         std::string* error, const PictureLimits& limits) {
  Bgra bgra;
  if (!decode_bgra(bytes, length, limits, &bgra, error)) return false;
  picture->width = bgra.width;
  picture->height = bgra.height;
  picture->pixels = std::move(bgra.pixels);
  return true;
}

bool load_picture_file(const char* path, I420Picture* picture, std::string* error,
                       const PictureLimits& limits) {
  std::vector<unsigned char> bytes;
  return read_file(path, limits, &bytes, error) &&
         decode_picture(bytes.data(), bytes.size(), picture, error, limits);
}

bool load_picture_argb(const char* path, ArgbPicture* picture, std::string* error,
                       const PictureLimits& limits) {
  std::vector<unsigned char> bytes;
  return read_file(path, limits, &bytes, error) &&
         decode_picture_argb(bytes.data(), bytes.size(), picture, error, limits);
}

}  // namespace winrender
