// The call tracer and its manager, with records read back from the real
// logging library. Intervals run at 1/100 (set before any test runs, for
// corekit's copy of them too): the manager checks every 2 ms.
#include "corekit/tracer/asyn_call_tracer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "base/gmhelper/gm_clock.h"
#include "base/gmhelper/gm_embed_smart_ptr.h"
#include "base/gmhelper/gm_interval.h"
#include "corekit/tests/log_capture.h"
#include "corekit/tests/wait_until.h"
#include "corekit/tracer/asyn_call_tracer_manager.h"
#include "corekit/xlock/xrw_lock.h"

namespace {

// Initialized before main runs the tests; the comma operator sets the scale and then yields 0.
const int kScaled = (gm::testing::set_interval_scale(0.01), 0);

// One capture serves the whole suite and its records pile up, so the tests search for text of
// their own, such as the names ending in _u.
class TracerTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { capture_ = new LogCapture; }
  static void TearDownTestSuite() {
    // The manager writes records, so it goes while the capture still exists.
    GMSingleTon<AsynCallTracerManager>::DestroyInst();
    delete capture_;
  }
  static int count(const std::string& needle) {
    int n = 0;
    // Counts records, not hits: a name found twice in one record adds 1.
    for (const LoggedRecord& record : capture_->records())
      if (record.text.find(needle) != std::string::npos) ++n;
    return n;
  }
  static LogCapture* capture_;
};
LogCapture* TracerTest::capture_ = nullptr;

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// A stack line: its prefix up to the time, and its name after the time.
struct Line {
  std::string prefix;
  std::string name;
};
// Takes the unpredictable time out of a line. In "2 -- 15 b" the time starts at index 5, the space
// after it is at 7 and the name starts at 8; names with spaces stay whole. A line with another
// prefix comes back entire with an empty name, so the comparisons fail and show it.
Line split(const std::string& line, const std::string& prefix) {
  if (line.compare(0, prefix.size(), prefix) != 0) return {line, ""};
  size_t after_time = line.find(' ', line.find_first_not_of(' ', prefix.size()));
  return {prefix, line.substr(line.find_first_not_of(' ', after_time))};
}

TEST_F(TracerTest, DisabledTracerRecordsNothing) {
  ASSERT_EQ(kScaled, 0);
  GMEmbedSmartPtr<AsynCallTracer> tracer(new AsynCallTracer);
  EXPECT_EQ(tracer->begin_frame("a"), nullptr);
  tracer->begin_path("p");
  // Not empty beforehand, to show that get_stack clears the string.
  std::string stack = "old";
  tracer->get_stack(stack);
  EXPECT_EQ(stack, "");
}

TEST_F(TracerTest, NestedFramesRecordTheGapsBetweenThemNewestFirst) {
  GMEmbedSmartPtr<AsynCallTracer> tracer(new AsynCallTracer);
  tracer->enable();
  CallTraceItem* a = tracer->begin_frame("a");
  CallTraceItem* b = tracer->begin_frame("b");
  tracer->end_frame(b);
  tracer->end_frame(a);
  std::string stack;
  tracer->get_stack(stack);
  std::vector<std::string> got = lines(stack);
  ASSERT_EQ(got.size(), 4u) << stack;
  struct Expected {
    const char* prefix;
    const char* name;
  };
  // Read from the bottom up, this is the order of events. The first number is the depth, -- marks
  // a frame, and .1 and .2 number the entries inside the frame, here the gaps before and after b.
  const Expected expected[] = {
      {"1 .2 ", "END b -> END a"}, {"2 -- ", "b"}, {"1 .1 ", "BEGIN a -> BEGIN b"}, {"1 -- ", "a"}};
  for (size_t i = 0; i < 4; ++i) {
    Line line = split(got[i], expected[i].prefix);
    EXPECT_EQ(line.prefix, expected[i].prefix) << got[i];
    EXPECT_EQ(line.name, expected[i].name) << got[i];
  }
}

