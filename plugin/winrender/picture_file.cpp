#include "plugin/winrender/picture_file.h"

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include <jpeglib.h>
#include <jerror.h>
#include <libyuv/convert.h>
#include <png.h>
#include <zlib.h>

#include "platform/large_pages.h"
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

// Rows a picture is decoded in before they are handed over: a picture for
// an I420 target never exists whole in 32-bit pixels.
constexpr int kBandRows = 16;
// What is read of a file before the rest, and the pieces the rest is read
// in: enough for the header of a picture without large metadata.
constexpr size_t kHeadBytes = 64 << 10;

// Where a decoder's compressed bytes come from: bytes in memory, or a file
// read in pieces through one buffer (which holds its first bytes, already
// read, at the start), so that a file's bytes need no store of their size.
class ByteInput {
 public:
  ByteInput(const unsigned char* bytes, size_t length) : first_(bytes), first_length_(length), length_(length) {}
  ByteInput(plat::RegularFile* file, std::vector<unsigned char>* buffer, size_t head_length)
      : first_(buffer->data()), first_length_(head_length), length_(file->size()), file_(file), buffer_(buffer) {}
  ByteInput(const ByteInput&) = delete;
  ByteInput& operator=(const ByteInput&) = delete;

  // The bytes in all (a file's size when opened) and the first of them.
  size_t length() const { return length_; }
  const unsigned char* first() const { return first_; }
  size_t first_length() const { return first_length_; }

  // The next piece, valid until the next call; false when nothing is left
  // or reading failed (failure() then says why).
  bool next(const unsigned char** piece, size_t* count) {
    if (!first_given_) {
      first_given_ = true;
      *piece = first_;
      *count = first_length_;
      return first_length_ > 0;
    }
    if (file_ == nullptr) return false;
    plat::Error error;
    const ssize_t got = file_->read(buffer_->data(), buffer_->size(), error);
    if (got < 0 && failure_.empty()) failure_ = error.message;
    if (got <= 0) return false;
    *piece = buffer_->data();
    *count = size_t(got);
    return true;
  }
  const std::string& failure() const { return failure_; }

