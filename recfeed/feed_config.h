// The feed's configuration, read from "rec_feed_2.cfg" beside the program
// at every start.
//
// The file's first element (any name) carries version="V2.1" and holds, in
// this order, <debug enable_audio=.../>, <preread read_unit=KB
// concurrent_readtask_num=N/> and <cache enable_recycle max_size=MB
// max_percent min_cache_time=s low_water high_water left_percent/>. Every
// attribute but enable_audio is required.
//
// Not thread-safe: the controller parses it before any feed thread runs;
// afterwards every thread only reads the fields.
#pragma once

#include <cstdint>
#include <string>

class GMMarkupSTL;

namespace recfeed {

class Config {
 public:
  static constexpr const char* kFileName = "rec_feed_2.cfg";
  static constexpr const char* kVersion = "V2.1";

  bool enable_audio = true;
  uint32_t read_unit = 131072;  // bytes
  bool enable_recycle = false;
  uint64_t cache_byte_limit = 20971520;
  int32_t low_water = 80;   // percent of cache_byte_limit
  int32_t high_water = 90;  // percent of cache_byte_limit
  int32_t min_cache_time = 10;  // seconds
  float left_percent = 0.5f;
  int32_t concurrent_read_tasks = 5;

  // Reads the file beside the running program (the bare name when the
  // program's directory is unknown). True when it loaded and every
  // required attribute was there and sane; on false the reason is logged
  // and the fields read before the fault keep their new values.
  bool parse();
  bool parse(const std::string& path);
  // Same rules over a text (tests, fuzzing).
  bool parse_text(const std::string& text);

  // Total physical memory in bytes (0 when unknown).
  static uint64_t physical_memory();

 private:
  bool parse_loaded(GMMarkupSTL& xml);
};

}  // namespace recfeed
