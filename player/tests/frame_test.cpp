// The main window frame: its layout with 1, 4 and 9 participants (pictures
// in test-output/), and the show and hide rules of its overlays and dialogs
// around buffering, pause, the end of playback, errors and the export.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QLayout>
#include <QFile>
#include <QLineEdit>
#include <QPainter>
#include <QScreen>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "base/gmhelper/gm_interval.h"
#include "center_widget.h"
#include "control/base_button.h"
#include "control/message_button.h"
#include "control/progress_bar.h"
#include "control/volume_adjust_widget.h"
#include "gui_test_util.h"
#include "loading_widget.h"
#include "mask_widget.h"
#include "message_dialog.h"
#include "standarddialog/back_frame.h"
#include "standarddialog/standard_dialog.h"
#include "standarddialog/standard_header.h"
#include "standarddialog/transparent_bottom.h"
#include "video_export_dlg.h"

// After every other header: Xlib's macros (None, Bool) break C++ headers.
#include "player/core/tests/x11_pointer.h"

namespace {

// The frame as the player's main window uses it.
class TestWindow : public StandardDialog {
 public:
  TestWindow() {
    setWindowFlags(Qt::FramelessWindowHint);
    resize(1040, 650);
  }
};

struct Frame : ::testing::Test {
  Frame() {
    window.show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&window, kExposeCap));
  }
  void settle() {
    window.layout()->activate();
    window.center_widget()->layout()->activate();
    QCoreApplication::processEvents();
  }
  // Opens the export dialog from the bar over a 59 s recording, its path an
  // existing file in `dir`.
  VideoExportDlg* export_onto_an_existing_file(const QTemporaryDir& dir) {
    const QString existing = dir.path() + "/meeting.mp4";
    EXPECT_TRUE(gui_test::make_empty_file(existing));
    VideoExportDlg* dialog = window.export_dialog();
    dialog->set_total_time(59);
    emit window.bottom()->export_clicked_signal();
    EXPECT_TRUE(dialog->isVisible());
    dialog->path_field()->setText(existing);
    return dialog;
  }
  TestWindow window;
};

// Stands in for the video a render would draw: each participant's window
// gets a picture of its own colour and number.
void paint_participants(CenterWidget* center) {
  int i = 0;
  for (DisplayWidget* w : center->working()) {
    QImage picture(320, 180, QImage::Format_RGB32);
    picture.fill(QColor::fromHsv((i * 47) % 360, 120, 200));
    {
      QPainter painter(&picture);
      QFont font;
      font.setPixelSize(60);
      painter.setFont(font);
      painter.drawText(picture.rect(), Qt::AlignCenter, QString::number(i + 1));
    }
    const QString path = QStringLiteral(PLAYER_PICTURE_DIR "/participant_%1.png").arg(i);
    QDir().mkpath(QStringLiteral(PLAYER_PICTURE_DIR));
    picture.save(path);
    w->setUpdatesEnabled(true);
    w->set_bk_image(path);
    ++i;
  }
}

TEST_F(Frame, LaysOutBarsAndParticipants) {
  window.header()->set_title("周例会 2026-12-13");
  window.bottom()->update_total_time(5400000);
  window.bottom()->get_progress_bar()->set_cache_progress_slot(0, 4000);
  window.bottom()->get_progress_bar()->set_progress_slot(2500);
  for (int n : {1, 4, 9}) {
    window.center_widget()->set_window_layout_info(gui_test::equal_layout(n));
    settle();
    EXPECT_EQ(window.header()->geometry(), QRect(0, 0, 1040, 30));
    EXPECT_EQ(window.center_widget()->geometry(), QRect(0, 30, 1040, 570));
    EXPECT_EQ(window.bottom()->geometry(), QRect(0, 600, 1040, 50));
    ASSERT_EQ(window.center_widget()->working().size(), n);
    for (DisplayWidget* w : window.center_widget()->working()) EXPECT_TRUE(w->isVisible());
    paint_participants(window.center_widget());
    gui_test::save_picture(gui_test::grab(&window), "player_main_window_" + std::to_string(n));
  }
}

