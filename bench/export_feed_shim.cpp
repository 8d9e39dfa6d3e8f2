// The recording feed as the export benchmark loads it: the real feed's
// exports, plus one entry that makes the next feed read a recording from a
// local directory with a configuration file of the benchmark's.
#include <memory>
#include <string>

#include "recfeed/local_storage.h"
#include "recfeed/rec_feed_exports_testing.h"

extern "C" __attribute__((visibility("default"))) void export_feed_play_local(const char* config_path,
                                                                                const char* root) {
  const std::string dir(root);
  recfeed::set_feed_setup_for_tests(
      {config_path, [dir] { return std::make_unique<recfeed::LocalDirStorage>(dir, 4); }, nullptr});
}
