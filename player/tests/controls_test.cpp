// The small controls: the progress bar's painting (track, buffered range,
// played part, knob) and its mouse handling, picture buttons, the volume
// popup's level mapping and the bottom bar's times.
#include <gtest/gtest.h>

#include <QEnterEvent>
#include <QLabel>
#include <QSignalSpy>
#include <QTest>

#include "control/base_button.h"
#include "control/base_slider.h"
#include "control/progress_bar.h"
#include "control/volume_adjust_widget.h"
#include "gui_test_util.h"
#include "standarddialog/transparent_bottom.h"

namespace {

using gui_test::grab;
using gui_test::near_colour;

// Drives the player's small controls as real widgets: events and slot calls go in, then the
// painted pixels, knob position, getters and signals are checked. Bar values run from 0 to 10000
// and map linearly to pixels, so most expected numbers are that scale worked out for a 680-pixel
// or 70-pixel bar. The horizontal bar tests share a fixture that googletest builds anew for each
// test, while the others build their own widgets. Signal spies must exist before the event they
// count, and taking an entry out empties the count for the next check.
const QColor kTrack(102, 102, 102);
const QColor kCached(177, 186, 196);
const QColor kPlayed(0, 122, 255);

// A shown horizontal bar, 680 by 16, so one pixel is about 14.7 units of progress. Dragging stays
// disabled until a test enables it.
struct PlayBar : ::testing::Test {
  PlayBar() {
    bar.set_bar_style(false, 680, 16);
    bar.show();
    // EXPECT, since ASSERT returns from the function and cannot be used in a constructor.
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&bar, kExposeCap));
  }
  ProgressBar bar;
};

TEST_F(PlayBar, PaintsTrackBufferedRangeAndPlayedPart) {
  // 2000 * 680 / 10000 = 136 and 6000 gives 408; the end is exclusive, so 407 is the last buffered
  // column and 408 is track again.
  bar.set_cache_progress_slot(2000, 6000);  // columns 136..407
  bar.set_progress_slot(1000);              // columns 0..67
  QCoreApplication::processEvents();
  const QImage image = grab(&bar);
  gui_test::save_picture(image, "player_progress_bar_cached");
  const int row = 7;  // inside the 4-pixel track, rows 6..9
  EXPECT_TRUE(near_colour(image, 30, row, kPlayed));
  // Column 100 lies between the knob, which starts at 68, and the buffered range, so plain track
  // must show there.
  EXPECT_TRUE(near_colour(image, 100, row, kTrack));
  EXPECT_TRUE(near_colour(image, 136, row, kCached));
  EXPECT_TRUE(near_colour(image, 407, row, kCached));
  EXPECT_TRUE(near_colour(image, 408, row, kTrack));
  EXPECT_TRUE(near_colour(image, 600, row, kTrack));
  EXPECT_EQ(bar.get_slider()->pos(), QPoint(68, 0));
}

// The two ranges overlap here: played ends at 3000 * 680 / 10000 = 204, buffered at 340. Column
// 150 is in both and must show the played colour; 250 is in the buffered range alone.
TEST_F(PlayBar, PlayedPartCoversTheBufferedRange) {
  bar.set_cache_progress_slot(0, 5000);
  bar.set_progress_slot(3000);
  QCoreApplication::processEvents();
  const QImage image = grab(&bar);
  EXPECT_TRUE(near_colour(image, 150, 7, kPlayed));
  EXPECT_TRUE(near_colour(image, 250, 7, kCached));
}