TEST_F(Frame, BufferingAndPauseOverlays) {
  window.dc_inited = true;
  window.is_catch_empty = true;
  window.catch_empty_slot(true);
  // The overlay, and the mask with it, come once the buffering has lasted
  // a moment.
  EXPECT_FALSE(window.loading_widget()->isVisible());
  EXPECT_TRUE(QTest::qWaitFor([&] { return window.loading_widget()->isVisible(); }, kExposeCap));
  EXPECT_TRUE(window.loading_widget()->is_animating());
  EXPECT_TRUE(window.mask()->isVisible());
  EXPECT_EQ(window.mask()->geometry(), window.global_rect(false));
  window.loading_widget()->catch_empty_slot(false);
  window.is_catch_empty = false;
  EXPECT_FALSE(window.loading_widget()->isVisible());

  window.paused = true;
  window.play_paused_slot(true);
  BaseButton* pause = window.pause_label();
  EXPECT_TRUE(pause->isVisible());
  const QRect frame = window.global_rect(true);
  EXPECT_EQ(pause->geometry().center(), QRect(frame.topLeft(), QSize(1040 / 2 * 2, 650 / 2 * 2)).center());
  window.play_paused_slot(false);
  EXPECT_FALSE(pause->isVisible());
}

// A buffering that ends before the overlay's delay, or an overlay hidden
// meanwhile (a pause), shows nothing.
TEST_F(Frame, ABufferingOverWithinTheDelayShowsNoOverlay) {
  gm::testing::replace_interval(LoadingWidget::kShowDelay.name(), 1);
  window.dc_inited = true;
  LoadingWidget* loading = window.loading_widget();
  window.catch_empty_slot(true);
  loading->catch_empty_slot(false);
  // Long past the delay: a show still pending would have come.
  QTest::qWait(50);
  EXPECT_FALSE(loading->isVisible());
  EXPECT_FALSE(window.mask()->isVisible());

  window.catch_empty_slot(true);
  window.paused = true;
  window.play_paused_slot(true);
  QTest::qWait(50);
  EXPECT_FALSE(loading->isVisible());
  EXPECT_TRUE(loading->is_animating());
  gm::testing::replace_interval(LoadingWidget::kShowDelay.name(), LoadingWidget::kShowDelay.nominalMs());
}

TEST_F(Frame, MinimisingHidesTheOverlaysUntilRestored) {
  window.dc_inited = true;
  window.is_catch_empty = true;
  window.catch_empty_slot(true);
  ASSERT_TRUE(QTest::qWaitFor([&] { return window.loading_widget()->isVisible(); }, kExposeCap));
  window.setWindowState(Qt::WindowMinimized);
  EXPECT_FALSE(window.loading_widget()->isVisible());
  // Buffering reported while minimised keeps it hidden.
  window.loading_widget()->catch_empty_slot(true);
  EXPECT_FALSE(window.loading_widget()->isVisible());
  EXPECT_TRUE(window.loading_widget()->is_animating());
  window.setWindowState(Qt::WindowNoState);
  EXPECT_TRUE(window.loading_widget()->isVisible());
}

TEST_F(Frame, AnOpenExportDialogHoldsBackTheOverlays) {
  window.dc_inited = true;
  emit window.bottom()->export_clicked_signal();
  EXPECT_TRUE(window.top_widget_open());
  EXPECT_TRUE(window.export_dialog()->isVisible());
  EXPECT_EQ(window.mask()->geometry(), window.global_rect(true));
  window.is_catch_empty = true;
  window.catch_empty_slot(true);
  EXPECT_FALSE(window.loading_widget()->isVisible());
  window.play_over_state_slot();
  EXPECT_TRUE(window.play_over);
  EXPECT_FALSE(window.pause_label()->isVisible());
  // Closing the dialog shows the end-of-playback pause picture.
  emit window.export_dialog()->export_close_signal();
  EXPECT_FALSE(window.top_widget_open());
  EXPECT_TRUE(window.pause_label()->isVisible());
}

