// Tests that drive the ten exports themselves (compiled into the test
// program, not reached through the module): how the next process-wide feed
// is made. Never called by the module's users.
#pragma once

#include <string>

#include "recfeed/ms_ticks.h"
#include "recfeed/rec_feed.h"

namespace recfeed {

struct FeedSetup {
  std::string config_path;          // empty: the file beside the program
  RecFeed::StorageFactory storage;  // empty: the cluster
  const MsTicks* ticks = nullptr;   // null: the system tick; must outlive the feed
};

// Applies to every feed the exports make from now on.
void set_feed_setup_for_tests(FeedSetup setup);

}  // namespace recfeed
