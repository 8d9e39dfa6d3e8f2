// Writing a picture of straight-alpha 32-bit ARGB pixels to a PNG or JPEG
// file. PNG keeps the alpha channel; JPEG has none, so it takes the colour
// bytes as they are (a transparent pixel shows its own colour).
// Thread-safe (no shared state).
#pragma once

#include <cstdint>
#include <string>

namespace draw {

enum class ImageFormat { kPng, kJpeg };

// true when the file was written completely; false with `error` saying why
// (the file cannot be created, the encoder failed, the disk is full). A
// regular file is replaced whole or not at all (temporary file, then
// rename) and a new one gets 0666 less the umask; a path naming anything but
// a regular file (a device, a pipe) is refused without opening it. `stride`
// is the distance between rows in bytes; sizes must be 1 to 16384 a side.
bool save_argb_image(const char* path, ImageFormat format, const uint8_t* argb, int width,
                     int height, int stride, std::string* error);

}  // namespace draw