TEST_F(Frame, ErrorMessageReplacesAndRestoresTheExportDialog) {
  emit window.bottom()->export_clicked_signal();
  ASSERT_TRUE(window.export_dialog()->isVisible());
  window.play_error_slot("导出失败：磁盘空间不足");
  EXPECT_TRUE(window.export_dlg_was_visible());
  EXPECT_FALSE(window.export_dialog()->isVisible());
  ASSERT_TRUE(window.message_dialog()->isVisible());
  EXPECT_EQ(window.message_dialog()->text(), "导出失败：磁盘空间不足");
  EXPECT_EQ(window.message_dialog()->geometry().center(), window.global_rect(true).center());
  emit window.message_dialog()->close_msg_dlg_signal();
  EXPECT_TRUE(window.export_dialog()->isVisible());
}

// Regression: closing the "file exists" message showed the export dialog
// again with the range reset, and the second press exported the whole
// recording over the old file.
TEST_F(Frame, TheReplaceQuestionKeepsTheRangeChosen) {
  QTemporaryDir dir;
  VideoExportDlg* dialog = export_onto_an_existing_file(dir);
  dialog->start_field()->setText("00:00:05");
  dialog->end_field()->setText("00:00:09");
  QSignalSpy configs(dialog, &VideoExportDlg::export_config_signal);
  dialog->config_btn_clicked_slot();
  ASSERT_TRUE(window.message_dialog()->isVisible());
  EXPECT_FALSE(dialog->isVisible());
  emit window.message_dialog()->close_msg_dlg_signal();
  ASSERT_TRUE(dialog->isVisible());
  dialog->config_btn_clicked_slot();
  ASSERT_EQ(configs.count(), 1);
  EXPECT_EQ(configs.at(0).at(0).toLongLong(), 5);
  EXPECT_EQ(configs.at(0).at(1).toLongLong(), 9);
  // The user opening the dialog anew starts from the whole recording.
  dialog->hide();
  emit window.bottom()->export_clicked_signal();
  EXPECT_EQ(dialog->start_field()->text(), "00:00:00");
  EXPECT_EQ(dialog->end_field()->text(), "00:00:59");
}

