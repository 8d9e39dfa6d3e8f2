// A coordinator started on the logged media table and the logged
// callbacks, for the tests of what it does with streams and exports.
#pragma once

#include <gtest/gtest.h>

#include "player/core/data_coordinator.h"
#include "player/core/tests/fake_media.h"
#include "player/core/tests/program_folder.h"
#include "player/core/tests/test_callbacks.h"

class StartedCoordinatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_media::reset();
    test_callbacks::reset();
    const PlayCallBacks table = test_callbacks::table();
    ASSERT_EQ(dc_.start_play(&table, "V2.0/a", "pw"), kDcStarted);
    fake_media::take_calls();
  }
  void TearDown() override { dc_.stop_play(); }

  ProgramFolder program_;
  DataCoordinator dc_{CoordinatorSetup{program_.path(), FAKE_FEED_PATH, &fake_media::api()}};
};
