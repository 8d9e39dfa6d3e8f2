// Every picture coding, made here by libjpeg's and libpng's own encoders,
// through the real loading entry: a picture the limits let through loads
// within a few passes of its target's pixels, one they do not is refused
// with a reason, cheaply, and a file that ends early or lies about its size
// is refused before its picture is made.
//
// Each row's CPU and peak resident growth are printed (the figures the
// issue of a coding is judged by) and asserted with a wide margin: the CPU
// of one load, not the wall time, so a loaded machine does not fail them;
// memory and time only in the normal build (a sanitizer's shadow memory and
// slowness say nothing about the decoder's own).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <jpeglib.h>
#include <png.h>
#include <zlib.h>

#include "base/testing/resident_size.h"
#include "plugin/winrender/picture_file.h"
#include "plugin/winrender/tests/test_files.h"

namespace winrender {
namespace {

// What a load may cost at most, with room for a loaded 2-core machine: the
// loads aim at 100 ms of one core and 4 x the target's 32-bit pixels, the
// refusals from a header at 2 ms.
constexpr long kTargetPixels = 1920L * 1080;
constexpr long kLoadPeakKb = 4 * 4 * kTargetPixels / 1024;
// A file refused for ending early or lying about its size is refused before
// its picture (8 MB of 32-bit pixels for 1080p) is made.
constexpr long kRefusalPeakKb = 6 * 1024;



// --- JPEG codings ---

using testing::encode_jpeg;
using testing::JpegCoding;
using Scans = testing::JpegScans;
using Sampling = testing::JpegSampling;


std::string coding_name(const JpegCoding& c) {
  static const char* const kScans[] = {"baseline", "progressive", "separate scans"};
  static const char* const kSampling[] = {"4:4:4", "4:2:2", "4:2:0", "grey"};
  return std::string(kScans[int(c.scans)]) + (c.arithmetic ? " arithmetic" : " Huffman") +
         (c.restarts ? " restarts" : "") + " " + kSampling[int(c.sampling)];
}


// The same JPEG with its frame header declaring another size.
std::string with_jpeg_size(std::string jpeg, int width, int height) {
  for (size_t i = 2; i + 9 < jpeg.size(); ++i) {
    const uint8_t marker = uint8_t(jpeg[i + 1]);
    if (uint8_t(jpeg[i]) == 0xFF && marker >= 0xC0 && marker <= 0xCB && marker != 0xC4 && marker != 0xC8) {
      jpeg[i + 5] = char(height >> 8), jpeg[i + 6] = char(height);
      jpeg[i + 7] = char(width >> 8), jpeg[i + 8] = char(width);
      return jpeg;
    }
  }
  ADD_FAILURE() << "no frame header";
  return jpeg;
}

// --- PNG codings ---

struct PngCoding {
  int color_type;  // PNG_COLOR_TYPE_*
  int bit_depth;
  bool interlaced;
};

std::string coding_name(const PngCoding& c) {
  const char* type = c.color_type == PNG_COLOR_TYPE_GRAY         ? "grey"
                     : c.color_type == PNG_COLOR_TYPE_GRAY_ALPHA ? "grey+alpha"
                     : c.color_type == PNG_COLOR_TYPE_RGB        ? "RGB"
                     : c.color_type == PNG_COLOR_TYPE_RGBA       ? "RGBA"
                                                                 : "palette";
  return std::string("PNG ") + std::to_string(c.bit_depth) + "-bit " + type + (c.interlaced ? " interlaced" : "");
}

void append_png(png_structp png, png_bytep data, png_size_t length) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), length);
}
void flush_png(png_structp) {}

