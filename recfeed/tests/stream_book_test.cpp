/*
 * Checks which notices a StreamBook sends for a sequence of stream starts and stops, and the
 * drawing state it keeps. Recorded feeds the events to a book and turns each notice into text, so
 * a row compares the whole sequence, order included. In that text 0 is a start, 1 a stop and 4 the
 * end of playback, which carries user 0 and media 0.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "recfeed/stream_book.h"

namespace recfeed {
namespace {

struct Event {
  uint32_t user;
  uint32_t media;
  bool start;
  // Defaults to true so that a row names it only when the stop comes before the last layout.
  bool last_layout = true;
};

// A book whose notices read "code:user:media".
struct Recorded {
  std::vector<std::string> notices;
  // The callback captures `this`, so a Recorded must not be copied or moved. `notices` is declared
  // first and therefore exists before the book that fills it.
  StreamBook book{64, [this](int code, const DpStreamState& s) {
                    EXPECT_EQ(s.meeting_id, 64);
                    EXPECT_EQ(s.state, code);
                    notices.push_back(std::to_string(code) + ":" + std::to_string(s.user_id) +
                                      ":" + std::to_string(s.media_type));
                  }};
  void run(const std::vector<Event>& events) {
    for (const Event& e : events) {
      book.deal_stream_start_stop(e.user, e.media, e.start, {e.last_layout, 0, 0});
    }
  }
};

TEST(StreamBook, StartsAndStopsAreSentOnceAndEndPlayback) {
  struct Case {
    const char* what;
    std::vector<Event> events;
    std::vector<std::string> notices;
  } cases[] = {
      {"start then stop of the last stream in the last layout ends playback",
       {{1, 1, true}, {1, 1, false}},
       {"0:1:1", "1:1:1", "4:0:0"}},
      {"before the last layout it only stops",
       {{1, 1, true}, {1, 1, false, false}},
       {"0:1:1", "1:1:1"}},
      {"a repeated start and a stop never started are not sent",
       {{1, 2, true}, {1, 2, true}, {2, 2, false}, {1, 1, false}},
       {"0:1:2"}},
      {"playback ends only when no user is left",
       {{1, 1, true}, {2, 2, true}, {1, 1, false}, {2, 2, false}},
       {"0:1:1", "0:2:2", "1:1:1", "1:2:2", "4:0:0"}},
      {"a document takes over from a whiteboard, whose stop is sent",
       {{3, 4, true}, {5, 3, true}},
       {"0:3:4", "1:3:4", "0:5:3"}},
      {"a whiteboard during a document is never announced, nor its stop",
       {{5, 3, true}, {3, 4, true}, {3, 4, false}},
       {"0:5:3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Recorded r;
    r.run(c.events);
    EXPECT_EQ(r.notices, c.notices);
  }
}

TEST(StreamBook, DrawModeAndClear) {
  Recorded r;
  r.run({{5, 3, true}});
  StreamBook* book = &r.book;
  EXPECT_EQ(book->draw_mode(), StreamBook::kDocumentDrawing);
  EXPECT_EQ(book->draw_user(), 5u);
  EXPECT_TRUE(book->is_active(5, 3));
  book->clear();
  EXPECT_EQ(book->draw_mode(), StreamBook::kNoDrawing);
  EXPECT_FALSE(book->is_active(5, 3));
  // Clearing leaves no active stream, but it does not count as playback having ended.
  EXPECT_FALSE(book->all_ended());
}

}  // namespace
}  // namespace recfeed
