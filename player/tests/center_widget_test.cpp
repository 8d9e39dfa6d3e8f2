// The display-window pool and grid: which windows a recorded layout makes
// and where they go, the acquire and release rules with close windows, the
// user's own arrangement, single-screen mode and the deferred requests.
#include <gtest/gtest.h>

#include <QDragEnterEvent>
#include <QGridLayout>
#include <QGuiApplication>
#include <QMimeData>
#include <QTest>

#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "base/gmhelper/gm_interval.h"
#include "center_widget.h"
#include "gui_test_util.h"

namespace {

using gui_test::record;

constexpr int kCell = 40;  // a 960 x 480 area gives 40-pixel cells

QRect cell_rect(const GridCell& c) {
  return QRect(c.column * kCell, c.row * kCell, c.column_span * kCell, c.row_span * kCell);
}

struct Center : ::testing::Test {
  Center() {
    center.resize(24 * kCell, 12 * kCell);
    center.show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&center, kExposeCap));
    CenterWidget::PlayerRequests requests;
    requests.set_single_window_mode = [this](int user, int type) {
      calls.push_back("single " + std::to_string(user) + " " + std::to_string(type));
      return taken();
    };
    requests.set_big_stream_window_mode = [this](int user, int type) {
      calls.push_back("big " + std::to_string(user) + " " + std::to_string(type));
      return taken();
    };
    requests.set_small_stream_window_mode = [this] {
      calls.push_back("small");
      return taken();
    };
    center.set_player_requests(requests);
  }

  // The display windows are native: the X server confirms each of their
  // moves, and a confirmation that comes late puts a window back at its
  // earlier place until the last one arrives. sync() waits until the server
  // has answered everything asked of it and delivers the answers.
  void settle() {
    center.layout()->activate();
    QGuiApplication::sync();
  }

  std::vector<int> working_users() const {
    std::vector<int> users;
    for (DisplayWidget* w : center.working()) users.push_back(w->user_id);
    return users;
  }

  DisplayWidget* default_of(int user, bool is_data = false) const {
    for (DisplayWidget* w : center.defaults())
      if (w->user_id == user && w->is_data == is_data) return w;
    return nullptr;
  }

  // No window is both in the close pool and placed, and every placed window
  // is shown where its cell says.
  void expect_consistent_grid() {
    settle();
    std::set<DisplayWidget*> placed(center.working().begin(), center.working().end());
    EXPECT_EQ(placed.size(), size_t(center.working().size())) << "a window is placed twice";
    for (DisplayWidget* w : center.working()) {
      EXPECT_TRUE(w->isVisible()) << w->user_id;
      EXPECT_EQ(w->geometry(), cell_rect(w->layout_pos)) << w->user_id;
    }
    EXPECT_EQ(center.close_pool_size() + center.close_in_use(), 8);
  }

  // The core takes a request unless it is to refuse the next `refusals`.
  bool taken() {
    if (refusals == 0) return true;
    --refusals;
    return false;
  }

  CenterWidget center;
  std::vector<std::string> calls;
  int refusals = 0;
};

TEST_F(Center, EqualLayoutPlacesWindowsRowByRow) {
  std::list<WindowsLayout> layout = gui_test::equal_layout(4);
  layout.reverse();
  center.set_window_layout_info(layout);
  EXPECT_TRUE(center.is_equal_grid());
  EXPECT_EQ(working_users(), (std::vector<int>{10000001, 10000002, 10000003, 10000004}));
  expect_consistent_grid();
  EXPECT_EQ(center.working()[3]->geometry(), QRect(12 * kCell, 6 * kCell, 12 * kCell, 6 * kCell));
}

TEST_F(Center, OneLargestWindowGivesTheBigAndSmallGridWithFillers) {
  center.set_window_layout_info({record(10000002, false, 0, 0, 320, 180), record(10000009, true, 320, 0, 960, 720),
                                 record(10000001, false, 0, 180, 320, 180)});
  EXPECT_FALSE(center.is_equal_grid());
  // Column by column, top to bottom, the largest last (the big cell).
  EXPECT_EQ(working_users(), (std::vector<int>{10000002, 10000001, 10000009}));
  expect_consistent_grid();
  EXPECT_EQ(center.working()[2]->geometry(), QRect(6 * kCell, 0, 18 * kCell, 12 * kCell));
  DisplayWidget* filler = center.fillers()[0];
  EXPECT_TRUE(filler->isVisible());
  EXPECT_TRUE(filler->is_bk_widget);
  EXPECT_EQ(filler->geometry(), QRect(0, 8 * kCell, 6 * kCell, 4 * kCell));
  EXPECT_FALSE(center.fillers()[1]->isVisible());
}