std::string encode_png(int width, int height, const PngCoding& c, int noise) {
  std::string bytes;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    ADD_FAILURE() << "PNG encoder failed";
    return {};
  }
  png_set_write_fn(png, &bytes, append_png, flush_png);
  png_set_IHDR(png, info, png_uint_32(width), png_uint_32(height), c.bit_depth, c.color_type,
               c.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  std::vector<png_color> palette(256);
  if (c.color_type == PNG_COLOR_TYPE_PALETTE) {
    for (int i = 0; i < 256; ++i) palette[size_t(i)] = {uint8_t(i), uint8_t(255 - i), uint8_t(i * 3)};
    png_set_PLTE(png, info, palette.data(), 1 << c.bit_depth);
  }
  png_write_info(png, info);
  int channels = 1;
  if (c.color_type == PNG_COLOR_TYPE_GRAY_ALPHA) channels = 2;
  if (c.color_type == PNG_COLOR_TYPE_RGB) channels = 3;
  if (c.color_type == PNG_COLOR_TYPE_RGBA) channels = 4;
  const size_t row_bytes = (size_t(width) * channels * c.bit_depth + 7) / 8;
  // Interlaced rows are written by libpng in passes, from the whole image.
  std::vector<uint8_t> image(row_bytes * height);
  for (int y = 0; y < height; ++y) {
    uint8_t* row = image.data() + row_bytes * y;
    for (int x = 0; x < width; ++x) {
      for (int ch = 0; ch < channels; ++ch) {
        const uint8_t v = testing::noisy_sample(x, y, ch, noise);
        const size_t at = size_t(x) * channels + ch;
        if (c.bit_depth == 16) {
          row[at * 2] = v;
          row[at * 2 + 1] = uint8_t(v ^ 0x5A);
        } else if (c.bit_depth == 8) {
          row[at] = v;
        } else {  // 1, 2 or 4 bits of one channel
          const int per_byte = 8 / c.bit_depth;
          const int shift = 8 - c.bit_depth * (x % per_byte + 1);
          row[x / per_byte] = uint8_t(row[x / per_byte] | ((v >> (8 - c.bit_depth)) << shift));
        }
      }
    }
  }
  std::vector<png_bytep> rows(static_cast<size_t>(height), nullptr);
  for (int y = 0; y < height; ++y) rows[size_t(y)] = image.data() + row_bytes * y;
  png_write_image(png, rows.data());
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return bytes;
}

// A 1920 x 1080 8-bit RGB PNG whose pixel stream goes on after its last
// row, built by hand: `trailing` bytes more of the same stream (zeros, a
// thousand to a compressed byte, or noise, stored), then, when
// `extra_chunk` is not negative, an IDAT of that many bytes after the
// stream's end. `rows_end` is where the last row's compressed bytes end.
struct TrailingPng {
  std::string bytes;
  size_t rows_end = 0;
};

void append_be32(std::string* to, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) to->push_back(char(v >> shift));
}

void append_chunk(std::string* png, const char* type, const std::string& data) {
  append_be32(png, uint32_t(data.size()));
  const size_t start = png->size();
  png->append(type, 4);
  png->append(data);
  append_be32(png, uint32_t(crc32(0, reinterpret_cast<const Bytef*>(png->data() + start), uInt(png->size() - start))));
}

// Raw deflate of `data`, flushed so that the next piece starts afresh: the
// same piece always deflates to the same bytes.
std::string deflate_piece(z_stream* z, const std::string& data, int flush) {
  std::string out;
  z->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z->avail_in = uInt(data.size());
  do {
    char buffer[1 << 16];
    z->next_out = reinterpret_cast<Bytef*>(buffer);
    z->avail_out = sizeof buffer;
    deflate(z, flush);
    out.append(buffer, sizeof buffer - z->avail_out);
  } while (z->avail_out == 0);
  return out;
}

enum class Trailing { kZeros, kNoise };