TEST_F(PlayBar, KnobPositionsAtTheEnds) {
  struct Case {
    int progress;
    QPoint knob;
  };
  // 0: one pixel left of the bar; the end: w - kw + 1; values past 10000
  // paint like 10000 and are kept as given.
  for (const Case& c : {Case{0, {-1, 0}}, Case{10000, {665, 0}}, Case{12000, {665, 0}}, Case{5000, {340, 0}}}) {
    bar.set_progress_slot(c.progress);
    // Paints the bar before the knob is read, so the position belongs to this progress value.
    grab(&bar);
    EXPECT_EQ(bar.get_slider()->pos(), c.knob) << c.progress;
    EXPECT_EQ(bar.get_progress(), c.progress);
  }
  bar.set_progress_slot(10000);
  // The knob starts at 665 here, so column 660 is still bar. At 0 the knob reaches column 14 at
  // most, which leaves column 20 clear.
  EXPECT_TRUE(near_colour(grab(&bar), 660, 7, kPlayed));
  bar.set_progress_slot(0);
  EXPECT_TRUE(near_colour(grab(&bar), 20, 7, kTrack));
}

TEST_F(PlayBar, ClickAndDragReportTheValueOnRelease) {
  // A fresh bar ignores drags, so without this call no value would be reported.
  bar.set_drag_disabled(false);
  QSignalSpy drags(&bar, &ProgressBar::drag_slider_signal);
  // A plain click seeks.
  QTest::mouseClick(&bar, Qt::LeftButton, {}, QPoint(170, 8));
  ASSERT_EQ(drags.count(), 1);
  // 170 * 10000 / 680 = 2500.
  EXPECT_EQ(drags.takeFirst().at(0).toInt(), 2500);
  // Dragging past either end gives the end; only the release reports.
  struct Case {
    int to_x;
    int expected;
  };
  for (const Case& c : {Case{-50, 0}, Case{900, 10000}, Case{340, 5000}}) {
    QTest::mousePress(&bar, Qt::LeftButton, {}, QPoint(100, 8));
    // Built by hand so that it carries the held left button; as in any Qt move event, the button
    // that caused it is NoButton. sendEvent delivers it before returning, so the count below
    // already reflects the move.
    QMouseEvent move(QEvent::MouseMove, QPointF(c.to_x, 8), bar.mapToGlobal(QPointF(c.to_x, 8)), Qt::NoButton,
                     Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&bar, &move);
    EXPECT_EQ(drags.count(), 0);
    QTest::mouseRelease(&bar, Qt::LeftButton, {}, QPoint(c.to_x, 8));
    ASSERT_EQ(drags.count(), 1) << c.to_x;
    EXPECT_EQ(drags.takeFirst().at(0).toInt(), c.expected) << c.to_x;
  }
}

// While the button is down the user owns the value: otherwise playback would pull the knob away in
// mid-drag. The release sets the value itself, 340 * 10000 / 680 = 5000, and from then on
// positions are accepted again.
TEST_F(PlayBar, PlayPositionsAreDroppedWhileTheUserHoldsTheBar) {
  bar.set_drag_disabled(false);
  bar.set_progress_slot(1000);
  QTest::mousePress(&bar, Qt::LeftButton, {}, QPoint(340, 8));
  bar.set_progress_slot(9000);
  EXPECT_NE(bar.get_progress(), 9000);
  QTest::mouseRelease(&bar, Qt::LeftButton, {}, QPoint(340, 8));
  EXPECT_EQ(bar.get_progress(), 5000);
  bar.set_progress_slot(9000);
  EXPECT_EQ(bar.get_progress(), 9000);
}