TEST_F(TracerTest, PathsAndLaterFramesAreNumberedInsideTheirFrame) {
  GMEmbedSmartPtr<AsynCallTracer> tracer(new AsynCallTracer);
  tracer->enable();
  CallTraceItem* outer = tracer->begin_frame("outer");
  tracer->begin_path("read");
  tracer->end_path();
  tracer->end_path();  // none open: nothing
  CallTraceItem* inner = tracer->begin_frame("inner");
  tracer->end_frame(inner);
  CallTraceItem* next = tracer->begin_frame("next");
  tracer->end_frame(next);
  tracer->end_frame(outer);
  std::string stack;
  tracer->get_stack(stack);
  std::vector<std::string> got = lines(stack);
  // The path takes number .1 but does not split the gap around it: .2 still runs from BEGIN outer
  // to BEGIN inner. The numbering goes on across inner and next, up to .4.
  const char* expected[][2] = {{"1 .4 ", "END next -> END outer"},
                               {"2 -- ", "next"},
                               {"1 .3 ", "END inner -> BEGIN next"},
                               {"2 -- ", "inner"},
                               {"1 .2 ", "BEGIN outer -> BEGIN inner"},
                               {"1 .1 ", "read"},
                               {"1 -- ", "outer"}};
  ASSERT_EQ(got.size(), std::size(expected)) << stack;
  for (size_t i = 0; i < got.size(); ++i) {
    Line line = split(got[i], expected[i][0]);
    EXPECT_EQ(line.prefix, expected[i][0]) << got[i];
    EXPECT_EQ(line.name, expected[i][1]) << got[i];
  }
}

TEST_F(TracerTest, UnbalancedEndFramesAreReportedAndChangeNothing) {
  GMEmbedSmartPtr<AsynCallTracer> tracer(new AsynCallTracer);
  tracer->enable();
  CallTraceItem* outer = tracer->begin_frame("outer_u");
  CallTraceItem* inner = tracer->begin_frame("inner_u");
  std::string before, after;
  tracer->get_stack(before);
  // Ends outer while inner is still open; the stack must keep its number of lines.
  tracer->end_frame(outer);
  tracer->get_stack(after);
  EXPECT_EQ(lines(after).size(), lines(before).size());
  tracer->end_frame(inner);
  tracer->end_frame(outer);
  tracer->end_frame(outer);
  // The two texts say that inner_u may lack its end frame and that unbalanced frames precede
  // outer_u.
  EXPECT_TRUE(wait_until([] { return capture_->find("AsynCallTracer::inner_u 可能没有end frame").level == 'E'; }));
  EXPECT_TRUE(
      wait_until([] { return capture_->find("AsynCallTracer::outer_u 前面存在不平衡的begin & end frame").level == 'E'; }));
}

TEST_F(TracerTest, LogWritesALongStackAsWarningsCutAfterLines) {
  GMEmbedSmartPtr<AsynCallTracer> tracer(new AsynCallTracer);
  tracer->enable();
  std::vector<CallTraceItem*> frames;
  // Nesting 40 deep gives 40 frame lines, 39 gaps on the way in and 39 on the way out, 118 lines
  // in all.
  for (int i = 0; i < 40; ++i) frames.push_back(tracer->begin_frame(("long_stack_frame_" + std::to_string(i)).c_str()));
  for (auto it = frames.rbegin(); it != frames.rend(); ++it) tracer->end_frame(*it);
  // If this call wrote the stack as well, the joined text below would hold it twice and never
  // equal stack.
  tracer->log(1000000000);  // too quick: nothing
  tracer->log(0);
  std::string stack;
  tracer->get_stack(stack);
  ASSERT_GT(stack.size(), 2000u);
  auto pieces = [] {
    std::vector<LoggedRecord> out;
    // Pieces are cut after whole lines and each line of this stack names a frame, so the search
    // misses none.
    for (const LoggedRecord& record : capture_->records())
      if (record.text.find("long_stack_frame_") != std::string::npos) out.push_back(record);
    return out;
  };
  auto joined = [&] {
    std::string text;
    for (const LoggedRecord& record : pieces()) text += record.text;
    return text;
  };
  EXPECT_TRUE(wait_until([&] { return joined() == stack; }));
  // More than 2000 bytes in pieces of at most 899 need at least three.
  EXPECT_GT(pieces().size(), 2u);
  for (const LoggedRecord& record : pieces()) {
    EXPECT_EQ(record.level, 'W');
    EXPECT_LE(record.text.size(), 899u);
    EXPECT_EQ(record.text.back(), '\n');
  }
}