TrailingPng png_with_trailing(long long trailing, Trailing kind, long extra_chunk) {
  constexpr int kWidth = 1920, kHeight = 1080;
  std::string rows;
  for (int y = 0; y < kHeight; ++y) {
    rows.push_back(0);  // no filter
    for (int x = 0; x < kWidth; ++x)
      for (int ch = 0; ch < 3; ++ch) rows.push_back(char(testing::noisy_sample(x, y, ch, 0)));
  }
  z_stream z{};
  deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
  std::string stream = "\x78\xDA";  // zlib header: deflate, 32 kB window, best compression
  stream += deflate_piece(&z, rows, Z_FULL_FLUSH);
  const size_t rows_stream_end = stream.size();
  uLong adler = adler32(adler32(0, nullptr, 0), reinterpret_cast<const Bytef*>(rows.data()), uInt(rows.size()));
  // The rest in pieces of a megabyte, the same bytes each time.
  const size_t kPiece = 1 << 20;
  std::string piece(kPiece, '\0');
  if (kind == Trailing::kNoise)
    for (size_t i = 0; i < kPiece; ++i) piece[i] = char(testing::noisy_sample(int(i % 4096), int(i / 4096), 0, 127));
  const std::string packed = deflate_piece(&z, piece, Z_FULL_FLUSH);
  const uLong piece_adler = adler32(adler32(0, nullptr, 0), reinterpret_cast<const Bytef*>(piece.data()), uInt(kPiece));
  for (long long left = trailing; left > 0; left -= kPiece) {
    if (left >= (long long)kPiece) {
      stream += packed;
      adler = adler32_combine(adler, piece_adler, kPiece);
    } else {
      const std::string last = piece.substr(0, size_t(left));
      stream += deflate_piece(&z, last, Z_FULL_FLUSH);
      adler = adler32(adler, reinterpret_cast<const Bytef*>(last.data()), uInt(last.size()));
    }
  }
  stream += deflate_piece(&z, std::string(), Z_FINISH);
  deflateEnd(&z);
  append_be32(&stream, uint32_t(adler));

  TrailingPng png;
  png.bytes = "\x89PNG\r\n\x1a\n";
  std::string ihdr;
  append_be32(&ihdr, kWidth);
  append_be32(&ihdr, kHeight);
  ihdr += std::string("\x08\x02\x00\x00\x00", 5);  // 8 bits, RGB, deflate, adaptive filters, not interlaced
  append_chunk(&png.bytes, "IHDR", ihdr);
  // The stream in IDATs of 64 kB, as encoders split it.
  constexpr size_t kIdat = 64 << 10;
  for (size_t at = 0; at < stream.size(); at += kIdat) {
    const size_t data_start = png.bytes.size() + 8;
    if (rows_stream_end >= at && rows_stream_end <= at + kIdat) png.rows_end = data_start + (rows_stream_end - at);
    append_chunk(&png.bytes, "IDAT", stream.substr(at, kIdat));
  }
  if (extra_chunk >= 0) {
    std::string junk(size_t(extra_chunk), '\0');
    for (size_t i = 0; i < junk.size(); ++i) junk[i] = char(testing::noisy_sample(int(i % 997), int(i / 997), 1, 127));
    append_chunk(&png.bytes, "IDAT", junk);
  }
  append_chunk(&png.bytes, "IEND", std::string());
  return png;
}

// `png` with its pixel stream rewrapped in IDATs of 8 kB after being cut
// by `cut` bytes (CRCs made anew), or with one byte of the last IDAT's data,
// `flip_from_end` bytes before its end, changed and its CRC left stale.
std::string png_damaged(const std::string& png, size_t cut, int flip_from_end = -1) {
  auto be32 = [&](size_t at) {
    return uint32_t(uint8_t(png[at])) << 24 | uint32_t(uint8_t(png[at + 1])) << 16 |
           uint32_t(uint8_t(png[at + 2])) << 8 | uint8_t(png[at + 3]);
  };
  std::string before, stream, after;
  for (size_t at = 8; at + 12 <= png.size();) {
    const size_t length = be32(at);
    const std::string chunk = png.substr(at, 12 + length);
    if (chunk.compare(4, 4, "IDAT") == 0)
      stream += chunk.substr(8, length);
    else
      (stream.empty() ? before : after) += chunk;
    at += 12 + length;
  }
  stream.resize(stream.size() - cut);
  std::string out = png.substr(0, 8) + before;
  constexpr size_t kIdat = 8 << 10;
  for (size_t at = 0; at < stream.size(); at += kIdat) append_chunk(&out, "IDAT", stream.substr(at, kIdat));
  if (flip_from_end >= 0) out[out.size() - 5 - size_t(flip_from_end)] ^= 0x01;  // before the last CRC
  return out + after;
}

// --- The table ---