// Dragging is left disabled as in a fresh bar. A press still blocks incoming positions, so 1000
// survives both the 2000 and the release at 510, and moves still emit the hover signal.
TEST_F(PlayBar, DisabledDraggingChangesNothingButStillHolds) {
  QSignalSpy drags(&bar, &ProgressBar::drag_slider_signal);
  QSignalSpy hovers(&bar, &ProgressBar::mouse_hove_progressbar);
  bar.set_progress_slot(1000);
  QTest::mousePress(&bar, Qt::LeftButton, {}, QPoint(500, 8));
  bar.set_progress_slot(2000);  // dropped: the bar is held
  QMouseEvent move(QEvent::MouseMove, QPointF(510, 8), bar.mapToGlobal(QPointF(510, 8)), Qt::NoButton,
                   Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(&bar, &move);
  QTest::mouseRelease(&bar, Qt::LeftButton, {}, QPoint(510, 8));
  EXPECT_EQ(drags.count(), 0);
  EXPECT_GE(hovers.count(), 1);
  EXPECT_EQ(bar.get_progress(), 1000);
}

TEST_F(PlayBar, PressOnTheKnobIsAPressOnTheBar) {
  bar.set_drag_disabled(false);
  bar.set_progress_slot(5000);
  // Puts the knob at x 340 for progress 5000; the value expected at the end depends on that place.
  grab(&bar);
  QSignalSpy drags(&bar, &ProgressBar::drag_slider_signal);
  BaseSlider* knob = bar.get_slider();
  QTest::mousePress(knob, Qt::LeftButton, {}, QPoint(8, 8));
  bar.set_progress_slot(100);
  EXPECT_EQ(bar.get_progress(), 5000);
  QTest::mouseRelease(knob, Qt::LeftButton, {}, QPoint(8, 8));
  ASSERT_EQ(drags.count(), 1);
  // The press is at x 8 inside the knob, so x 348 on the bar: 3480000 / 680 gives 5117 in integer
  // division.
  EXPECT_EQ(drags.takeFirst().at(0).toInt(), (340 + 8) * 10000 / 680);
}

// The vertical bar measures from the bottom and, unlike the horizontal one, reports during the
// move and adds nothing on release.
TEST(VerticalBar, FillsFromTheBottomAndReportsEveryStep) {
  ProgressBar bar;
  bar.set_bar_style(true, 16, 70);
  bar.set_drag_disabled(false);
  bar.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&bar, kExposeCap));
  bar.set_progress_slot(5000);
  const QImage image = grab(&bar);
  // 5000 fills 35 of the 70 rows, rows 35 to 69, so row 60 is played and row 5 is track.
  EXPECT_TRUE(near_colour(image, 7, 60, kPlayed));
  EXPECT_TRUE(near_colour(image, 7, 5, kTrack));
  // The 16-pixel knob sits on top of the filled part: 70 - 16 - 35 = 19, covering rows 19 to 34.
  EXPECT_EQ(bar.get_slider()->pos(), QPoint(0, 70 - 16 - 35));
  QSignalSpy drags(&bar, &ProgressBar::drag_slider_signal);
  QTest::mousePress(&bar, Qt::LeftButton, {}, QPoint(8, 35));
  QMouseEvent move(QEvent::MouseMove, QPointF(8, 14), bar.mapToGlobal(QPointF(8, 14)), Qt::NoButton, Qt::LeftButton,
                   Qt::NoModifier);
  QCoreApplication::sendEvent(&bar, &move);
  ASSERT_EQ(drags.count(), 1);
  // (70 - 14) * 10000 / 70 = 8000. The count of one also shows that the press alone reported
  // nothing.
  EXPECT_EQ(drags.takeFirst().at(0).toInt(), 8000);
  QTest::mouseRelease(&bar, Qt::LeftButton, {}, QPoint(8, 14));
  EXPECT_EQ(drags.count(), 1);
}

TEST(BaseButtonTest, PicturesSizeAndStates) {
  BaseButton button;
  EXPECT_FALSE(button.reinitialise(QString(), QStringLiteral(":/image/resource/v2_play.png")));
  EXPECT_EQ(button.get_image_size(), QSize(0, 0));
  ASSERT_TRUE(button.reinitialise(QStringLiteral(":/image/resource/v2_play_mid.png"),
                                QStringLiteral(":/image/resource/v2_play_mid.png")));
  // The button takes its size from the picture, which puts the middle at (35, 35).
  EXPECT_EQ(button.size(), QSize(70, 70));
  // Disabled without a disabled picture: only the background, the same
  // colour in the middle as in the corner.
  button.setEnabled(false);
  const QImage disabled = grab(&button);
  EXPECT_EQ(disabled.pixelColor(35, 35), disabled.pixelColor(0, 0));
  button.setEnabled(true);
  const QImage enabled = grab(&button);
  EXPECT_NE(enabled.pixelColor(35, 35), enabled.pixelColor(0, 0));
}