TEST_F(Center, MoreThanSixWindowsShareAGenericGrid) {
  center.set_window_layout_info(gui_test::equal_layout(9));
  ASSERT_EQ(center.working().size(), 9);
  expect_consistent_grid();
  EXPECT_EQ(center.working()[8]->geometry(), QRect(16 * kCell, 8 * kCell, 8 * kCell, 4 * kCell));
}

TEST_F(Center, AcquireAndReleaseWithCloseWindows) {
  center.set_window_layout_info({record(10000001, false, 0, 0, 400, 240), record(10000002, false, 400, 0, 400, 240),
                                 record(10000003, true, 0, 240, 400, 240)});
  DisplayWidget* first = default_of(10000001);
  ASSERT_NE(first, nullptr);
  const long long handle = first->handle();

  // Not in the recorded layout: nothing.
  EXPECT_EQ(center.acquire_display_widget(10000077, false, true), 0);
  // Any user's data stream goes to the layout's data window.
  EXPECT_EQ(center.acquire_display_widget(10000002, true, true), default_of(10000003, true)->handle());

  // Heard but not seen: a close window in the cell, the participant's handle
  // returned; asking again takes no second close window.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(center.acquire_display_widget(10000001, false, false), handle);
  EXPECT_EQ(center.close_in_use(), 1);
  DisplayWidget* close = center.close_window_of(10000001, false);
  ASSERT_NE(close, nullptr);
  EXPECT_EQ(center.working()[0], close);
  EXPECT_FALSE(first->isVisible());
  expect_consistent_grid();

  // Released as an ordinary window: the participant window is back.
  center.destroy_display_widget(handle, 0);
  EXPECT_EQ(center.working()[0], first);
  EXPECT_EQ(center.close_in_use(), 0);
  EXPECT_FALSE(close->isVisible());
  expect_consistent_grid();

  // The camera closed, then shown again.
  center.destroy_display_widget(handle, 1);
  center.destroy_display_widget(handle, 1);
  EXPECT_EQ(center.close_in_use(), 1);
  EXPECT_TRUE(center.working()[0]->is_close_widget);
  EXPECT_EQ(center.acquire_display_widget(10000001, false, true), handle);
  EXPECT_EQ(center.working()[0], first);
  expect_consistent_grid();

  // A handle no default window has changes nothing.
  center.destroy_display_widget(12345, 1);
  EXPECT_EQ(center.close_in_use(), 0);
  EXPECT_EQ(working_users(), (std::vector<int>{10000001, 10000002, 10000003}));
}

// A stream that could not start on its window gives it back with the
// reason: the tile stays in its cell and says that its picture cannot be
// shown and why, until a new stream takes the window for its render.
TEST_F(Center, ATileWhoseStreamCouldNotStartSaysWhy) {
  struct Case {
    const char* what;
    int kind;
    const char* words;  // in the tile's text; null: no text
  };
  const Case cases[] = {
      {"no OpenGL", kReleaseNoOpenGl, "OpenGL"},
      {"another failure", kReleaseStartFailed, "无法显示画面"},
      {"an ordinary release", kReleaseGiveBack, nullptr},
  };
  center.set_window_layout_info({record(10000001, false, 0, 0, 400, 240), record(10000002, false, 400, 0, 400, 240)});
  DisplayWidget* tile = default_of(10000001);
  ASSERT_NE(tile, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const long long handle = center.acquire_display_widget(10000001, false, true);
    ASSERT_EQ(handle, tile->handle());
    EXPECT_TRUE(tile->notice().isEmpty());
    EXPECT_FALSE(tile->updatesEnabled());  // the render's
    center.destroy_display_widget(handle, c.kind);
    EXPECT_EQ(center.working()[0], tile);
    expect_consistent_grid();
    if (c.words == nullptr) {
      EXPECT_TRUE(tile->notice().isEmpty());
      continue;
    }
    EXPECT_TRUE(tile->notice().contains(QString::fromUtf8(c.words))) << tile->notice().toStdString();
    EXPECT_TRUE(tile->updatesEnabled());
    // The words are painted: light text on the dark panel.
    const QImage shown = tile->grab().toImage();
    int light = 0;
    for (int y = 0; y < shown.height(); ++y)
      for (int x = 0; x < shown.width(); ++x) light += qGray(shown.pixel(x, y)) > 200;
    EXPECT_GT(light, 20);
  }
}

