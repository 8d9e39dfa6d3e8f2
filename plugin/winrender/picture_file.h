// Reading a picture file (PNG or JPEG, told apart by their signatures) into
// an I420 picture, for the default picture shown while no video arrives.
// A picture of odd width or height loses its last column or row, so that
// its chroma planes are exact; one of a single pixel in either direction is
// refused. Thread-safe (no shared state).
//
// Picture files come from users and recordings, so a file pays for itself:
// the file size is capped before it is read and only a PNG or JPEG
// signature, and a header the limits allow where the first 64 kB hold it,
// let the rest be read; the declared size is checked right after the
// header, before any decompression, against the limits and against
// what the compressed bytes can hold; the decoders' own memory is capped
// (libjpeg's memory limit and scan count, libpng's user and chunk limits),
// and with a target the file's bytes, a progressive JPEG's whole-picture
// coefficients and a PNG's pixels by the target's size; data that makes a
// decoder warn (truncated or damaged) is refused instead of shown half
// grey, and a file is first walked through to its end marker (JPEG) or end
// chunk (PNG), so that one cut short is refused before its picture is made.
// A PNG's pixel stream is read only up to its last row and the few bytes
// that end it (checked, as every IDAT's CRC is in the walk): what follows in
// a stream that runs on (which could inflate to gigabytes) is ignored,
// never inflated.
// Each coding is bounded by its own work: several scans keep the whole
// picture's coefficients, arithmetic coding costs far more a byte and a
// block, 16-bit and interlaced PNG rows more a pixel (the figures below). A refusal costs time and memory in proportion to the bytes that
// arrived, never to the size a header claims. A file is decoded as it is
// read, in pieces, and never held whole. A picture is decoded in bands of
// rows (an interlaced PNG in one): an I420 picture is converted band by band
// and never exists whole in 32-bit pixels. Large stores (the decoded
// picture, a progressive JPEG's coefficients) are asked for in large pages,
// whose first touch costs far less on a virtual machine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "plugin/winrender/i420_picture.h"