// Regression: without a compositor, closing the replace question brought the
// export dialog back, and the mask that came with it took its picture from
// the screen while the question was still there: the mask showed the
// question over the window after it had gone. The mask shows the window's
// own picture, shaded, where the question was.
TEST_F(Frame, TheMaskShowsNoQuestionJustClosed) {
  window.center_widget()->set_window_layout_info(gui_test::equal_layout(4));
  settle();
  paint_participants(window.center_widget());
  QTemporaryDir dir;
  VideoExportDlg* dialog = export_onto_an_existing_file(dir);
  dialog->config_btn_clicked_slot();
  MessageDialog* question = window.message_dialog();
  ASSERT_TRUE(question->isVisible());
  ASSERT_TRUE(QTest::qWaitForWindowExposed(question, kExposeCap));
  const QRect where(question->mapToGlobal(QPoint(0, 0)), question->size());
  // The question's paint has reached the screen.
  const QImage question_picture = gui_test::grab(question);
  const QPoint middle = where.center();
  const auto question_on_screen = [&] {
    QCoreApplication::processEvents();
    const QImage pixel = QGuiApplication::primaryScreen()->grabWindow(0, middle.x(), middle.y(), 1, 1).toImage();
    return !pixel.isNull() &&
           gui_test::near_colour(pixel, 0, 0, question_picture.pixelColor(middle - where.topLeft()));
  };
  for (int round = 0; round < 500 && !question_on_screen(); ++round)
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  ASSERT_TRUE(question_on_screen());

  QTest::mouseClick(question->confirm_button(), Qt::LeftButton);
  ASSERT_TRUE(dialog->isVisible());
  MaskWidget* mask = window.mask();
  ASSERT_TRUE(mask->isVisible());
  const QImage shown = gui_test::grab(mask);
  const QImage covered = gui_test::grab(mask->main_window());
  ASSERT_EQ(shown.size(), covered.size());
  const QPoint origin = mask->main_window()->mapToGlobal(QPoint(0, 0));
  // The question's middle and its corners, a little inside.
  for (const QPoint global : {middle, where.topLeft() + QPoint(3, 3), where.bottomRight() - QPoint(3, 3)}) {
    const QPoint at = global - origin;
    EXPECT_TRUE(gui_test::near_colour(shown, at.x(), at.y(), gui_test::under_mask(covered.pixelColor(at))))
        << "where the question was, at " << at.x() << "," << at.y();
  }
  // What the user sees once the mask has reached the screen.
  const QPoint aside(10, window.height() / 2);
  const auto mask_on_screen = [&] {
    QCoreApplication::processEvents();
    const QPoint at = origin + aside;
    const QImage pixel = QGuiApplication::primaryScreen()->grabWindow(0, at.x(), at.y(), 1, 1).toImage();
    return !pixel.isNull() && gui_test::near_colour(pixel, 0, 0, shown.pixelColor(aside));
  };
  for (int round = 0; round < 500 && !mask_on_screen(); ++round)
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  EXPECT_TRUE(mask_on_screen());
  gui_test::save_picture(QGuiApplication::primaryScreen()
                             ->grabWindow(0, origin.x(), origin.y(), window.width(), window.height())
                             .toImage(),
                         "mask_after_the_replace_question");
  dialog->hide();
}

TEST_F(Frame, EndOfPlaybackWhileMaximisedReturnsToTheNormalSize) {
  QMetaObject::invokeMethod(&window, "max_clicked_slot");
  EXPECT_TRUE(window.is_maximized_state());
  EXPECT_EQ(window.geometry(), QGuiApplication::primaryScreen()->availableGeometry());
  window.center_widget()->set_window_layout_info(gui_test::equal_layout(2));
  window.play_over_state_slot();
  EXPECT_FALSE(window.is_maximized_state());
  EXPECT_EQ(window.size(), QSize(1040, 650));
  EXPECT_TRUE(window.center_widget()->working().isEmpty());
  EXPECT_EQ(window.bottom()->cur_time_text(), "00:00:00");
}

TEST_F(Frame, FullScreenDetachesTheBars) {
  QMetaObject::invokeMethod(&window, "full_screen_slot");
  EXPECT_TRUE(window.is_full_screen_state());
  EXPECT_EQ(window.header()->parent(), nullptr);
  EXPECT_FALSE(window.header()->isVisible());
  EXPECT_FALSE(window.bottom()->isVisible());
  QMetaObject::invokeMethod(&window, "full_screen_slot");
  EXPECT_FALSE(window.is_full_screen_state());
  EXPECT_EQ(window.header()->parent(), &window);
  settle();
  EXPECT_TRUE(window.bottom()->isVisible());
  EXPECT_EQ(window.size(), QSize(1040, 650));
}

void move_mouse(QWidget* widget, QPoint to, Qt::MouseButtons buttons) {
  QMouseEvent move(QEvent::MouseMove, QPointF(to), widget->mapToGlobal(QPointF(to)), Qt::NoButton, buttons,
                   Qt::NoModifier);
  QCoreApplication::sendEvent(widget, &move);
}

