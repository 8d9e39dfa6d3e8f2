// The per-process volume against a real sound server: our own playback
// stream changes, another program's stream keeps its volume.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/pulse_context.h"
#include "platform/pulse_stream.h"
#include "platform/spawn.h"
#include "player/core/tests/test_support.h"
#include "player/utils.h"

namespace {

// The server's streams whose media name is `name`.
std::vector<plat::PulseStreamInfo> streams_named(plat::PulseContext& context, const std::string& name) {
  std::vector<plat::PulseStreamInfo> all, named;
  plat::Error error;
  EXPECT_TRUE(context.list_sink_inputs(&all, &error)) << error.message;
  for (const auto& stream : all) {
    if (stream.name == name) named.push_back(stream);
  }
  return named;
}

TEST(PlayerVolume, OnlyOurOwnStreamsChange) {
  plat::Error error;
  auto context = plat::PulseContext::connect("volume test", &error);
  ASSERT_NE(context, nullptr) << error.message;
  auto ours = plat::PulsePlayback::open(*context, "ours", nullptr, plat::PulseFormat{}, 100, 0,
                                        plat::PulsePlayback::Moves::allowed, &error);
  ASSERT_NE(ours, nullptr) << error.message;

  // Another client: pacat playing silence, under its own pid.
  const pid_t other = plat::spawn_program("/usr/bin/pacat", {"--playback", "--stream-name=theirs", "/dev/zero"}, "",
                                          error);
  ASSERT_GT(other, 0) << error.message;
  const player_test::EndAtExit end_other(other);
  std::vector<plat::PulseStreamInfo> theirs;
  for (int tries = 0; tries < 1000 && theirs.empty(); ++tries) {
    theirs = streams_named(*context, "theirs");
    if (theirs.empty()) usleep(10 * 1000);  // polling for the other program's start, not timing
  }
  ASSERT_EQ(theirs.size(), 1u);
  ASSERT_EQ(theirs[0].process_id, static_cast<uint32_t>(other));
  const double their_volume = theirs[0].volume;

  struct Case {
    int level;
    double expected;
  };
  for (const Case& c : {Case{40, 0.40}, Case{150, 1.0}, Case{-5, 0.0}}) {
    SCOPED_TRACE(c.level);
    ASSERT_TRUE(Utils::set_audio_volume_level(c.level, true));
    const auto mine = streams_named(*context, "ours");
    ASSERT_EQ(mine.size(), 1u);
    EXPECT_NEAR(mine[0].volume, c.expected, 0.001);
    const auto still = streams_named(*context, "theirs");
    ASSERT_EQ(still.size(), 1u);
    EXPECT_DOUBLE_EQ(still[0].volume, their_volume);
  }
  EXPECT_GE(Utils::get_audio_volume_level(), 0);

}

}  // namespace