TEST_F(Center, WindowsLeavingTheLayoutGiveTheirCloseWindowBack) {
  center.set_window_layout_info(gui_test::equal_layout(3));
  center.acquire_display_widget(10000003, false, false);
  EXPECT_EQ(center.close_in_use(), 1);
  center.set_window_layout_info(gui_test::equal_layout(2));
  EXPECT_EQ(center.close_in_use(), 0);
  EXPECT_EQ(working_users(), (std::vector<int>{10000001, 10000002}));
  expect_consistent_grid();
  // A participant's window is reused when it comes back.
  DisplayWidget* before = default_of(10000002);
  center.set_window_layout_info(gui_test::equal_layout(4));
  EXPECT_EQ(default_of(10000002), before);
}

TEST_F(Center, UserArrangementStaysUntilTheWindowCountChanges) {
  center.set_window_layout_info(gui_test::equal_layout(3));
  DisplayWidget* a = center.working()[0];
  DisplayWidget* b = center.working()[2];
  const GridCell a_cell = a->layout_pos;
  center.exchange_two_widgets(a, b);
  EXPECT_TRUE(center.is_customer_layout());
  EXPECT_EQ(working_users(), (std::vector<int>{10000003, 10000002, 10000001}));
  EXPECT_EQ(b->layout_pos, a_cell);
  expect_consistent_grid();
  center.set_window_layout_info(gui_test::equal_layout(3));
  EXPECT_EQ(working_users(), (std::vector<int>{10000003, 10000002, 10000001}));
  center.set_window_layout_info(gui_test::equal_layout(2));
  EXPECT_FALSE(center.is_customer_layout());
  EXPECT_EQ(working_users(), (std::vector<int>{10000001, 10000002}));
}

TEST_F(Center, ExchangeOntoTheBigCellAsksForItsBigStream) {
  center.set_window_layout_info({record(10000001, false, 0, 0, 320, 180), record(10000002, false, 0, 180, 320, 180),
                                 record(10000009, false, 320, 0, 960, 720)});
  center.exchange_two_widgets(center.working()[0], center.working()[2]);
  EXPECT_EQ(calls, std::vector<std::string>{"big 10000001 1"});
  EXPECT_TRUE(center.working()[2]->is_max_widget);
}

// A double click switches when its button is released: the switch hides and
// shows the windows, the clicked one among them, which must not happen under
// the held button.
void double_click(QWidget* widget) {
  QTest::mouseDClick(widget, Qt::LeftButton);
  QTest::mouseRelease(widget, Qt::LeftButton);
}

TEST_F(Center, DoubleClickTogglesSingleScreen) {
  center.set_window_layout_info(gui_test::equal_layout(3));
  DisplayWidget* second = center.working()[1];
  QTest::mouseDClick(second, Qt::LeftButton);
  EXPECT_FALSE(center.is_single_screen()) << "switched under the held button";
  EXPECT_TRUE(calls.empty());
  QTest::mouseRelease(second, Qt::LeftButton);
  ASSERT_TRUE(center.is_single_screen());
  EXPECT_FALSE(center.is_pressed());
  ASSERT_EQ(center.working().size(), 1);
  EXPECT_EQ(center.working()[0], second);
  expect_consistent_grid();
  EXPECT_EQ(second->geometry(), QRect(0, 0, 24 * kCell, 12 * kCell));
  EXPECT_EQ(calls, std::vector<std::string>{"single 10000002 1"});
  double_click(second);
  EXPECT_FALSE(center.is_single_screen());
  EXPECT_EQ(working_users(), (std::vector<int>{10000001, 10000002, 10000003}));
  EXPECT_EQ(calls.back(), "small");
  // A plain click after a double click switches nothing.
  QTest::mouseClick(second, Qt::LeftButton);
  EXPECT_FALSE(center.is_single_screen());
  // With one window there is nothing to enlarge.
  center.set_window_layout_info(gui_test::equal_layout(1));
  double_click(center.working()[0]);
  EXPECT_FALSE(center.is_single_screen());
}

// Counts the hides of every display window of a centre.
struct HideCounter : QObject {
  explicit HideCounter(CenterWidget& center) {
    for (DisplayWidget* w : center.findChildren<DisplayWidget*>()) w->installEventFilter(this);
  }
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Hide) ++hides[watched];
    return false;
  }
  std::map<QObject*, int> hides;
};