 private:
  const unsigned char* first_;
  size_t first_length_;
  size_t length_;
  plat::RegularFile* file_ = nullptr;
  std::vector<unsigned char>* buffer_ = nullptr;
  bool first_given_ = false;
  std::string failure_;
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

// The limits a load works with: a picture without a target is bounded as
// one for the largest window.
PictureLimits with_target(const PictureLimits& given) {
  PictureLimits limits = given;
  if (limits.target_width <= 0 || limits.target_height <= 0) {
    limits.target_width = PictureLimits::kLargestWindowWidth;
    limits.target_height = PictureLimits::kLargestWindowHeight;
  }
  return limits;
}

// The target's pixels the work bounds are counted in; 0 without a target.
long long target_pixels(const PictureLimits& limits) {
  if (limits.target_width <= 0 || limits.target_height <= 0) return 0;
  return std::max((long long)limits.target_width * limits.target_height, PictureLimits::kLeastTargetPixels);
}

std::string megabytes(long long bytes) {
  char text[32];
  std::snprintf(text, sizeof text, bytes < (10 << 20) ? "%.1f MB" : "%.0f MB", double(bytes) / (1 << 20));
  return text;
}
std::string target_text(const PictureLimits& limits) {
  return std::to_string(limits.target_width) + " x " + std::to_string(limits.target_height) + " target";
}

// The most bytes of file a picture may have; the limits' own cap without a
// target.
size_t file_bytes_allowed(const PictureLimits& limits) {
  const long long pixels = target_pixels(limits);
  if (pixels == 0) return limits.max_file_bytes;
  return std::min(limits.max_file_bytes, size_t(PictureLimits::kFileBytesPerTargetPixel * pixels));
}
std::string file_refusal(const PictureLimits& limits) {
  return "picture file larger than the " + megabytes((long long)file_bytes_allowed(limits)) + " allowed for a " +
         target_text(limits) + "; save it at a smaller size or a lower quality";
}

// --- PNG ---

thread_local long long g_png_bytes_read = 0;

struct PngSource {
  ByteInput* input;
  const unsigned char* piece;
  size_t left;  // bytes of `piece` not taken yet
  png_uint_32 height;  // once the header is read
  size_t tail;  // bytes read after the last row was made
  // Set when the pixel stream runs on past kPngTailBytes after the last row:
  // what follows is not read (below).
  volatile bool rows_done;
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

// Once the last row is made libpng inflates whatever the pixel stream still
// holds, looking for its end: a small file can carry gigabytes of it. After
// the last row it may read kPngTailBytes more, enough for a whole stream's
// end, its check value and the last IDAT's CRC, so that a stream cut short
// or damaged there is refused; a stream that runs on further is read no
// more, and the picture its rows made is kept. What libpng already holds (a
// read of at most PNG_IDAT_READ_SIZE) and that tail bound what is inflated
// past the last row.
bool png_rows_done(png_structp png, const PngSource& source) {
  // The row number passes the height only after the last row of a plain
  // picture; an interlaced one's passes end at 7.
  return source.height > 0 &&
         (png_get_current_pass_number(png) >= 7 || png_get_current_row_number(png) >= source.height);
}

void read_png_bytes(png_structp png, png_bytep to, png_size_t length) {
  auto* source = static_cast<PngSource*>(png_get_io_ptr(png));
  if (png_rows_done(png, *source)) {
    source->tail += length;
    if (source->tail > kPngTailBytes) {
      source->rows_done = true;
      png_error(png, "rows done");
    }
  }
  g_png_bytes_read += length;
  while (length > 0) {
    if (source->left == 0 && !source->input->next(&source->piece, &source->left)) png_error(png, "truncated data");
    const size_t n = std::min(length, source->left);
    std::memcpy(to, source->piece, n);
    source->piece += n;
    source->left -= n;
    to += n;
    length -= n;
  }
}

// Whether a PNG's declared size is refused by the limits, with `error`
// saying why. A PNG is decoded whole at its own size: with a target, its
// pixels are bounded by the target's.
bool png_size_refused(png_uint_32 width, png_uint_32 height, int bit_depth, int color_type, int interlace,
                      const PictureLimits& limits, std::string* error) {
  if (!size_allowed(long(width), long(height), limits)) {
    *error = size_refusal("PNG", long(width), long(height), 0, limits);
    return true;
  }
  const long long allowed_pixels = PictureLimits::kPngPixelsPerTargetPixel * target_pixels(limits);
  if (allowed_pixels > 0 && (long long)width * height > allowed_pixels) {
    *error = "PNG of " + std::to_string(width) + " x " + std::to_string(height) + " has more than " +
             std::to_string(PictureLimits::kPngPixelsPerTargetPixel) + " times the pixels allowed for a " +
             target_text(limits) + "; save it at a smaller size or as a JPEG";
    return true;
  }
  // Inflating and unfiltering cost what the rows hold before they are made
  // 8-bit (16-bit samples, alpha), and an interlaced picture is unfiltered
  // in seven passes and put together from them.
  const int channels = color_type == PNG_COLOR_TYPE_GRAY_ALPHA ? 2
                       : color_type == PNG_COLOR_TYPE_RGB      ? 3
                       : color_type == PNG_COLOR_TYPE_RGB_ALPHA ? 4
                                                                : 1;
  long long work = ((long long)width * channels * bit_depth + 7) / 8 * height;
  if (interlace != PNG_INTERLACE_NONE) work = work * PictureLimits::kPngInterlacedWorkPercent / 100;
  const long long allowed_work = PictureLimits::kPngRowBytesPerTargetPixel * target_pixels(limits);
  if (allowed_work > 0 && work > allowed_work) {
    *error = "PNG of " + std::to_string(width) + " x " + std::to_string(height) + " at " +
             std::to_string(bit_depth) + " bits a sample" + (interlace != PNG_INTERLACE_NONE ? ", interlaced," : "") +
             " takes more decoding than allowed for a " + target_text(limits) +
             "; save it at 8 bits, not interlaced or at a smaller size";
    return true;
  }
  return false;
}

// The same from the first bytes of a file: its header chunk comes first.
bool png_head_refused(const unsigned char* head, size_t length, const PictureLimits& limits,
                      std::string* error) {
  // Signature (8), chunk length (4), "IHDR", width, height (4 each).
  if (length < 24 || std::memcmp(head + 12, "IHDR", 4) != 0) return false;
  const auto be32 = [head](size_t at) {
    return png_uint_32(head[at]) << 24 | png_uint_32(head[at + 1]) << 16 | png_uint_32(head[at + 2]) << 8 |
           png_uint_32(head[at + 3]);
  };
  // Then bit depth, colour type, compression, filter, interlace (a byte each).
  if (length < 29) return false;
  return png_size_refused(be32(16), be32(20), head[24], head[25], head[28], limits, error);
}

// Plain C state only between setjmp and longjmp; the pixels go into the
// sink's bands (one of all rows for an interlaced picture, whose rows come
// back in passes), asked for after the header was checked.
bool decode_png(ByteInput& input, const PictureLimits& limits, RowSink* out, std::string* error) {
  const size_t length = input.length();
  PngFailure failure{};
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &failure, on_png_error, on_png_warning);
  if (png == nullptr) {
    *error = "no memory for the PNG reader";
    return false;
  }
  png_infop info = png_create_info_struct(png);
  png_bytep* volatile rows = nullptr;
  volatile bool refused = false;  // by the sink, which said why
  volatile int band_y = 0, band_count = 0;  // the band being read
  PngSource source{&input, nullptr, 0, 0, 0, false};
  if (info == nullptr || setjmp(png_jmpbuf(png))) {
    if (source.rows_done) {
      // Left from a stream that runs on past the last row: the picture is
      // whole.
      out->written(band_y, band_count);
      png_destroy_read_struct(&png, &info, nullptr);
      std::free(rows);
      return true;
    }
    if (!refused)
      *error = info == nullptr ? std::string("no memory for the PNG reader")
                               : std::string("damaged PNG: ") + failure.message;
    png_destroy_read_struct(&png, info != nullptr ? &info : nullptr, nullptr);
    std::free(rows);
    return false;
  }
  png_set_read_fn(png, &source, read_png_bytes);
  png_set_user_limits(png, png_uint_32(PictureLimits::kMaxPictureSide),
                      png_uint_32(PictureLimits::kMaxPictureSide));
  png_set_chunk_malloc_max(png, kMaxPngChunkBytes);
  png_set_chunk_cache_max(png, kMaxPngChunks);
  png_read_info(png, info);
  const png_uint_32 width = png_get_image_width(png, info);
  const png_uint_32 height = png_get_image_height(png, info);
  source.height = height;
  const double bits = double(png_get_bit_depth(png, info)) * png_get_channels(png, info);
  if (png_size_refused(width, height, png_get_bit_depth(png, info), png_get_color_type(png, info),
                       png_get_interlace_type(png, info), limits, error)) {
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  if (double(width) * height * bits / 8 > double(length) * kDeflateMaxRatio) {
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
  const bool interlaced = png_set_interlace_handling(png) > 1;
  png_read_update_info(png, info);
  if (png_get_rowbytes(png, info) != size_t(width) * 4) png_error(png, "unexpected row size");
  if (!out->start(int(width), int(height), error)) {
    refused = true;
    png_error(png, "refused");
  }
  const int band_rows = interlaced ? int(height) : kBandRows;
  for (int y = 0; y < int(height); y += band_rows) {
    const int count = std::min(band_rows, int(height) - y);
    size_t stride = 0;
    uint8_t* pixels = out->band(y, count, &stride);
    if (pixels == nullptr) png_error(png, "no memory for the picture");
    band_y = y;
    band_count = count;
    if (interlaced) {
      rows = static_cast<png_bytep*>(std::malloc(sizeof(png_bytep) * height));
      if (rows == nullptr) png_error(png, "no memory for the picture");
      for (png_uint_32 r = 0; r < height; ++r) rows[r] = pixels + stride * r;
      png_read_image(png, rows);
    } else {
      for (int r = 0; r < count; ++r) png_read_row(png, pixels + stride * r, nullptr);
    }
    out->written(y, count);
  }
  png_destroy_read_struct(&png, &info, nullptr);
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
  // The memory manager's own methods, wrapped (see keep_coefficients_in_large_pages).
  jvirt_barray_ptr (*request_blocks)(j_common_ptr, int, boolean, JDIMENSION, JDIMENSION, JDIMENSION) = nullptr;
  void (*realize_arrays)(j_common_ptr) = nullptr;
  jvirt_barray_ptr block_arrays[MAX_COMPONENTS] = {};
  size_t block_array_bytes[MAX_COMPONENTS] = {};
  int block_array_count = 0;
};

// A side decoded at `eighths` / 8 of its size, as libjpeg rounds it.
long scaled_side(long side, long eighths) { return (side * eighths + 7) / 8; }

// The fewest eighths (1 to 8) of a `width` x `height` picture that still
// cover the limits' target on both sides: a picture of at least twice the
// target is decoded at a half or less, one of eight times at an eighth.
// Fewer where that would decode more than the target's share of pixels
// (an eighth of the largest picture always fits).
long scale_eighths(long width, long height, const PictureLimits& limits) {
  if (limits.target_width <= 0 || limits.target_height <= 0) return 8;
  long eighths = 1;
  while (eighths < 8 && (scaled_side(width, eighths) < limits.target_width ||
                         scaled_side(height, eighths) < limits.target_height))
    ++eighths;
  const long long allowed = PictureLimits::kDecodedPixelsPerTargetPixel * target_pixels(limits);
  while (eighths > 1 && (long long)scaled_side(width, eighths) * scaled_side(height, eighths) > allowed) --eighths;
  return eighths;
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
  return PictureLimits::kProgressiveBytesPerTargetPixel * target_pixels(limits);
}

std::string jpeg_kind(const jpeg_decompress_struct& info) {
  std::string kind = info.progressive_mode ? "progressive JPEG" : "JPEG";
  if (info.arith_code) kind = "arithmetic-coded " + kind;
  return kind + " of " + std::to_string(info.image_width) + " x " + std::to_string(info.image_height);
}

std::string progressive_refusal(const jpeg_decompress_struct& info, long long bytes, const PictureLimits& limits) {
  return jpeg_kind(info) + (info.progressive_mode ? "" : " in separate scans") + " would keep " +
         megabytes(bytes) + " of coefficients while decoded, beyond the " + megabytes(progressive_bound(limits)) +
         " allowed for a " + target_text(limits) + "; save it as a baseline JPEG or at a smaller size";
}

// Whether the entropy decoding of a JPEG's `length` bytes (0: not known
// yet) costs more than its target allows, with `error` saying why: a
// progressive file's bytes are decoded scan by scan into the whole
// picture's coefficients, some four times the cost of a baseline byte; an
// arithmetic-coded byte costs some thirty times a Huffman-coded one, and
// each of its blocks costs decisions however few bytes it takes, so its
// pixels are bounded too (a declared size its bytes do not fill shows as
// flat blocks instead of failing).
bool jpeg_work_refused(const jpeg_decompress_struct& info, size_t length, const PictureLimits& limits,
                       std::string* error) {
  const long long pixels = target_pixels(limits);
  if (pixels == 0) return false;
  long long allowed_bytes = 0;
  if (info.arith_code) {
    const long long allowed_pixels = PictureLimits::kArithmeticPixelsPerTargetPixel * pixels;
    if ((long long)info.image_width * info.image_height > allowed_pixels) {
      *error = jpeg_kind(info) + " has more than " + std::to_string(PictureLimits::kArithmeticPixelsPerTargetPixel) +
               " times the pixels allowed for a " + target_text(limits) + "; save it Huffman-coded";
      return true;
    }
    allowed_bytes = pixels / PictureLimits::kTargetPixelsPerArithmeticByte;
  } else if (info.progressive_mode) {
    allowed_bytes = PictureLimits::kProgressiveFileBytesPerTargetPixel * pixels;
  } else {
    return false;  // the file's size bound holds
  }
  if (length > 0 && (long long)length > allowed_bytes) {
    *error = jpeg_kind(info) + " takes " + megabytes((long long)length) + ", beyond the " +
             megabytes(allowed_bytes) + " its decoding allows for a " + target_text(limits) +
             "; save it as a baseline Huffman-coded JPEG or at a lower quality";
    return true;
  }
  return false;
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

// A progressive picture's whole-picture coefficients (up to the bound its
// target allows) are libjpeg's largest store, and they are first touched
// while its scans are read: libjpeg's memory manager is public, so its
// requests for block arrays are noted and, once they are made, each array
// (one allocation of its rows) is advised large pages before the scans
// touch it.
jvirt_barray_ptr request_block_array(j_common_ptr info, int pool, boolean pre_zero, JDIMENSION blocks_per_row,
                                     JDIMENSION rows, JDIMENSION max_access) {
  auto* error = reinterpret_cast<JpegError*>(info->err);
  const jvirt_barray_ptr array = error->request_blocks(info, pool, pre_zero, blocks_per_row, rows, max_access);
  if (error->block_array_count < MAX_COMPONENTS) {
    error->block_arrays[error->block_array_count] = array;
    error->block_array_bytes[error->block_array_count++] = size_t(blocks_per_row) * rows * sizeof(JBLOCK);
  }
  return array;
}

void realize_in_large_pages(j_common_ptr info) {
  auto* error = reinterpret_cast<JpegError*>(info->err);
  error->realize_arrays(info);
  for (int i = 0; i < error->block_array_count; ++i) {
    // The first row's address is the allocation's start (this touches
    // that row only, zeroing it as libjpeg would).
    JBLOCKARRAY rows = (*info->mem->access_virt_barray)(info, error->block_arrays[i], 0, 1, FALSE);
    plat::advise_large_pages(rows[0], error->block_array_bytes[i]);
  }
}

void keep_coefficients_in_large_pages(jpeg_decompress_struct* info, JpegError* jerr) {
  jerr->request_blocks = info->mem->request_virt_barray;
  jerr->realize_arrays = info->mem->realize_virt_arrays;
  info->mem->request_virt_barray = request_block_array;
  info->mem->realize_virt_arrays = realize_in_large_pages;
}

// A decoder's errors and warnings go to `jerr` (set before its setjmp).
void set_jpeg_errors(jpeg_decompress_struct* info, JpegError* jerr) {
  info->err = jpeg_std_error(&jerr->manager);
  jerr->manager.error_exit = on_jpeg_error;
  jerr->manager.emit_message = on_jpeg_message;
}

// libjpeg's source over a ByteInput; first, so that libjpeg's pointer to
// it is ours.
struct JpegSource {
  jpeg_source_mgr manager;
  ByteInput* input;
};

void init_jpeg_source(j_decompress_ptr) {}
void term_jpeg_source(j_decompress_ptr) {}

boolean fill_jpeg_input(j_decompress_ptr info) {
  auto* source = reinterpret_cast<JpegSource*>(info->src);
  const unsigned char* piece = nullptr;
  size_t count = 0;
  if (!source->input->next(&piece, &count)) {
    // Truncated: a warning (which refuses the picture) and an end marker,
    // as libjpeg's own sources do.
    static const JOCTET kEnd[] = {0xFF, JPEG_EOI};
    WARNMS(info, JWRN_JPEG_EOF);
    piece = kEnd;
    count = sizeof kEnd;
  }
  source->manager.next_input_byte = piece;
  source->manager.bytes_in_buffer = count;
  return TRUE;
}

void skip_jpeg_input(j_decompress_ptr info, long count) {
  jpeg_source_mgr* source = info->src;
  while (count > 0 && size_t(count) > source->bytes_in_buffer) {
    count -= long(source->bytes_in_buffer);
    fill_jpeg_input(info);
  }
  if (count <= 0) return;
  source->next_input_byte += count;
  source->bytes_in_buffer -= size_t(count);
}

// After its setjmp: the decoder made, its memory capped, reading `input`
// through `source` (both outlive the decoder).
void open_jpeg(jpeg_decompress_struct* info, JpegSource* source, ByteInput* input) {
  jpeg_create_decompress(info);
  info->mem->max_memory_to_use = kMaxJpegMemory;
  source->manager.init_source = init_jpeg_source;
  source->manager.fill_input_buffer = fill_jpeg_input;
  source->manager.skip_input_data = skip_jpeg_input;
  source->manager.resync_to_restart = jpeg_resync_to_restart;
  source->manager.term_source = term_jpeg_source;
  source->manager.next_input_byte = nullptr;
  source->manager.bytes_in_buffer = 0;
  source->input = input;
  info->src = &source->manager;
}

// Whether a JPEG's header (read, not yet started) asks for more than the
// limits allow, with `error` saying why: its size, its pixels against its
// `length` bytes (0: not known yet), its progressive coefficients against
// the target.
bool jpeg_header_refused(const jpeg_decompress_struct& info, size_t length, const PictureLimits& limits,
                         std::string* error) {
  const long width = long(info.image_width);
  const long height = long(info.image_height);
  if (!size_allowed(width, height, limits) ||
      (length > 0 && double(width) * height > double(length) * kJpegPixelsPerByte)) {
    *error = size_refusal("JPEG", width, height, length, limits);
    return true;
  }
  // Every file of several scans (progressive, or its components in scans
  // of their own) is kept whole in coefficients until its last scan.
  if (jpeg_has_multiple_scans(const_cast<jpeg_decompress_struct*>(&info))) {
    const long long coefficients = progressive_coefficient_bytes(info);
    const long long bound = progressive_bound(limits);
    if (bound > 0 && coefficients > bound) {
      *error = progressive_refusal(info, coefficients, limits);
      return true;
    }
  }
  return jpeg_work_refused(info, length, limits, error);
}

// Whether the first bytes of a JPEG file of `file_length` bytes hold a
// header the limits refuse, so that a file its bytes' work refuses is not
// read on. A header that goes on beyond them (large metadata) refuses
// nothing here: the whole file is read and checked again.
bool jpeg_head_refused(const unsigned char* head, size_t length, size_t file_length, const PictureLimits& limits,
                       std::string* error) {
  jpeg_decompress_struct info{};
  JpegError jerr{};
  JpegSource source{};
  ByteInput input(head, length);
  set_jpeg_errors(&info, &jerr);
  if (setjmp(jerr.jump)) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  open_jpeg(&info, &source, &input);
  jpeg_read_header(&info, TRUE);
  const bool refused = jpeg_header_refused(info, file_length, limits, error);
  jpeg_destroy_decompress(&info);
  return refused;
}

// Plain C state only between setjmp and longjmp; the pixels go into the
// sink's bands, the first asked for once the output size is known.
bool decode_jpeg(ByteInput& input, const PictureLimits& limits, RowSink* out, std::string* error) {
  const size_t length = input.length();
  jpeg_decompress_struct info{};
  JpegError jerr{};
  JpegSource source{};
  set_jpeg_errors(&info, &jerr);
  jerr.progress.progress_monitor = on_jpeg_progress;
  if (setjmp(jerr.jump)) {
    jpeg_destroy_decompress(&info);
    *error = std::string("damaged JPEG: ") + jerr.message;
    return false;
  }
  open_jpeg(&info, &source, &input);
  keep_coefficients_in_large_pages(&info, &jerr);
  info.progress = &jerr.progress;
  jpeg_read_header(&info, TRUE);
  // Checked before jpeg_start_decompress, which allocates (and for a
  // progressive picture clears and fills) the whole image.
  if (jpeg_header_refused(info, length, limits, error)) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  const long width = long(info.image_width);
  const long height = long(info.image_height);
  info.out_color_space = JCS_EXT_BGRA;
  // A picture larger than where it is shown is decoded at the reduced
  // scale that still covers the target: the inverse transform makes the
  // smaller blocks itself, and fewer pixels are converted and kept.
  const long eighths = scale_eighths(width, height, limits);
  info.scale_num = unsigned(eighths);
  info.scale_denom = 8;
  const long out_width = scaled_side(width, eighths);
  const long out_height = scaled_side(height, eighths);
  // A progressive picture's scans are all read here, so that one refused
  // for them has not made its output yet.
  jpeg_start_decompress(&info);
  if (long(info.output_width) != out_width || long(info.output_height) != out_height) {
    jpeg_destroy_decompress(&info);
    *error = "JPEG output size differs from its header";
    return false;
  }
  if (!out->start(int(out_width), int(out_height), error)) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  while (info.output_scanline < info.output_height) {
    const int y = int(info.output_scanline);
    const int count = std::min(kBandRows, int(info.output_height) - y);
    size_t stride = 0;
    uint8_t* band = out->band(y, count, &stride);
    if (band == nullptr) {
      jpeg_destroy_decompress(&info);
      *error = "no memory for the JPEG picture";
      return false;
    }
    JSAMPROW rows[kBandRows];
    for (int r = 0; r < count; ++r) rows[r] = band + stride * r;
    while (int(info.output_scanline) < y + count)
      jpeg_read_scanlines(&info, rows + (int(info.output_scanline) - y), JDIMENSION(y + count) - info.output_scanline);
    out->written(y, count);
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  return true;
}

// --- Both ---

constexpr unsigned char kPngSignature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
constexpr unsigned char kJpegSignature[] = {0xFF, 0xD8, 0xFF};

bool starts_with(const unsigned char* bytes, size_t length, const unsigned char* signature, size_t n) {
  return length >= n && std::memcmp(bytes, signature, n) == 0;
}

bool decode_input(ByteInput& input, RowSink* out, std::string* error, const PictureLimits& limits) {
  if (input.length() > file_bytes_allowed(limits)) {
    *error = file_refusal(limits);
    return false;
  }
  if (starts_with(input.first(), input.first_length(), kPngSignature, sizeof kPngSignature))
    return decode_png(input, limits, out, error);
  if (starts_with(input.first(), input.first_length(), kJpegSignature, sizeof kJpegSignature))
    return decode_jpeg(input, limits, out, error);
  *error = "neither PNG nor JPEG";
  return false;
}

// --- Whole files ---

// The bytes of a ByteInput one at a time or skipped over, for a walk over a
// file's structure.
class ByteWalk {
 public:
  explicit ByteWalk(ByteInput& input) : input_(input) {}
  bool get(unsigned char* byte) {
    if (!fill()) return false;
    *byte = *piece_++;
    --left_;
    return true;
  }
  // Skips `count` bytes; with `crc`, runs it over them.
  bool skip(size_t count, uLong* crc = nullptr) {
    while (count > 0) {
      if (!fill()) return false;
      const size_t n = std::min(count, left_);
      if (crc != nullptr) *crc = crc32_z(*crc, piece_, n);
      piece_ += n;
      left_ -= n;
      count -= n;
    }
    return true;
  }
  // Up to the next 0xFF byte, which is taken.
  bool past_next_ff() {
    for (;;) {
      if (!fill()) return false;
      const void* found = std::memchr(piece_, 0xFF, left_);
      if (found != nullptr) {
        const size_t n = size_t(static_cast<const unsigned char*>(found) - piece_) + 1;
        piece_ += n;
        left_ -= n;
        return true;
      }
      piece_ += left_;
      left_ = 0;
    }
  }

 private:
  bool fill() { return left_ > 0 || input_.next(&piece_, &left_); }
  ByteInput& input_;
  const unsigned char* piece_ = nullptr;
  size_t left_ = 0;
};

// Whether a JPEG's segments and scans run to its end marker: a file cut
// short is refused before its picture is made, at the cost of one pass over
// its bytes (a search for 0xFF through the entropy-coded data).
bool jpeg_whole(ByteInput& input, std::string* error) {
  ByteWalk walk(input);
  unsigned char byte = 0;
  bool scanned = false;  // a scan's data went by
  if (!walk.skip(2)) return false;  // SOI, checked by the signature
  unsigned char marker = 0;
  for (;;) {
    if (marker == 0) {
      // Fill bytes and stray bytes between segments (which the decoder
      // warns of) up to the next marker.
      if (!walk.past_next_ff()) break;
      do {
        if (!walk.get(&byte)) break;
      } while (byte == 0xFF);
      if (byte == 0xFF) break;
      marker = byte;
    }
    const unsigned char m = marker;
    marker = 0;
    if (m == JPEG_EOI) {
      if (scanned) return true;
      *error = "damaged JPEG: it ends before its first scan";
      return false;
    }
    if (m == 0x00 || m == 0x01 || (m >= JPEG_RST0 && m <= JPEG_RST0 + 7)) continue;  // no length
    unsigned char high = 0, low = 0;
    if (!walk.get(&high) || !walk.get(&low)) break;
    const size_t length = size_t(high) << 8 | low;
    if (length < 2 || !walk.skip(length - 2)) break;
    if (m != 0xDA) continue;  // not SOS
    scanned = true;
    // The scan's data: 0xFF 0x00 is a data byte, 0xFF 0xD0-0xD7 a restart;
    // any other marker ends it.
    for (;;) {
      if (!walk.past_next_ff()) break;
      do {
        if (!walk.get(&byte)) break;
      } while (byte == 0xFF);
      if (byte == 0xFF) break;
      if (byte == 0x00 || (byte >= JPEG_RST0 && byte <= JPEG_RST0 + 7)) continue;
      marker = byte;
      break;
    }
    if (marker == 0) break;
  }
  *error = input.failure().empty() ? "damaged JPEG: the file ends before its end marker (cut short)"
                                   : input.failure();
  return false;
}

// Whether a PNG's chunks run to its end chunk, with the same purpose, and
// whether each IDAT's data is the one its CRC was made over: the decoder
// stops reading near the last row, so damage to the pixel stream is found
// here, in one pass over the file, without inflating it.
bool png_whole(ByteInput& input, std::string* error) {
  ByteWalk walk(input);
  if (walk.skip(sizeof kPngSignature)) {
    for (;;) {
      unsigned char head[8];
      bool got = true;
      for (unsigned char& b : head) got = got && walk.get(&b);
      if (!got) break;
      const png_uint_32 length =
          png_uint_32(head[0]) << 24 | png_uint_32(head[1]) << 16 | png_uint_32(head[2]) << 8 | head[3];
      if (length > PNG_UINT_31_MAX) {
        *error = "damaged PNG: a chunk of impossible length";
        return false;
      }
      if (std::memcmp(head + 4, "IEND", 4) == 0) return true;
      if (std::memcmp(head + 4, "IDAT", 4) != 0) {
        if (!walk.skip(size_t(length) + 4)) break;  // data and CRC
        continue;
      }
      uLong crc = crc32_z(crc32_z(0, nullptr, 0), head + 4, 4);
      unsigned char stored[4];
      bool got_crc = walk.skip(length, &crc);
      for (unsigned char& b : stored) got_crc = got_crc && walk.get(&b);
      if (!got_crc) break;
      if ((uLong(stored[0]) << 24 | uLong(stored[1]) << 16 | uLong(stored[2]) << 8 | stored[3]) != crc) {
        *error = "damaged PNG: IDAT: CRC error";
        return false;
      }
    }
  }
  *error = input.failure().empty() ? "damaged PNG: the file ends before its end chunk (cut short)"
                                   : input.failure();
  return false;
}

// Whether the picture in `input` (its signature already known) is whole.
bool picture_whole(ByteInput& input, std::string* error) {
  if (starts_with(input.first(), input.first_length(), kPngSignature, sizeof kPngSignature))
    return png_whole(input, error);
  if (starts_with(input.first(), input.first_length(), kJpegSignature, sizeof kJpegSignature))
    return jpeg_whole(input, error);
  *error = "neither PNG nor JPEG";
  return false;
}

}  // namespace

long long png_bytes_decoded() { return g_png_bytes_read; }

bool decode_picture_rows(const unsigned char* bytes, size_t length, RowSink* out, std::string* error,
                         const PictureLimits& given) {
  const PictureLimits limits = with_target(given);
  if (length > file_bytes_allowed(limits)) {
    *error = file_refusal(limits);
    return false;
  }
  ByteInput walk(bytes, length);
  if (!picture_whole(walk, error)) return false;
  ByteInput input(bytes, length);
  return decode_input(input, out, error, limits);
}

namespace {

// Sizes a decoder's output store; false with `error` set when there is no
// memory for it (the decoder then stops cleanly, no exception crosses it).
bool make_room(std::vector<uint8_t>* store, size_t bytes, std::string* error) {
  try {
    plat::resize_in_large_pages(*store, bytes);
  } catch (const std::bad_alloc&) {
    *error = "no memory for the picture";
    return false;
  }
  return true;
}

// The picture as it is, decoded straight into its own pixels.
class ArgbSink final : public RowSink {
 public:
  explicit ArgbSink(ArgbPicture* picture) : picture_(picture) {}
  bool start(int width, int height, std::string* error) override {
    picture_->width = width;
    picture_->height = height;
    return make_room(&picture_->pixels, size_t(width) * height * 4, error);
  }
  uint8_t* band(int y, int, size_t* stride) override {
    *stride = size_t(picture_->width) * 4;
    return picture_->pixels.data() + *stride * y;
  }
  void written(int, int) override {}

 private:
  ArgbPicture* picture_;
};

// Each band converted to I420 as it comes, so that only a band of 32-bit
// pixels exists at a time. Odd sides lose their last column or row: the
// chroma planes stay exact (bands start on even rows, so each band's
// chroma rows are its own).
class I420Sink final : public RowSink {
 public:
  explicit I420Sink(I420Picture* picture) : picture_(picture) {}
  bool start(int width, int height, std::string* error) override {
    if (width < 2 || height < 2) {
      *error = "picture too small";
      return false;
    }
    source_width_ = width;
    picture_->width = width & ~1;
    picture_->height = height & ~1;
    picture_->timestamp = 0;
    return make_room(&picture_->data, i420_size(picture_->width, picture_->height), error);
  }
  uint8_t* band(int, int count, size_t* stride) override {
    *stride = size_t(source_width_) * 4;
    std::string ignored;
    if (band_.size() < *stride * count && !make_room(&band_, *stride * count, &ignored)) return nullptr;
    return band_.data();
  }
  void written(int y, int count) override {
    const int w = picture_->width;
    const int rows = std::min(count, picture_->height - y) & ~1;
    if (rows <= 0) return;
    const size_t luma = size_t(w) * picture_->height;
    uint8_t* plane_y = picture_->data.data() + size_t(w) * y;
    uint8_t* plane_u = picture_->data.data() + luma + size_t(w / 2) * (y / 2);
    uint8_t* plane_v = plane_u + luma / 4;
    libyuv::ARGBToI420(band_.data(), source_width_ * 4, plane_y, w, plane_u, w / 2, plane_v, w / 2, w, rows);
  }

 private:
  I420Picture* picture_;
  int source_width_ = 0;
  std::vector<uint8_t> band_;
};

// A file decoded as it is read, in pieces: the first bytes tell the kind
// and, for all but pictures with large metadata, hold the header, so that a
// file its header refuses is not read on.
bool load_rows(const char* path, RowSink* out, std::string* error, const PictureLimits& given) {
  const PictureLimits limits = with_target(given);
  plat::RegularFile file;
  plat::Error failure;
  const size_t allowed = file_bytes_allowed(limits);
  if (!file.open(path, allowed, failure)) {
    if (failure.code == EFBIG && allowed < limits.max_file_bytes)
      *error = std::string(path) + ": " + file_refusal(limits);
    else
      *error = failure.message;
    return false;
  }
  std::vector<unsigned char> buffer(std::min(kHeadBytes, file.size()));
  const ssize_t got = file.read(buffer.data(), buffer.size(), failure);
  if (got < 0) {
    *error = failure.message;
    return false;
  }
  const unsigned char* head = buffer.data();
  const size_t length = size_t(got);
  if (starts_with(head, length, kPngSignature, sizeof kPngSignature)) {
    if (png_head_refused(head, length, limits, error)) return false;
  } else if (starts_with(head, length, kJpegSignature, sizeof kJpegSignature)) {
    if (jpeg_head_refused(head, length, file.size(), limits, error)) return false;
  } else {
    *error = "neither PNG nor JPEG";
    return false;
  }
  {
    // The whole file is walked first, then read again from its start.
    ByteInput walk(&file, &buffer, length);
    if (!picture_whole(walk, error)) return false;
    if (!file.rewind(failure) || file.read(buffer.data(), length, failure) != ssize_t(length)) {
      *error = failure.message.empty() ? std::string(path) + ": changed while read" : failure.message;
      return false;
    }
  }
  ByteInput input(&file, &buffer, length);
  if (decode_input(input, out, error, limits)) return true;
  // What reading said is more use than the decoder's "truncated".
  if (!input.failure().empty()) *error = input.failure();
  return false;
}

}  // namespace

bool decode_picture(const unsigned char* bytes, size_t length, I420Picture* picture,
                    std::string* error, const PictureLimits& limits) {
  I420Picture decoded;
  I420Sink sink(&decoded);
  if (!decode_picture_rows(bytes, length, &sink, error, limits)) return false;
  *picture = std::move(decoded);
  return true;
}

bool decode_picture_argb(const unsigned char* bytes, size_t length, ArgbPicture* picture,
                         std::string* error, const PictureLimits& limits) {
  ArgbPicture decoded;
  ArgbSink sink(&decoded);
  if (!decode_picture_rows(bytes, length, &sink, error, limits)) return false;
  *picture = std::move(decoded);
  return true;
}

bool load_picture_file(const char* path, I420Picture* picture, std::string* error,
                       const PictureLimits& limits) {
  I420Picture decoded;
  I420Sink sink(&decoded);
  if (!load_rows(path, &sink, error, limits)) return false;
  *picture = std::move(decoded);
  return true;
}

bool load_picture_rows(const char* path, RowSink* rows, std::string* error, const PictureLimits& limits) {
  return load_rows(path, rows, error, limits);
}

bool load_picture_argb(const char* path, ArgbPicture* picture, std::string* error,
                       const PictureLimits& limits) {
  ArgbPicture decoded;
  ArgbSink sink(&decoded);
  if (!load_rows(path, &sink, error, limits)) return false;
  *picture = std::move(decoded);
  return true;
}

}  // namespace winrender
