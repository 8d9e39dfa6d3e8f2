// Picture files written by tests: solid-colour PNG and JPEG files.
#pragma once

#include <cstdint>
#include <string>

namespace winrender::testing {

// Writes a width x height picture of one RGB colour; false on failure.
bool write_png(const std::string& path, int width, int height, uint8_t r, uint8_t g, uint8_t b);
bool write_jpeg(const std::string& path, int width, int height, uint8_t r, uint8_t g, uint8_t b);

// A fresh directory under the system's temporary directory.
std::string make_temp_dir();

}  // namespace winrender::testing