TEST_F(Frame, FullScreenBarsFollowTheMouseUnlessPaused) {
  QMetaObject::invokeMethod(&window, "full_screen_slot");
  const int h = window.height();
  move_mouse(&window, QPoint(300, h - 5), Qt::NoButton);
  EXPECT_TRUE(window.bottom()->isVisible());
  EXPECT_FALSE(window.header()->isVisible());
  move_mouse(&window, QPoint(300, 5), Qt::NoButton);
  EXPECT_TRUE(window.header()->isVisible());
  EXPECT_FALSE(window.bottom()->isVisible());
  window.paused = true;
  move_mouse(&window, QPoint(300, h - 5), Qt::NoButton);
  EXPECT_TRUE(window.header()->isVisible());
  EXPECT_FALSE(window.bottom()->isVisible());
}

TEST_F(Frame, DraggingTheWindowShowsTheOutlineOnlyWhenItMayMove) {
  const QPoint before = window.pos();
  QTest::mousePress(&window, Qt::LeftButton, {}, QPoint(500, 10));
  move_mouse(&window, QPoint(540, 30), Qt::LeftButton);
  EXPECT_TRUE(window.back_frame()->isVisible());
  EXPECT_EQ(window.back_frame()->pos(), window.mapToGlobal(QPoint(40, 20)));
  QTest::mouseRelease(&window, Qt::LeftButton, {}, QPoint(540, 30));
  EXPECT_FALSE(window.back_frame()->isVisible());
  EXPECT_EQ(window.pos(), before + QPoint(40, 20));
  // Maximised, the window stays where it is.
  QMetaObject::invokeMethod(&window, "max_clicked_slot");
  QTest::mousePress(&window, Qt::LeftButton, {}, QPoint(500, 10));
  move_mouse(&window, QPoint(540, 30), Qt::LeftButton);
  EXPECT_FALSE(window.back_frame()->isVisible());
  QTest::mouseRelease(&window, Qt::LeftButton, {}, QPoint(540, 30));
}

TEST_F(Frame, APressOnTheCentreDoesNotMoveTheWindow) {
  window.center_widget()->set_window_layout_info(gui_test::equal_layout(1));
  settle();
  CenterWidget* center = window.center_widget();
  QTest::mousePress(center, Qt::LeftButton, {}, QPoint(500, 200));
  EXPECT_TRUE(center->is_pressed());
  move_mouse(&window, QPoint(502, 232), Qt::LeftButton);
  EXPECT_FALSE(window.back_frame()->isVisible());
  QTest::mouseRelease(center, Qt::LeftButton, {}, QPoint(501, 201));
  EXPECT_FALSE(center->is_pressed());
}

// A press whose release this window never saw (it went to another window,
// or was lost with a window hidden under the pointer) ends with the next
// move that holds no button: no outline follows, the centre starts no drag.
TEST_F(Frame, AMoveWithoutTheButtonEndsAPressWhoseReleaseWentElsewhere) {
  window.center_widget()->set_window_layout_info(gui_test::equal_layout(1));
  settle();
  CenterWidget* center = window.center_widget();
  const QPoint before = window.pos();
  struct Case {
    const char* where;
    QWidget* pressed;
    QPoint at;  // in `pressed`
  };
  for (const Case& c : {Case{"title bar", &window, QPoint(500, 10)}, Case{"centre", center, QPoint(500, 200)}}) {
    QTest::mousePress(c.pressed, Qt::LeftButton, {}, c.at);
    move_mouse(c.pressed, c.at + QPoint(1, 1), Qt::NoButton);
    EXPECT_FALSE(center->is_pressed()) << c.where;
    // Held again without a press of this window: still nothing moves.
    move_mouse(&window, QPoint(540, 30), Qt::LeftButton);
    EXPECT_FALSE(window.back_frame()->isVisible()) << c.where;
    QTest::mouseRelease(&window, Qt::LeftButton, {}, QPoint(540, 30));
    EXPECT_EQ(window.pos(), before) << c.where;
  }
}