// A window that stays placed is moved, never hidden and shown again: the
// feed's window changes after a switch to one window would otherwise unmap
// it for a moment, and a double click landing then would be lost.
TEST_F(Center, WindowsThatStayPlacedAreNeverHidden) {
  center.set_window_layout_info(gui_test::equal_layout(3));
  settle();
  DisplayWidget* first = center.working()[0];
  DisplayWidget* second = center.working()[1];
  DisplayWidget* third = center.working()[2];
  HideCounter grid(center);
  center.destroy_display_widget(first->handle(), 1);
  center.acquire_display_widget(10000001, false, true);
  center.set_window_layout_info(gui_test::equal_layout(3));
  settle();
  EXPECT_EQ(grid.hides[second], 0);
  EXPECT_EQ(grid.hides[third], 0);
  expect_consistent_grid();

  double_click(second);
  ASSERT_TRUE(center.is_single_screen());
  HideCounter single(center);
  center.destroy_display_widget(first->handle(), 1);
  center.set_window_layout_info(gui_test::equal_layout(3));
  center.destroy_display_widget(third->handle(), 0);
  settle();
  EXPECT_EQ(single.hides[second], 0);
  ASSERT_EQ(center.working().size(), 1);
  EXPECT_EQ(center.working()[0], second);
  EXPECT_TRUE(second->isVisible());
  EXPECT_FALSE(first->isVisible());
}

// The core refuses a window mode while a seek runs: the grid has switched
// all the same, so the request is asked again at each play position until
// it is taken, and a newer request replaces it.
TEST_F(Center, ARefusedWindowModeIsAskedAgainUntilTaken) {
  center.set_window_layout_info(gui_test::equal_layout(3));
  refusals = 2;
  double_click(center.working()[1]);
  ASSERT_TRUE(center.is_single_screen());
  EXPECT_TRUE(center.window_request_pending());
  center.retry_window_request();
  EXPECT_TRUE(center.window_request_pending());
  center.retry_window_request();
  EXPECT_FALSE(center.window_request_pending());
  EXPECT_EQ(calls, std::vector<std::string>(3, "single 10000002 1"));
  center.retry_window_request();
  EXPECT_EQ(calls.size(), 3u) << "a taken request is not asked again";

  refusals = 1;
  double_click(center.working()[0]);
  ASSERT_FALSE(center.is_single_screen());
  EXPECT_TRUE(center.window_request_pending());
  double_click(center.working()[2]);  // taken at once: the refused one is dropped
  ASSERT_TRUE(center.is_single_screen());
  EXPECT_FALSE(center.window_request_pending());
  const size_t asked = calls.size();
  center.retry_window_request();
  EXPECT_EQ(calls.size(), asked);
  EXPECT_EQ(calls.back(), "single 10000003 1");
}

TEST_F(Center, DragsOfOtherThreadsAreIgnored) {
  center.set_window_layout_info(gui_test::equal_layout(2));
  std::ostringstream this_thread;
  this_thread << std::this_thread::get_id();
  struct Case {
    std::string format;
    bool accepted;
  };
  for (const Case& c : {Case{this_thread.str(), true}, Case{"1", false}, Case{"text/plain", false}}) {
    QMimeData mime;
    mime.setData(QString::fromStdString(c.format), QByteArray());
    QDragEnterEvent enter(QPoint(100, 100), Qt::MoveAction, &mime, Qt::LeftButton, Qt::NoModifier);
    enter.setAccepted(false);
    QCoreApplication::sendEvent(&center, &enter);
    EXPECT_EQ(enter.isAccepted(), c.accepted) << c.format;
    // A drop without a drag started here exchanges nothing.
    QDropEvent drop(QPointF(600, 100), Qt::MoveAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&center, &drop);
    EXPECT_FALSE(center.is_customer_layout());
  }
}

TEST_F(Center, ClearingLeavesNoWindowVisible) {
  center.set_window_layout_info(gui_test::equal_layout(2));
  center.acquire_display_widget(10000001, false, false);
  center.clear_widgets();
  EXPECT_TRUE(center.working().isEmpty());
  EXPECT_EQ(center.close_in_use(), 0);
  EXPECT_EQ(center.close_pool_size(), 8);
  for (DisplayWidget* w : center.findChildren<DisplayWidget*>()) EXPECT_FALSE(w->isVisible());
}

struct Deferred : Center {
  gm::testing::ScopedIntervalScale fast{0.01};

  bool wait(const std::function<bool()>& done) { return QTest::qWaitFor(done, 20000); }
};

