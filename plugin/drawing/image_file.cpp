/*
 * Encodes a picture as PNG or JPEG into a temporary file and renames it over the wanted path once
 * it is complete. save_argb_image checks the arguments, creates the file and picks the encoder.
 * Both encoders turn one row at a time into bytes with unpack_row, so no second copy of the
 * picture is held. The libraries report errors by longjmp, which each encoder catches in its own
 * frame and turns into false with a message. Flush, sync, close and rename then follow in that
 * order.
 */
#include "plugin/drawing/image_file.h"

#include <jpeglib.h>
#include <png.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/regular_file.h"

namespace draw {

namespace {

struct FileCloser {
  void operator()(FILE* f) const { fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

// One row of straight ARGB words as R, G, B[, A] bytes.
void unpack_row(const uint8_t* argb, int width, bool alpha, uint8_t* out) {
  // Pixels are read as whole words, so the shifts name the channels whatever the byte order:
  // 0x80FF4020 comes out as FF 40 20, then 80 when alpha is asked for.
  const auto* px = reinterpret_cast<const uint32_t*>(argb);
  for (int x = 0; x < width; ++x) {
    const uint32_t p = px[x];
    *out++ = static_cast<uint8_t>(p >> 16);
    *out++ = static_cast<uint8_t>(p >> 8);
    *out++ = static_cast<uint8_t>(p);
    if (alpha) *out++ = static_cast<uint8_t>(p >> 24);
  }
}

bool write_png(FILE* file, const uint8_t* argb, int width, int height, int stride,
               std::string* error) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (!png) {
    *error = "png: out of memory";
    return false;
  }
  png_infop info = png_create_info_struct(png);
  // Built before setjmp, so that an error jump back into this frame finds the vector alive and the
  // return still frees it.
  std::vector<uint8_t> row(static_cast<size_t>(width) * 4);
  // With no handlers of its own given, libpng reports an error in the calls below by jumping back
  // here.
  if (!info || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    *error = "png: encoder failed";
    return false;
  }
  png_init_io(png, file);
  png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8,
               PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int y = 0; y < height; ++y) {
    // The offset is computed in size_t because stride has no upper limit: row 16383 at 200000
    // bytes a row starts at 3276600000, past an int.
    unpack_row(argb + static_cast<size_t>(y) * stride, width, true, row.data());
    png_write_row(png, row.data());
  }
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return true;
}

struct JpegError {
  // Must stay the first member: jpeg_fail casts the library's pointer to it back to the whole
  // JpegError.
  jpeg_error_mgr base;
  jmp_buf jump;
};

void jpeg_fail(j_common_ptr cinfo) {
  longjmp(reinterpret_cast<JpegError*>(cinfo->err)->jump, 1);
}

bool write_jpeg(FILE* file, const uint8_t* argb, int width, int height, int stride,
                std::string* error) {
  jpeg_compress_struct cinfo;
  JpegError err;
  cinfo.err = jpeg_std_error(&err.base);
  // The library's own error_exit ends the process; this one returns control to write_jpeg.
  err.base.error_exit = jpeg_fail;
  std::vector<uint8_t> row(static_cast<size_t>(width) * 3);
  if (setjmp(err.jump)) {
    jpeg_destroy_compress(&cinfo);
    *error = "jpeg: encoder failed";
    return false;
  }
  jpeg_create_compress(&cinfo);
  jpeg_stdio_dest(&cinfo, file);
  cinfo.image_width = static_cast<JDIMENSION>(width);
  cinfo.image_height = static_cast<JDIMENSION>(height);
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  // Chooses its defaults from in_color_space, so that field has to be set before.
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, 90, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  // jpeg_write_scanlines advances next_scanline, which makes it the row counter of this loop.
  while (cinfo.next_scanline < cinfo.image_height) {
    unpack_row(argb + static_cast<size_t>(cinfo.next_scanline) * stride, width, false,
               row.data());
    JSAMPROW rows[1] = {row.data()};
    jpeg_write_scanlines(&cinfo, rows, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  return true;
}

}  // namespace

bool save_argb_image(const char* path, ImageFormat format, const uint8_t* argb, int width,
                     int height, int stride, std::string* error) {
  // The limit of 16384 also keeps width * 4 within an int. `error` is written without a check, so
  // it must not be null.
  if (!path || !argb || width < 1 || height < 1 || width > 16384 || height > 16384 ||
      stride < width * 4) {
    *error = "invalid picture";
    return false;
  }
  // The file is written under a temporary name beside it and renamed into
  // place, so a failure never leaves a partial picture nor destroys an
  // older one. Anything but a regular file (a device, a pipe, whose open
  // could block) is refused. The new file gets the mode a new file of this
  // process gets (0666 less the umask).
  struct stat st;
  if (stat(path, &st) == 0 && !S_ISREG(st.st_mode)) {
    *error = "not a regular file";
    return false;
  }
  // In the same directory, since rename cannot cross file systems. mkostemp overwrites the six X
  // in place.
  std::string target = std::string(path) + ".XXXXXX";
  int fd = mkostemp(target.data(), O_CLOEXEC);
  // mkostemp creates the file readable and writable by its owner only, so the usual mode is set
  // here.
  if (fd >= 0) fchmod(fd, plat::new_file_mode());
  File file(fdopen(fd, "wb"));
  if (!file) {
    *error = std::string("cannot create the file: ") + strerror(errno);
    close(fd);
    unlink(target.c_str());
    return false;
  }
  bool ok = format == ImageFormat::kPng ? write_png(file.get(), argb, width, height, stride, error)
                                        : write_jpeg(file.get(), argb, width, height, stride, error);
  // fflush hands the buffered bytes to the kernel before fsync puts them on disk, and fsync needs
  // fd still open, so both come before fclose.
  if (ok && (fflush(file.get()) != 0 || ferror(file.get()) || fsync(fd) != 0)) {
    *error = std::string("write failed: ") + strerror(errno);
    ok = false;
  }
  // release() gives up ownership, or FileCloser would close the stream again. The stream is closed
  // after a failed encoding too, but the first error message is kept.
  if (fclose(file.release()) != 0 && ok) {
    *error = std::string("write failed: ") + strerror(errno);
    ok = false;
  }
  if (ok && rename(target.c_str(), path) != 0) {
    *error = std::string("cannot rename into place: ") + strerror(errno);
    ok = false;
  }
  if (!ok) unlink(target.c_str());
  return ok;
}

}  // namespace draw