enum class Expect { kLoads, kRefused, kEither };
struct Row {
  std::string name;
  std::string bytes;
  Expect expect;
  long refusal_peak_kb = kLoadPeakKb;  // a refused row's bound
  // The most compressed bytes the PNG decoder may take (what bounds its
  // inflating); 0: the file's size.
  size_t png_bytes = 0;
};

PictureLimits target_1080p() {
  PictureLimits limits;
  limits.target_width = 1920;
  limits.target_height = 1080;
  return limits;
}

class PictureCodings : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.path.empty()); }

  // The row through both forms the renders load (I420: a default picture;
  // 32-bit: a board's background), for a 1080p target and for none.
  void run(const Row& row) {
    SCOPED_TRACE(row.name);
    const std::string path = dir_.path + "/picture";
    ASSERT_TRUE(testing::write_bytes(path, row.bytes));
    for (const bool targeted : {true, false}) {
      const PictureLimits limits = targeted ? target_1080p() : PictureLimits{};
      for (int form = 0; form < 2; ++form) {
        SCOPED_TRACE(std::string(targeted ? "1080p target" : "no target") + (form == 0 ? ", I420" : ", ARGB"));
        std::string error;
        I420Picture i420;
        ArgbPicture argb;
        ASSERT_TRUE(testing::reset_peak());
        const long before_kb = testing::status_kb("VmRSS");
        const double cpu_before = testing::thread_cpu_ms();
        const long long png_before = png_bytes_decoded();
        const bool loaded = form == 0 ? load_picture_file(path.c_str(), &i420, &error, limits)
                                      : load_picture_argb(path.c_str(), &argb, &error, limits);
        const double cpu = testing::thread_cpu_ms() - cpu_before;
        const long long png_taken = png_bytes_decoded() - png_before;
        const long grown_kb = testing::status_kb("VmHWM") - before_kb;
        std::printf("[ %-8s ] %-58s %-6s %s %8zu bytes %8.2f ms CPU  peak +%6ld kB  PNG in %8lld%s%s\n",
                    loaded ? "loaded" : "refused", row.name.c_str(), targeted ? "1080p" : "none",
                    form == 0 ? "I420" : "ARGB", row.bytes.size(), cpu, grown_kb, png_taken, loaded ? "" : "  ",
                    loaded ? "" : error.c_str());
        EXPECT_LE(png_taken, (long long)(row.png_bytes != 0 ? row.png_bytes : row.bytes.size()));
        if (row.expect == Expect::kLoads) {
          EXPECT_TRUE(loaded) << error;
        }
        if (row.expect == Expect::kRefused) {
          EXPECT_FALSE(loaded);
        }
        if (loaded) {
          const int w = form == 0 ? i420.width : argb.width;
          const int h = form == 0 ? i420.height : argb.height;
          EXPECT_LE(long(w) * h, 3 * kTargetPixels) << w << " x " << h;
        } else {
          EXPECT_FALSE(error.empty());
        }
        if (resident_test::kResidentSizeIsMeaningful) {
          EXPECT_LT(grown_kb, loaded ? kLoadPeakKb : row.refusal_peak_kb);
        }
      }
    }
  }

  testing::ScratchDir dir_;
};

constexpr Scans kAllScans[] = {Scans::kBaseline, Scans::kProgressive, Scans::kSeparateComponents};
constexpr Sampling kAllSampling[] = {Sampling::k444, Sampling::k422, Sampling::k420, Sampling::kGrey};

// A busy photograph at the target's size loads in every Huffman coding;
// arithmetic coding costs some thirty times as much a byte, so only its
// smaller files load (a 720p one does). At the largest size, smooth (so its
// file fits), each is loaded at a reduced scale or refused from its header.
TEST_F(PictureCodings, EveryJpegCodingLoadsOrIsRefusedWithinItsBounds) {
  for (const Scans scans : kAllScans) {
    for (const bool arithmetic : {false, true}) {
      for (const bool restarts : {false, true}) {
        for (const Sampling sampling : kAllSampling) {
          const JpegCoding c{scans, arithmetic, restarts, sampling};
          run({coding_name(c) + " 1920x1080 q90", encode_jpeg(1920, 1080, c, 90, 24),
               arithmetic ? Expect::kEither : Expect::kLoads});
          if (arithmetic) run({coding_name(c) + " 960x540 q75", encode_jpeg(960, 540, c, 75, 8), Expect::kLoads});
          if (restarts) continue;  // restarts change little of a large picture's cost
          run({coding_name(c) + " 8192x8192 smooth", encode_jpeg(8192, 8192, c, 75, 0), Expect::kEither});
        }
      }
    }
  }
}