namespace winrender {

// What a caller accepts. Sides beyond kMaxPictureSide are never accepted.
struct PictureLimits {
  static constexpr int kMaxPictureSide = 8192;
  static constexpr size_t kMaxFileBytes = size_t{64} << 20;
  int max_width = kMaxPictureSide;
  int max_height = kMaxPictureSide;
  size_t max_file_bytes = kMaxFileBytes;
  // Where the picture is shown; without one (0), the largest window's
  // (below), so that no picture is decoded beyond what a window shows. A JPEG
  // larger than that is decoded at the fewest eighths of its size (1/8 to
  // 8/8) that still cover the target on both sides, so one of at least twice
  // the target is decoded at a half or less; the picture then has that
  // reduced size. One of another shape than its target (a tall strip for a
  // wide canvas) would cover it with many times its pixels: it is decoded at
  // fewer eighths, one side then short of the target's, so that its pixels
  // stay within kDecodedPixelsPerTargetPixel times the target's (below).
  int target_width = 0;
  int target_height = 0;
  // With a target, a picture's work and memory are bounded by the target's
  // size, read from the file's size and header before anything is decoded:
  // decoding time grows with the compressed bytes (all of them are read and
  // entropy-decoded at any scale), with a progressive JPEG's whole-picture
  // coefficients (128 bytes an 8 x 8 block of each component, kept at full
  // size whatever the scale) and with a PNG's pixels (decoded at their own
  // size). The target counts as at least 1920 x 1080; per target pixel, at
  // most (with a 1920 x 1080 target):
  static constexpr long long kLeastTargetPixels = 1920LL * 1080;
  // The target of a picture loaded without one: the largest window the
  // player shows a picture in.
  static constexpr int kLargestWindowWidth = 1920;
  static constexpr int kLargestWindowHeight = 1080;
  // - bytes of file (6 MB; a 12-million-pixel photo at high quality): all
  //   of them are entropy-decoded, some 10 ms a MB of one core here;
  static constexpr long long kFileBytesPerTargetPixel = 3;
  // - bytes of progressive coefficients (12 MB: a 1080p picture of full
  //   colour resolution, a 4:2:0 one of some 4 million pixels);
  static constexpr long long kProgressiveBytesPerTargetPixel = 6;
  // - PNG pixels (2560 x 1600 fits, 3840 x 2160 does not);
  static constexpr long long kPngPixelsPerTargetPixel = 2;
  // - pixels of a JPEG as decoded (a 3000 x 4000 portrait photo for 1080p
  //   is decoded at 5/8, 1875 x 2500).
  static constexpr long long kDecodedPixelsPerTargetPixel = 3;
  // - bytes of a progressive file (4 MB): each is decoded into the whole
  //   picture's coefficients, some four times a baseline byte's work;
  static constexpr long long kProgressiveFileBytesPerTargetPixel = 2;
  // - pixels of an arithmetic-coded JPEG (3840 x 2160 fits): every block
  //   is decoded however few bytes it takes;
  static constexpr long long kArithmeticPixelsPerTargetPixel = 4;
  // - bytes of an arithmetic-coded file, a quarter of a byte (0.5 MB): each
  //   costs some thirty times a Huffman-coded byte (about 120 ms a MB);
  static constexpr long long kTargetPixelsPerArithmeticByte = 4;
  // - bytes of PNG rows as stored (8: 2880 x 1440 of 8-bit RGBA, 1920 x
  //   1080 of 16-bit RGBA), an interlaced picture's counted at 150 %.
  static constexpr long long kPngRowBytesPerTargetPixel = 8;
  static constexpr long long kPngInterlacedWorkPercent = 150;
  // With the decoded picture and a band of rows, the worst picture within
  // these takes less than four times the target's 32-bit pixels.
};

// true with `picture` filled; false with `error` describing why (missing
// file, not a regular file, too large a file, unknown format, damaged data,
// size out of range). Pictures above 8192 x 8192 pixels are refused.
bool load_picture_file(const char* path, I420Picture* picture, std::string* error,
                       const PictureLimits& limits = {});

// A picture file as it is: straight-alpha 32-bit ARGB words (bytes blue,
// green, red, alpha), any size from 1 x 1 to the limits.
struct ArgbPicture {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> pixels;  // width * height * 4
};
bool load_picture_argb(const char* path, ArgbPicture* picture, std::string* error,
                       const PictureLimits& limits = {});

// Where decoded rows of straight-alpha 32-bit ARGB words (bytes blue,
// green, red, alpha) go, for a caller that keeps the picture its own way
// (a premultiplied surface): a decoder asks for room for a band of rows,
// writes them, and hands the band over before it asks for the next; a
// picture comes in bands of a few rows, an interlaced PNG in one band of all
// its rows. Called
// on the loading thread only; the sink outlives the load. After a failed
// load, what it was given is incomplete and is dropped.
class RowSink {
 public:
  virtual ~RowSink() = default;
  // The decoded size (1 x 1 up to the limits), once, before any band;
  // false with `error` set when the sink cannot take it (the load then
  // fails with that error).
  virtual bool start(int width, int height, std::string* error) = 0;
  // Room for rows [y, y + count), `*stride` bytes apart; nullptr when out
  // of memory.
  virtual uint8_t* band(int y, int count, size_t* stride) = 0;
  // Rows [y, y + count) of the last band are written.
  virtual void written(int y, int count) = 0;
};
bool load_picture_rows(const char* path, RowSink* rows, std::string* error, const PictureLimits& limits = {});

// The same from PNG or JPEG bytes in memory.
bool decode_picture(const unsigned char* bytes, size_t length, I420Picture* picture,
                    std::string* error, const PictureLimits& limits = {});
bool decode_picture_argb(const unsigned char* bytes, size_t length, ArgbPicture* picture,
                         std::string* error, const PictureLimits& limits = {});
bool decode_picture_rows(const unsigned char* bytes, size_t length, RowSink* rows, std::string* error,
                         const PictureLimits& limits = {});

// What the PNG decoder may still read once the last row is made, to find
// the end of the pixel stream and check it (its check value, the last
// IDAT's CRC): a whole stream ends within a few bytes of its last row, even
// split into the smallest IDATs.
constexpr size_t kPngTailBytes = 1024;

// The bytes the PNG decoder has taken from files and memory on this thread
// so far. Inflating costs at most about a thousand bytes out for each byte
// in, so a load's work is bounded by the bytes it took: the pixel stream up
// to the last row, the read libpng holds and kPngTailBytes past it, never
// what follows.
long long png_bytes_decoded();

}  // namespace winrender