// Clicks through the X server, as a person's arrive: each participant's
// window is a native child window, and what happens to it between a press
// and its release decides where the release goes (events sent straight to a
// widget never show that).
TEST_F(Frame, ClicksOnParticipantsLeaveNoButtonHeld) {
  const std::unique_ptr<Display, int (*)(Display*)> connection(XOpenDisplay(nullptr), XCloseDisplay);
  ASSERT_NE(connection, nullptr);
  Display* display = connection.get();
  // The releases and moves the application has taken, where.
  struct Taken : QObject {
    bool eventFilter(QObject* watched, QEvent* event) override {
      if (watched->isWidgetType() && (event->type() == QEvent::MouseButtonRelease || event->type() == QEvent::MouseMove))
        seen.push_back({event->type(), static_cast<QMouseEvent*>(event)->globalPosition().toPoint()});
      return false;
    }
    std::vector<std::pair<QEvent::Type, QPoint>> seen;
  } events;
  QCoreApplication::instance()->installEventFilter(&events);
  // The application has taken an event of `type` at `local` of the window.
  const auto arrived = [&](QEvent::Type type, QPoint local) {
    const QPoint global = window.mapToGlobal(local);
    return QTest::qWaitFor(
        [&] {
          return std::find(events.seen.begin(), events.seen.end(), std::make_pair(type, global)) != events.seen.end();
        },
        kExposeCap);
  };
  CenterWidget* center = window.center_widget();
  center->set_window_layout_info(gui_test::equal_layout(4));
  settle();
  ASSERT_EQ(center->working().size(), 4);
  for (DisplayWidget* w : center->working()) ASSERT_TRUE(QTest::qWaitForWindowExposed(w, kExposeCap));
  const QPoint before = window.pos();
  const auto centre_of = [&](int i) {
    const DisplayWidget* w = center->working()[i];
    return w->mapTo(&window, w->rect().center());
  };
  struct Case {
    const char* what;
    QPoint at;
    int clicks;
    bool single_after;
  };
  // Each at another place, so that no click makes a double click with the
  // one before. The double clicks change the window mode, which hides and
  // shows the windows under the pointer.
  const QPoint enlarged(center->x() + center->width() / 2, center->y() + center->height() / 2);
  for (const Case& c : {Case{"click", centre_of(0), 1, false}, Case{"double click", centre_of(3), 2, true},
                        Case{"double click on the enlarged", enlarged, 2, false}}) {
    events.seen.clear();
    player_test::click(display, window.winId(), c.at.x(), c.at.y(), c.clicks);
    XSync(display, False);
    ASSERT_TRUE(arrived(QEvent::MouseButtonRelease, c.at)) << c.what;
    ASSERT_TRUE(QTest::qWaitFor([&] { return center->is_single_screen() == c.single_after; }, kExposeCap)) << c.what;
    // The last release has reached the centre.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !center->is_pressed(); }, kExposeCap)) << c.what;
    // The next moves, within the participants and over the title bar, drag
    // nothing.
    for (QPoint to : {c.at + QPoint(30, 20), QPoint(500, 10)}) {
      player_test::move_pointer(display, window.winId(), to.x(), to.y());
      XSync(display, False);
      ASSERT_TRUE(arrived(QEvent::MouseMove, to)) << c.what;
      EXPECT_FALSE(window.back_frame()->isVisible()) << c.what << " then a move to " << to.x() << "," << to.y();
      EXPECT_FALSE(center->is_pressed()) << c.what;
    }
    EXPECT_EQ(window.pos(), before) << c.what;
  }
  QCoreApplication::instance()->removeEventFilter(&events);
}

TEST_F(Frame, VolumePopupTogglesAndAReleaseHidesIt) {
  emit window.bottom()->volume_clicked_signal();
  EXPECT_TRUE(window.volume_widget()->isVisible());
  emit window.bottom()->volume_clicked_signal();
  EXPECT_FALSE(window.volume_widget()->isVisible());
  emit window.bottom()->volume_clicked_signal();
  QTest::mouseClick(&window, Qt::LeftButton, {}, QPoint(500, 10));
  EXPECT_FALSE(window.volume_widget()->isVisible());
}

