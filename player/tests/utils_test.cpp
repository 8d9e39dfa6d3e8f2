// The meeting id the title shows, taken from the recording address the
// player starts with.
#include <gtest/gtest.h>

#include <QString>

#include "player/utils.h"

namespace {

TEST(ParseParam, TheMeetingOfTheRecordingAddress) {
  struct Case {
    const char* url;
    const char* meeting;
  };
  const Case cases[] = {
      // The address the demo and the feed use: the window was titled with
      // the version ("V2.0") instead of the meeting.
      {"V2.0/127.0.0.1:8080/777", "777"},
      {"V2.0/10.1.2.3:8080/123456", "123456"},
      // A meeting text with a further slash stays whole, as the feed reads it.
      {"V2.0/h:1/a/77", "a/77"},
      {"V2.0/127.0.0.1:8080", "unknown"},
      {"V2.0/127.0.0.1:8080/", "unknown"},
      {"V2.0", "unknown"},
      {"", "unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(Utils::parse_param(QString::fromUtf8(c.url)).toStdString(), c.meeting);
  }
}

}  // namespace