TEST_F(TracerTest, ManagerLimitsFollowTheThreshold) {
  // At this scale one unit of threshold is 10 ms, so 999999 gives 9999990; 0 and -1 give the same
  // limit as 1000000.
  const struct {
    int threshold;
    uint64_t limit;
  } cases[] = {{0, 10000000}, {-1, 10000000}, {1, 10}, {999999, 9999990}, {1000000, 10000000}};
  for (const auto& c : cases) EXPECT_EQ(AsynCallTracerManager::report_limit_ms(c.threshold), c.limit) << c.threshold;
}

TEST_F(TracerTest, ManagerKeepsOneRegistrationReportsTheOverdueOnceAndDropsTheFinished) {
  AsynCallTracerManager* manager = GMSingleTon<AsynCallTracerManager>::GetInst();
  ASSERT_NE(manager, nullptr);
  EXPECT_EQ(GMSingleTon<AsynCallTracerManager>::inst(), manager);
  GMEmbedSmartPtr<AsynCallTracer> tracer(new AsynCallTracer(1));  // overdue after 10 ms
  tracer->enable();
  // Never ended, so the request stays open until it is overdue, and its frames are still
  // unbalanced at destruction.
  tracer->begin_frame("overdue_request");
  manager->reg_tracer(tracer.get());
  manager->reg_tracer(tracer.get());
  // One reference is the test's and one the manager's; the second registration must not add a
  // third.
  EXPECT_EQ(tracer->refCount(), 2);
  // The text says that the tracer was registered more than once; its double semicolon is part of
  // the match.
  EXPECT_TRUE(wait_until([] { return capture_->find("AsynCallTracerManager;;reg_tracer->多次注册tracer").level == 'E'; }));

  EXPECT_TRUE(wait_until([] { return capture_->find("ms 未完成调用").level == 'E'; }));
  EXPECT_TRUE(wait_until([] { return capture_->find("overdue_request").level == 'W'; }));

  // Once the request lets go, the manager drops it; the tracer's
  // destructor then logs its (unbalanced) stack once more.
  tracer = nullptr;
  EXPECT_TRUE(wait_until([] { return count("overdue_request") == 2; }));
  EXPECT_TRUE(wait_until([] { return capture_->find("AsynCallTracer::begin end frame not balance").level == 'E'; }));
  // The manager checks again and again but reports a tracer once. The count covers the whole
  // suite, so another test that leaves a tracer overdue would break it.
  EXPECT_EQ(count("ms 未完成调用"), 1);
}

TEST_F(TracerTest, CopiesAreDeepAndKeepRecording) {
  AsynCallTracer original(-1);
  original.enable();
  CallTraceItem* frame = original.begin_frame("copied");
  // Copied while the frame is open, so ending the frame in the original must leave the copy's one
  // open.
  AsynCallTracer copy(original);
  original.end_frame(frame);
  std::string original_stack, copy_stack;
  original.get_stack(original_stack);
  // get_stack prints "not end" to stdout for the open frame.
  testing::internal::CaptureStdout();
  copy.get_stack(copy_stack);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "not end\n");
  EXPECT_EQ(lines(copy_stack).size(), 1u);
  copy = original;
  copy.get_stack(copy_stack);
  EXPECT_EQ(lines(copy_stack).size(), lines(original_stack).size());
  CallTraceItem* again = copy.begin_frame("after_copy");
  copy.end_frame(again);
  copy.get_stack(copy_stack);
  // The new frame adds two lines, its own and the gap before it.
  EXPECT_EQ(lines(copy_stack).size(), 3u);
}

// The one record of the reader-writer lock: a grant that waited too long
// (500 ms, 5 ms here).
TEST_F(TracerTest, XRWLockLogsAGrantThatWaitedLong) {
  struct Quiet : XRWLock::XRWLockNotifier {
    void on_lock(uint64_t, bool) override {}
  } writer, reader;
  // Declared after the notifiers, so it is destroyed before them.
  XRWLock lock;
  lock.asyn_wlock(&writer, 0, 0);
  lock.asyn_rlock(&reader, 0);
  // Read after the reader was queued, so its wait exceeds the 20 ms spent here, well above the 5
  // ms limit.
  const uint64_t queued = GMMonotonicMs();
  ASSERT_TRUE(wait_until([&] { return GMMonotonicMs() > queued + 20; }));
  lock.unwlock();  // no pool: the reader is granted here
  EXPECT_TRUE(wait_until([] { return capture_->find("XRWLock::unwlock wait task 0 queue_time ").level == 'M'; }));
  // The reader got the lock inside unwlock and has to give it back.
  lock.unrlock();
}

}  // namespace