TEST_F(Frame, ResetPlayStateClearsEverything) {
  window.dc_inited = true;
  window.paused = true;
  window.is_catch_empty = true;
  window.set_activated(0);
  window.center_widget()->set_window_layout_info(gui_test::equal_layout(3));
  window.play_paused_slot(true);
  window.reset_play_state();
  EXPECT_FALSE(window.dc_inited);
  EXPECT_FALSE(window.paused);
  EXPECT_FALSE(window.is_catch_empty);
  EXPECT_TRUE(window.activated());
  EXPECT_FALSE(window.pause_label()->isVisible());
  EXPECT_TRUE(window.center_widget()->working().isEmpty());
}

// The player core's feed threads reach the widgets only by slot name, with
// the argument types the core passes.
TEST_F(Frame, SlotsAnswerInvocationsByNameFromAFeedThread) {
  window.dc_inited = true;
  CenterWidget* center = window.center_widget();
  ProgressBar* bar = window.bottom()->get_progress_bar();
  std::atomic<long long> handle{-1};
  std::atomic<bool> done{false};
  std::atomic<bool> all_found{true};
  std::thread feed([&] {
    const auto check = [&](bool ok) { all_found = all_found && ok; };
    check(QMetaObject::invokeMethod(center, "set_window_layout_info", Qt::QueuedConnection,
                                    Q_ARG(std::list<WindowsLayout>, gui_test::equal_layout(2))));
    long long h = 0;
    check(QMetaObject::invokeMethod(center, "acquire_display_widget", Qt::BlockingQueuedConnection,
                                    Q_RETURN_ARG(long long, h), Q_ARG(int, 10000002), Q_ARG(bool, false),
                                    Q_ARG(bool, true)));
    handle = h;
    check(QMetaObject::invokeMethod(center, "destroy_display_widget", Qt::QueuedConnection, Q_ARG(long long, h),
                                    Q_ARG(int, 1)));
    check(QMetaObject::invokeMethod(center, "reset_display_window", Qt::AutoConnection));
    check(QMetaObject::invokeMethod(bar, "set_progress_slot", Qt::AutoConnection, Q_ARG(int, 2500)));
    check(QMetaObject::invokeMethod(bar, "set_cache_progress_slot", Qt::AutoConnection, Q_ARG(int, 1000),
                                    Q_ARG(int, 6000)));
    check(QMetaObject::invokeMethod(&window, "catch_empty_slot", Qt::AutoConnection, Q_ARG(bool, true)));
    check(QMetaObject::invokeMethod(window.loading_widget(), "catch_empty_slot", Qt::AutoConnection,
                                    Q_ARG(bool, false)));
    check(QMetaObject::invokeMethod(&window, "cache_empty_in_minimized", Qt::AutoConnection));
    check(QMetaObject::invokeMethod(&window, "play_error_slot", Qt::AutoConnection, Q_ARG(QString, "网络错误")));
    check(QMetaObject::invokeMethod(&window, "play_over_state_slot", Qt::AutoConnection));
    done = true;
  });
  ASSERT_TRUE(QTest::qWaitFor([&] { return done.load(); }, 20000));
  feed.join();
  QCoreApplication::processEvents();
  EXPECT_TRUE(all_found);
  EXPECT_NE(handle.load(), 0);
  EXPECT_TRUE(window.play_over);
  EXPECT_EQ(window.message_dialog()->text(), "网络错误");
  EXPECT_EQ(bar->get_progress(), 0);  // the end of playback came last
  EXPECT_TRUE(center->working().isEmpty());
}

TEST_F(Frame, CloseClosesTheWindow) {
  EXPECT_TRUE(window.close_clicked_slot());
  EXPECT_FALSE(window.isVisible());
}

}  // namespace