TEST(BaseButtonTest, ClicksStayWithTheButtonAndToggle) {
  QWidget parent;
  // Owned by the parent, which deletes it at the end of the test.
  auto* button = new BaseButton(&parent);
  button->reinitialise(QStringLiteral(":/image/resource/v2_play.png"), QStringLiteral(":/image/resource/v2_play.png"));
  parent.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&parent, kExposeCap));
  QSignalSpy clicks(button, &BaseWidget::clicked_signal);
  QTest::mouseClick(button, Qt::LeftButton);
  EXPECT_EQ(clicks.count(), 1);
  EXPECT_TRUE(button->is_toggled());
  QTest::mouseRelease(button, Qt::LeftButton);  // a release without a press
  EXPECT_EQ(clicks.count(), 1);
  // The toggle flips on a release even without a press, whereas the clicked signal needs both.
  EXPECT_FALSE(button->is_toggled());
}

// Stands in for the system volume. The setter only records the request and answers by `fail`; it
// does not write `level`, so a popup's new level comes from its own bookkeeping.
struct FakeVolume {
  int level = 40;
  bool fail = false;
  std::vector<int> set_calls;
  // Both callbacks capture `this`, so the fake must outlive the popup and stay where it is. In
  // exchange, a test can change `fail` after the popup is built.
  VolumeAdjustWidget::VolumeControl control() {
    return {[this] { return level; },
            [this](int l) {
              set_calls.push_back(l);
              return !fail;
            }};
  }
};

TEST(VolumePopup, SliderPositionsMapToLevels) {
  FakeVolume fake;
  VolumeAdjustWidget popup(fake.control());
  EXPECT_EQ(popup.level(), 40);
  EXPECT_EQ(popup.label()->text(), "40");
  // The starting level is read through the callback and shown on the slider at 100 units per
  // level.
  EXPECT_EQ(popup.slider()->get_progress(), 4000);
  QSignalSpy mutes(&popup, &VolumeAdjustWidget::audio_mute_signal);
  struct Case {
    int pos;
    int level;
    bool muted;
  };
  // Positions are clamped and divided by 100, rounding down: 5099 gives 50, and 50 gives 0, which
  // mutes. Each row must differ in level from the one before, because an unchanged level triggers
  // neither a setter call nor a signal.
  for (const Case& c : {Case{50, 0, true}, Case{100, 1, false}, Case{5099, 50, false}, Case{-7, 0, true},
                        Case{20000, 100, false}}) {
    popup.drag_slider_slot(c.pos);
    EXPECT_EQ(popup.level(), c.level) << c.pos;
    ASSERT_EQ(fake.set_calls.back(), c.level);
    EXPECT_EQ(mutes.takeLast().at(0).toBool(), c.muted) << c.pos;
  }
  // The same level again changes nothing.
  const size_t calls = fake.set_calls.size();
  popup.drag_slider_slot(10000);
  EXPECT_EQ(fake.set_calls.size(), calls);
  // Each row above took one entry out, so zero means that every change emitted exactly once and
  // the repeat not at all.
  EXPECT_EQ(mutes.count(), 0);
}

TEST(VolumePopup, FailuresLeaveTheLevel) {
  FakeVolume fake;
  // A negative reading counts as unknown: the popup holds level 0 but leaves the label empty
  // instead of showing a number.
  fake.level = -1;
  VolumeAdjustWidget popup(fake.control());
  EXPECT_EQ(popup.level(), 0);
  EXPECT_TRUE(popup.label()->text().isEmpty());
  fake.fail = true;
  QSignalSpy mutes(&popup, &VolumeAdjustWidget::audio_mute_signal);
  // Would be level 70; since the setter reports failure, the level stays and no mute signal goes
  // out.
  popup.drag_slider_slot(7000);
  EXPECT_EQ(popup.level(), 0);
  EXPECT_EQ(mutes.count(), 0);
}