// The most bytes a coding packs into the target's size: pure noise at the
// highest quality, each coding's worst case of entropy decoding.
TEST_F(PictureCodings, NoisiestJpegAtTheTargetSizeStaysWithinItsBounds) {
  for (const Scans scans : kAllScans) {
    for (const bool arithmetic : {false, true}) {
      const JpegCoding c{scans, arithmetic, false, Sampling::k444};
      run({coding_name(c) + " 1920x1080 noise q100", encode_jpeg(1920, 1080, c, 100, 127), Expect::kEither});
      run({coding_name(c) + " 2880x2880 noise q98", encode_jpeg(2880, 2880, c, 98, 127), Expect::kEither});
    }
  }
}

// Every colour type and depth, plain and interlaced: at the target's size
// those of 8 bits a sample or fewer load; at twice its pixels (the most a PNG may have), smooth so that
// the file is small and only the decoding work bounds it, each stays within
// its bounds.
TEST_F(PictureCodings, EveryPngCodingLoadsOrIsRefusedWithinItsBounds) {
  const PngCoding codings[] = {
      {PNG_COLOR_TYPE_GRAY, 1, false},       {PNG_COLOR_TYPE_GRAY, 8, false},
      {PNG_COLOR_TYPE_GRAY, 16, false},      {PNG_COLOR_TYPE_GRAY_ALPHA, 8, false},
      {PNG_COLOR_TYPE_GRAY_ALPHA, 16, false}, {PNG_COLOR_TYPE_RGB, 8, false},
      {PNG_COLOR_TYPE_RGB, 16, false},       {PNG_COLOR_TYPE_RGBA, 8, false},
      {PNG_COLOR_TYPE_RGBA, 16, false},      {PNG_COLOR_TYPE_PALETTE, 8, false},
      {PNG_COLOR_TYPE_PALETTE, 1, false},
  };
  for (PngCoding c : codings) {
    for (const bool interlaced : {false, true}) {
      c.interlaced = interlaced;
      // 16-bit samples double the work a pixel costs: the largest of them
      // (interlaced, or whose file is beyond the size bound) are refused.
      run({coding_name(c) + " 1920x1080", encode_png(1920, 1080, c, 2),
           c.bit_depth <= 8 ? Expect::kLoads : Expect::kEither});
      run({coding_name(c) + " 2880x1440 smooth", encode_png(2880, 1440, c, 0), Expect::kEither});
    }
  }
}

// A pixel stream that goes on after the last row (a megabyte of it inflates
// to a gigabyte) costs nothing past the bytes libpng already holds: the
// picture loads as its rows make it, and the decoder takes the stream up to
// the last row and a read past it, whatever follows. So does an IDAT after
// the stream's end, empty or large.
TEST_F(PictureCodings, PngDataAfterTheLastRowIsNotInflated) {
  // libpng reads the stream in pieces of this size, and chunk heads.
  constexpr size_t kReadPast = PNG_IDAT_READ_SIZE + kPngTailBytes + 64;
  const TrailingPng plain = png_with_trailing(0, Trailing::kZeros, -1);
  struct Case {
    const char* name;
    long long trailing;
    Trailing kind;
    long extra_chunk;
  };
  const Case cases[] = {
      {"a row's worth of noise", 1920 * 3 + 1, Trailing::kNoise, -1},
      {"a megabyte of noise", 1 << 20, Trailing::kNoise, -1},
      {"200 MB of zeros", 200LL << 20, Trailing::kZeros, -1},
      {"1 GB of zeros", 1LL << 30, Trailing::kZeros, -1},
      {"5 GB of zeros", 5LL << 30, Trailing::kZeros, -1},
      {"an empty IDAT after the end", 0, Trailing::kZeros, 0},
      {"a 4 MB IDAT after the end", 0, Trailing::kZeros, 4 << 20},
  };
  ArgbPicture expected;
  std::string error;
  ASSERT_TRUE(decode_picture_argb(reinterpret_cast<const unsigned char*>(plain.bytes.data()), plain.bytes.size(),
                                  &expected, &error))
      << error;
  for (const Case& c : cases) {
    const TrailingPng png = png_with_trailing(c.trailing, c.kind, c.extra_chunk);
    Row row{std::string("PNG 1920x1080 RGB, then ") + c.name, png.bytes, Expect::kLoads};
    row.png_bytes = png.rows_end + kReadPast;
    run(row);
    ArgbPicture got;
    EXPECT_TRUE(decode_picture_argb(reinterpret_cast<const unsigned char*>(png.bytes.data()), png.bytes.size(), &got,
                                    &error))
        << c.name << ": " << error;
    EXPECT_TRUE(got.pixels == expected.pixels) << c.name << ": not the picture its rows make";
  }
}