TEST_F(Deferred, AcquiredWindowsArePlacedOnceTheRequestsSettle) {
  const long long h1 = center.acquire_display_widget_bk(10000001, false, true);
  ASSERT_NE(h1, 0);
  EXPECT_EQ(center.reserve_count(), 1);
  EXPECT_EQ(center.acquire_display_widget_bk(10000001, false, true), h1);  // repeat: same window, no entry
  EXPECT_EQ(center.acquire_display_widget_bk(10000002, false, true) != 0, true);
  EXPECT_EQ(center.reserve_count(), 2);
  ASSERT_TRUE(wait([&] { return center.reserve_count() == 0; }));
  // A new window goes before the last place, which the big cell takes.
  EXPECT_EQ(working_users(), (std::vector<int>{10000002, 10000001}));
  expect_consistent_grid();
  // A repeat for a placed window answers its handle.
  EXPECT_EQ(center.acquire_display_widget_bk(10000001, false, true), h1);
  EXPECT_EQ(center.reserve_count(), 0);
}

TEST_F(Deferred, TheSeventhWindowIsRefused) {
  for (int i = 0; i < 6; ++i) ASSERT_NE(center.acquire_display_widget_bk(10000001 + i, false, true), 0) << i;
  EXPECT_EQ(center.acquire_display_widget_bk(10000007, false, true), 0);
  ASSERT_TRUE(wait([&] { return center.reserve_count() == 0; }));
  EXPECT_EQ(center.working().size(), 6);
}

TEST_F(Deferred, ReleaseSettlesAndEndsTheDestroyState) {
  const long long h1 = center.acquire_display_widget_bk(10000001, false, true);
  center.acquire_display_widget_bk(10000002, false, true);
  center.acquire_display_widget_bk(10000003, false, true);
  ASSERT_TRUE(wait([&] { return center.reserve_count() == 0; }));
  ASSERT_EQ(working_users(), (std::vector<int>{10000002, 10000003, 10000001}));
  DisplayWidget* popped = center.working()[2];
  center.destroy_display_widget_bk(h1, 0);
  EXPECT_TRUE(center.in_destroy_state());
  // A request that arrives meanwhile is placed, and the state still ends.
  center.acquire_display_widget_bk(10000004, false, true);
  ASSERT_TRUE(wait([&] { return !center.in_destroy_state(); }));
  EXPECT_EQ(working_users(), (std::vector<int>{10000002, 10000004, 10000003}));
  EXPECT_FALSE(popped->isVisible());
  expect_consistent_grid();
}

TEST_F(Deferred, ReleasingAWaitingRequestDropsIt) {
  const long long h = center.acquire_display_widget_bk(10000005, false, true);
  center.destroy_display_widget_bk(h, 0);
  EXPECT_EQ(center.reserve_count(), 0);
  EXPECT_FALSE(center.in_destroy_state());
}

TEST_F(Deferred, ClosedCameraTurnsBackIntoItsWindow) {
  center.acquire_display_widget_bk(10000002, false, true);
  const long long h1 = center.acquire_display_widget_bk(10000001, false, true);
  ASSERT_TRUE(wait([&] { return center.reserve_count() == 0; }));
  ASSERT_EQ(working_users(), (std::vector<int>{10000001, 10000002}));
  center.destroy_display_widget_bk(h1, 1);
  center.destroy_display_widget_bk(h1, 1);
  EXPECT_EQ(center.close_in_use(), 1);
  EXPECT_TRUE(center.working()[0]->is_close_widget);
  EXPECT_EQ(center.acquire_display_widget_bk(10000001, false, true), h1);
  EXPECT_EQ(center.close_in_use(), 0);
  EXPECT_EQ(center.working()[0]->handle(), h1);
  expect_consistent_grid();
  // Closed again, then released for good: the close window goes back to the
  // pool and leaves the grid with its participant.
  center.destroy_display_widget_bk(h1, 1);
  center.destroy_display_widget_bk(h1, 0);
  ASSERT_TRUE(wait([&] { return !center.in_destroy_state(); }));
  EXPECT_EQ(working_users(), (std::vector<int>{10000002}));
  expect_consistent_grid();
}

TEST_F(Deferred, HeardParticipantsWaitAsCloseWindows) {
  const long long h = center.acquire_display_widget_bk(10000001, false, false);
  ASSERT_NE(h, 0);
  EXPECT_EQ(center.close_in_use(), 1);
  EXPECT_EQ(center.acquire_display_widget_bk(10000001, false, false), h);
  ASSERT_TRUE(wait([&] { return center.reserve_count() == 0; }));
  ASSERT_EQ(center.working().size(), 1);
  EXPECT_TRUE(center.working()[0]->is_close_widget);
  expect_consistent_grid();
}

}  // namespace