TEST(VolumePopup, DraggingTheSliderSetsTheVolume) {
  FakeVolume fake;
  VolumeAdjustWidget popup(fake.control());
  popup.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&popup, kExposeCap));
  gui_test::save_picture(grab(&popup), "player_volume_popup");
  ProgressBar* slider = popup.slider();
  QTest::mousePress(slider, Qt::LeftButton, {}, QPoint(8, 35));
  QTest::mouseRelease(slider, Qt::LeftButton, {}, QPoint(8, 35));
  EXPECT_EQ(popup.level(), 50);
  // The whole click leads to a single setter call, at the slider's middle.
  EXPECT_EQ(fake.set_calls, std::vector<int>{50});
}

TEST(BottomBar, TimesRoundUpAndPassADay) {
  TransparentBottom bottom;
  EXPECT_FALSE(bottom.play_button()->isEnabled());
  struct Case {
    long long ms;
    const char* text;
  };
  // Part seconds round up, so 61001 ms is 62 s. Hours do not wrap at a day: 90000000 ms is 90000
  // s, or 25 hours.
  for (const Case& c : {Case{1, "00:00:01"}, Case{0, "00:00:00"}, Case{61000, "00:01:01"}, Case{61001, "00:01:02"},
                        Case{90000000, "25:00:00"}}) {
    bottom.update_cur_time(c.ms);
    EXPECT_EQ(bottom.cur_time_text(), c.text) << c.ms;
  }
  // 3599999 ms rounds up to 3600 s. Having a total time is also what enables the play button,
  // which starts disabled.
  bottom.update_total_time(3599999);
  EXPECT_EQ(bottom.total_time_text(), "01:00:00");
  EXPECT_TRUE(bottom.play_button()->isEnabled());
  EXPECT_TRUE(bottom.export_button()->isEnabled());
}

// Regression: the bar went light grey under the pointer, hiding the play
// button and the times: it keeps its colour in every state.
TEST(BottomBar, KeepsItsColourUnderThePointer) {
  TransparentBottom bottom;
  bottom.resize(1040, 50);
  bottom.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&bottom, kExposeCap));
  const QPoint empty(bottom.width() - 4, bottom.height() - 4);  // the right margin
  EXPECT_EQ(bottom.grab().toImage().pixelColor(empty), QColor("#121212")) << "normal";
  // Sent directly to the widget, so the check does not depend on where the real pointer is.
  QEnterEvent enter{QPointF(empty), QPointF(empty), QPointF(bottom.mapToGlobal(empty))};
  QCoreApplication::sendEvent(&bottom, &enter);
  EXPECT_EQ(bottom.grab().toImage().pixelColor(empty), QColor("#121212")) << "under the pointer";
}

TEST(BottomBar, PlayStateUnlocksDraggingAndEndStateResets) {
  TransparentBottom bottom;
  ProgressBar* bar = bottom.get_progress_bar();
  bottom.adjust_progress_bar_width(1040);
  // At this width the click at x 340 below lands on the bar's middle.
  EXPECT_EQ(bar->width(), 680);
  bottom.change_play_btn_state(true);
  bar->show();
  bottom.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&bottom, kExposeCap));
  QSignalSpy drags(bar, &ProgressBar::drag_slider_signal);
  QTest::mouseClick(bar, Qt::LeftButton, {}, QPoint(340, 8));
  EXPECT_EQ(drags.count(), 1);
  // Gives the reset something to clear: buffered range, time and, from the click, progress must
  // all be back at zero afterwards.
  bar->set_cache_progress_slot(100, 900);
  bottom.update_cur_time(5000);
  bottom.set_end_state();
  EXPECT_EQ(bottom.cur_time_text(), "00:00:00");
  EXPECT_EQ(bar->get_progress(), 0);
  EXPECT_EQ(bar->get_cache_end(), 0);
}

}  // namespace