// Files that end early or declare more than their data holds: refused,
// and before the picture they would fill is made.
TEST_F(PictureCodings, TruncatedAndLyingFilesAreRefusedBeforeTheirPictureIsMade) {
  std::vector<Row> rows;
  for (const Scans scans : kAllScans) {
    for (const bool arithmetic : {false, true}) {
      const JpegCoding c{scans, arithmetic, false, Sampling::k420};
      const std::string jpeg = encode_jpeg(1920, 1080, c, 95, 24);
      rows.push_back({coding_name(c) + " 1920x1080 cut at half", jpeg.substr(0, jpeg.size() / 2), Expect::kRefused,
                      kRefusalPeakKb});
      rows.push_back({coding_name(c) + " 1920x1080 cut before its end marker", jpeg.substr(0, jpeg.size() - 2),
                      Expect::kRefused, kRefusalPeakKb});
      // Where the data of a single scan ends early is found only by
      // decoding it (its picture, at the target's scale, within the load's
      // bound); arithmetic decoding stuffs zeros there without a warning,
      // so such a file may show flat blocks, within its pixels' bound.
      const bool single_scan = scans == Scans::kBaseline;
      rows.push_back({coding_name(c) + " declaring 4096x4096 over 1920x1080 data", with_jpeg_size(jpeg, 4096, 4096),
                      arithmetic && single_scan ? Expect::kEither : Expect::kRefused,
                      single_scan ? kLoadPeakKb : kRefusalPeakKb});
    }
  }
  for (const bool interlaced : {false, true}) {
    const PngCoding c{PNG_COLOR_TYPE_RGB, 8, interlaced};
    const std::string png = encode_png(1920, 1080, c, 24);
    rows.push_back({coding_name(c) + " 1920x1080 cut at half", png.substr(0, png.size() / 2), Expect::kRefused,
                    kRefusalPeakKb});
    rows.push_back({coding_name(c) + " 1920x1080 without its end chunk", png.substr(0, png.size() - 12),
                    Expect::kRefused, kRefusalPeakKb});
    // The pixel stream's last bytes (its check value) missing, with whole
    // chunks around them: the decoder reads on past the last row to find
    // the stream's end, and refuses a file without it.
    for (const size_t cut : {1, 2, 3, 4})
      rows.push_back({coding_name(c) + " 1920x1080, stream cut by " + std::to_string(cut), png_damaged(png, cut),
                      Expect::kRefused});
    // A byte of the last IDAT changed under a stale CRC, at its last bytes
    // (which the rows need not read): refused from the file's walk.
    for (int flip = 0; flip < 6; ++flip)
      rows.push_back({coding_name(c) + " 1920x1080, last IDAT's byte -" + std::to_string(flip + 1) +
                          " changed, its CRC stale",
                      png_damaged(png, 0, flip), Expect::kRefused, kRefusalPeakKb});
  }
  for (const Row& row : rows) run(row);
}

}  // namespace
}  // namespace winrender
