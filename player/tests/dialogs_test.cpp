// The dialogs and the mask: the export dialog's checks, the export state
// dialog's states and ring, the message and question dialogs' buttons, and
// the mask's show and hide rules.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QGuiApplication>
#include <QScreen>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <functional>

#include "control/message_button.h"
#include "control/round_progress_bar.h"
#include "gui_test_util.h"
#include "mask_widget.h"
#include "message_dialog.h"
#include "update_check_dlg.h"
#include "video_export_dlg.h"
#include "video_export_state_dlg.h"

// After every other header: Xlib's macros (None, Bool) break C++ headers.
#include <X11/Xlib.h>

namespace {

struct ExportDialog : ::testing::Test {
  ExportDialog() {
    dialog.set_total_time(3600);
    dialog.show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&dialog, kExposeCap));
  }
  // Fills the fields, presses export and tells what came out: the error
  // message, or "ok".
  QString submit(const QString& start, const QString& end, const QString& path) {
    dialog.start_field()->setText(start);
    dialog.end_field()->setText(end);
    dialog.path_field()->setText(path);
    QSignalSpy errors(&dialog, &VideoExportDlg::export_params_error_signal);
    QSignalSpy configs(&dialog, &VideoExportDlg::export_config_signal);
    dialog.config_btn_clicked_slot();
    EXPECT_EQ(errors.count() + configs.count(), 1);
    if (!configs.isEmpty()) {
      last_config = configs.takeFirst();
      return QStringLiteral("ok");
    }
    return errors.isEmpty() ? QString() : errors.takeFirst().at(0).toString();
  }
  VideoExportDlg dialog;
  QList<QVariant> last_config;
};

TEST_F(ExportDialog, ChecksRangeAndPathInOrder) {
  const QString bad_time = "时间输入不正确,应当遵循00:00:00格式";
  const QString bad_order = "开始时间不能大于等于结束时间！";
  const QString too_long = "结束时间不能超过播放文件总时间！";
  const QString bad_path = "导出路径错误,路径不能为空,且要以'.mp4'后缀结尾";
  struct Case {
    const char* start;
    const char* end;
    const char* path;
    QString expected;
  };
  const Case cases[] = {
      {"00:00:00", "01:00:00", "/tmp/x.mp4", "ok"},       // end equal to the total passes
      {"0:00:00", "00:10:00", "/tmp/x.mp4", bad_time},    // two digits each
      {"00:60:00", "00:10:00", "/tmp/x.mp4", bad_time},
      {"00:00:00", "00:10:0a", "/tmp/x.mp4", bad_time},
      {"00:10:00", "00:10:00", "/tmp/x.mp4", bad_order},  // start equal to end
      {"00:20:00", "00:10:00", "/tmp/x.mp4", bad_order},
      {"00:00:00", "01:00:01", "/tmp/x.mp4", too_long},
      {"00:00:00", "00:10:00", "", bad_path},
      {"00:00:00", "00:10:00", "D:\\x.mp4", bad_path},
      {"00:00:00", "00:10:00", "/tmp/x.MP4", bad_path},
      {"00:00:00", "00:10:00", "/tmp/xmp4", bad_path},     // ".mp4", not any "mp4"
      {"00:00:00", "00:10:00", "/tmp/x.mp4.txt", bad_path},
      {"00:00:00", "00:10:00", "x.mp4", bad_path},         // needs a folder
  };
  // 255 bytes of path pass, 256 are refused (a cut path names another file).
  const QString folder = "/tmp/" + QString(240, QChar(u'd')) + "/";
  const QString fits = folder + QString(255 - 4 - folder.size(), QChar(u'f')) + ".mp4";
  EXPECT_EQ(submit("00:00:00", "00:10:00", fits), "ok");
  EXPECT_EQ(submit("00:00:00", "00:10:00", "/tmp/" + QString(248, QChar(u'f')) + ".mp4"), "导出路径过长,不能超过255字节");
  // Bytes count, not characters: 84 three-byte characters are 252 bytes.
  EXPECT_EQ(submit("00:00:00", "00:10:00", "/" + QString(84, QChar(u'会')) + ".mp4"), "导出路径过长,不能超过255字节");
  for (const Case& c : cases) EXPECT_EQ(submit(c.start, c.end, c.path), c.expected) << c.start << " " << c.end << " " << c.path;
  ASSERT_EQ(submit("00:01:05", "00:30:00", "/tmp/dir/meeting.mp4"), "ok");
  EXPECT_EQ(last_config.at(0).toLongLong(), 65);
  EXPECT_EQ(last_config.at(1).toLongLong(), 1800);
  EXPECT_EQ(last_config.at(2).toString(), "/tmp/dir/meeting.mp4");
}

// Regression: a second export to the same path replaced the first file
// without asking.
TEST_F(ExportDialog, AnExistingFileIsReplacedOnlyWhenAskedTwice) {
  QTemporaryDir dir;
  const QString existing = dir.path() + "/meeting.mp4";
  ASSERT_TRUE(gui_test::make_empty_file(existing));
  const QString asked = submit("00:00:00", "00:10:00", existing);
  EXPECT_TRUE(asked.startsWith("文件已存在：" + existing)) << asked.toStdString();
  EXPECT_EQ(submit("00:00:00", "00:10:00", dir.path() + "/other.mp4"), "ok") << "a new file is not asked about";
  EXPECT_NE(submit("00:00:00", "00:10:00", existing), "ok") << "another path in between: asked again";
  EXPECT_EQ(submit("00:00:00", "00:10:00", existing), "ok") << "the second click replaces it";
  EXPECT_NE(submit("00:00:00", "00:10:00", existing), "ok") << "each export asks anew";
  EXPECT_TRUE(submit("00:00:00", "00:10:00", dir.path() + "/").startsWith("导出路径错误"));
  ASSERT_TRUE(QDir(dir.path()).mkdir("folder.mp4"));
  EXPECT_TRUE(submit("00:00:00", "00:10:00", dir.path() + "/folder.mp4").startsWith("导出路径是一个文件夹"));
  // A read-only file is refused whatever the user answers.
  const QString locked = dir.path() + "/locked.mp4";
  ASSERT_TRUE(gui_test::make_empty_file(locked));
  ASSERT_TRUE(QFile::setPermissions(locked, QFileDevice::ReadOwner));
  for (int press = 0; press < 2; ++press) {
    EXPECT_TRUE(submit("00:00:00", "00:10:00", locked).startsWith("文件是只读的,不能替换：" + locked)) << press;
  }
}

// Regression: a replace question answered with Cancel was remembered, and
// a later export to that file replaced it at the first press.
TEST_F(ExportDialog, AReplaceAgreementIsForgottenWhenTheDialogIsLeftOrThePathChanges) {
  QTemporaryDir dir;
  const QString existing = dir.path() + "/meeting.mp4";
  ASSERT_TRUE(gui_test::make_empty_file(existing));
  struct Case {
    const char* between;  // what the user does after the question
    std::function<void()> act;
  };
  const Case cases[] = {
      {"cancelled", [&] { dialog.cancel_btn_clicked_slot(); }},
      {"opened anew", [&] { dialog.reset_time_range(); }},
      {"cancelled and opened anew",
       [&] {
         dialog.cancel_btn_clicked_slot();
         dialog.reset_time_range();
         dialog.show();
       }},
      {"path edited and typed back",
       [&] {
         dialog.path_field()->setText(existing + "x");
         dialog.path_field()->setText(existing);
       }},
      {"path cleared and typed back",
       [&] {
         dialog.path_field()->clear();
         dialog.path_field()->setText(existing);
       }},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(submit("00:00:00", "00:10:00", existing).startsWith("文件已存在：")) << c.between;
    c.act();
    EXPECT_TRUE(submit("00:00:00", "00:10:00", existing).startsWith("文件已存在："))
        << c.between << ": the next press asks again";
    EXPECT_EQ(submit("00:00:00", "00:10:00", existing), "ok") << c.between << ": and a second press replaces";
  }
}

TEST_F(ExportDialog, RecordingsOfADayOrMoreCanBeExported) {
  dialog.set_total_time(25 * 3600 + 30);
  dialog.reset_time_range();
  EXPECT_EQ(dialog.end_field()->text(), "25:00:30");
  EXPECT_EQ(submit("00:00:00", "25:00:30", "/tmp/long.mp4"), "ok");
  EXPECT_EQ(last_config.at(1).toLongLong(), 25 * 3600 + 30);
}

TEST_F(ExportDialog, ShowingAgainKeepsTheRangeAndThePath) {
  dialog.reset_time_range();
  EXPECT_EQ(dialog.start_field()->text(), "00:00:00");
  EXPECT_EQ(dialog.end_field()->text(), "01:00:00");
  // No file name yet: the default path names "unknown".
  EXPECT_TRUE(dialog.path_field()->text().endsWith("/unknown.mp4")) << dialog.path_field()->text().toStdString();
  dialog.start_field()->setText("00:10:00");
  dialog.path_field()->setText("/tmp/mine.mp4");
  dialog.hide();
  dialog.show();
  EXPECT_EQ(dialog.start_field()->text(), "00:10:00");
  EXPECT_EQ(dialog.path_field()->text(), "/tmp/mine.mp4");
  // Before the first play the total is 0 and every range fails.
  dialog.set_total_time(0);
  dialog.reset_time_range();
  EXPECT_NE(submit(dialog.start_field()->text(), dialog.end_field()->text(), "/tmp/a.mp4"), "ok");
}

TEST(ExportDialogPath, TitlesBecomePlainFileNames) {
  const struct {
    QString title;
    QString expected;
  } cases[] = {
      {"周会 2026", "周会 2026"},
      {"../../etc/passwd", "____etc_passwd"},
      {"a/b\\c", "a_b_c"},
      {"..", "_"},
      {".", "_"},
      {"...", "_."},
      {"line\nbreak\ttab\x7f", "line_break_tab_"},
      {"  padded  ", "padded"},
      {"v1.2 notes", "v1.2 notes"},
  };
  for (const auto& c : cases) EXPECT_EQ(VideoExportDlg::plain_file_name(c.title), c.expected) << c.title.toStdString();
  VideoExportDlg dialog;
  dialog.set_file_name("a/../b");
  EXPECT_EQ(dialog.get_file_name(), "a___b");
}

// Regression: the default export folder was the program's folder whenever
// it was writable.
TEST(ExportDialogPath, TheDefaultFolderIsTheUsersVideosFolder) {
  struct Saved {
    const char* name;
    QByteArray value;
  } saved[] = {{"HOME", qgetenv("HOME")}, {"XDG_CONFIG_HOME", qgetenv("XDG_CONFIG_HOME")},
               {"REPLAYER_DATA_DIR", qgetenv("REPLAYER_DATA_DIR")}};
  QTemporaryDir home;
  ASSERT_TRUE(home.isValid());
  qputenv("HOME", home.path().toUtf8());
  qputenv("XDG_CONFIG_HOME", (home.path() + "/config").toUtf8());
  qputenv("REPLAYER_DATA_DIR", (home.path() + "/data").toUtf8());
  ASSERT_TRUE(QDir(home.path()).mkpath("config"));
  QFile dirs(home.path() + "/config/user-dirs.dirs");
  ASSERT_TRUE(dirs.open(QIODevice::WriteOnly));
  dirs.write("XDG_VIDEOS_DIR=\"$HOME/Filme\"\n");
  dirs.close();
  struct Case {
    const char* shows;
    bool videos_folder_there;
    QString expected;
  } cases[] = {
      {"the videos folder the user set", true, home.path() + "/Filme/m1.mp4"},
      {"no videos folder: the home folder", false, home.path() + "/m1.mp4"},
  };
  for (const Case& c : cases) {
    if (c.videos_folder_there) {
      ASSERT_TRUE(QDir(home.path()).mkpath("Filme"));
    } else {
      ASSERT_TRUE(QDir(home.path() + "/Filme").removeRecursively());
    }
    EXPECT_EQ(VideoExportDlg::default_export_path("m1"), c.expected) << c.shows;
  }
  for (const Saved& s : saved) {
    if (s.value.isNull()) {
      qunsetenv(s.name);
    } else {
      qputenv(s.name, s.value);
    }
  }
}

TEST(ExportDialogButtons, CancelClosesAndTellsTheFrame) {
  VideoExportDlg dialog;
  dialog.show();
  QSignalSpy closes(&dialog, &VideoExportDlg::export_close_signal);
  dialog.cancel_btn_clicked_slot();
  EXPECT_EQ(closes.count(), 1);
  EXPECT_FALSE(dialog.isVisible());
}

TEST(ExportState, StatesChangeTheLookAndTheButton) {
  VideoExportStateDlg dialog;
  dialog.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog, kExposeCap));
  // A fresh dialog is in state 0 with the running look; 0 again changes
  // nothing.
  dialog.update_export_state(0);
  EXPECT_EQ(dialog.state_label()->text(), "视频导出中...");
  EXPECT_TRUE(dialog.progress_bar()->isVisible());
  dialog.update_export_state(2);
  dialog.set_progress_range(40);
  dialog.set_progress_value(17);
  EXPECT_EQ(dialog.progress_bar()->labelText(), "42.5%");
  gui_test::save_picture(gui_test::grab(&dialog), "player_export_running");
  QSignalSpy cancels(&dialog, &VideoExportStateDlg::export_cancel_signal);
  QSignalSpy done(&dialog, &VideoExportStateDlg::export_suc_signal);
  QTest::mouseClick(dialog.action_button(), Qt::LeftButton);
  EXPECT_EQ(cancels.count(), 1);
  EXPECT_TRUE(dialog.isVisible());
  dialog.update_export_state(1);
  EXPECT_EQ(dialog.state_label()->text(), "视频导出失败");
  EXPECT_TRUE(dialog.result_picture()->isVisible());
  EXPECT_FALSE(dialog.progress_bar()->isVisible());
  EXPECT_EQ(dialog.action_button()->get_text(), "确定");
  dialog.update_export_state(0);
  EXPECT_EQ(dialog.state_label()->text(), "视频导出成功");
  QTest::mouseClick(dialog.action_button(), Qt::LeftButton);
  EXPECT_EQ(done.count(), 1);
  EXPECT_FALSE(dialog.isVisible());
}

TEST(ExportState, AFailureShowsItsReasonWhole) {
  VideoExportStateDlg dialog;
  dialog.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog, kExposeCap));
  dialog.update_export_state(2);
  const QString reason = "磁盘空间不足，文件没有写完：/home/someone/videos/a-rather-long-folder-name/meeting 123.mp4";
  dialog.update_export_state(1, reason);
  EXPECT_EQ(dialog.state_label()->text(), "视频导出失败\n" + reason);
  EXPECT_EQ(dialog.state_label()->textFormat(), Qt::PlainText);
  QCoreApplication::processEvents();
  const QLabel* label = dialog.state_label();
  EXPECT_GE(label->height(), label->heightForWidth(label->width())) << "every line of the reason shows";
  EXPECT_TRUE(dialog.rect().contains(label->geometry()));
  gui_test::save_picture(gui_test::grab(&dialog), "player_export_failed_reason");
  // The next export starts with the running look and size again.
  dialog.update_export_state(2);
  EXPECT_EQ(dialog.state_label()->text(), "视频导出中...");
  EXPECT_EQ(dialog.height(), 160);
}

// While running the dialog tells whether the file still waits for the
// range's start or is being written, back and forth (a seek back before the
// range's start inside the export waits again); a result stays as shown.
TEST(ExportState, ARunningExportTellsWhetherItWaitsForTheRangesStart) {
  VideoExportStateDlg dialog;
  dialog.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog, kExposeCap));
  const QString waits = "导出范围还没有开始播放", writes = "视频导出中...";
  dialog.update_export_state(2);
  for (bool waiting : {true, true, false, true, false, false}) {
    dialog.set_waiting(waiting);
    EXPECT_EQ(dialog.state_label()->text(), waiting ? waits : writes);
    EXPECT_EQ(dialog.windowTitle(), dialog.state_label()->text());
    EXPECT_TRUE(dialog.progress_bar()->isVisible());
    EXPECT_EQ(dialog.action_button()->get_text(), "取消");
  }
  dialog.set_waiting(true);
  gui_test::save_picture(gui_test::grab(&dialog), "player_export_waiting");
  for (int result : {0, 1}) {
    dialog.update_export_state(result);
    const QString shown = dialog.state_label()->text();
    dialog.set_waiting(true);
    dialog.set_waiting(false);
    EXPECT_EQ(dialog.state_label()->text(), shown);
    // The next export starts with the running look again.
    dialog.update_export_state(2);
    EXPECT_EQ(dialog.state_label()->text(), writes);
  }
}

TEST(RoundBar, ValuesAreClampedAndRangesOrdered) {
  RoundProgressBar bar;
  bar.setValue(500);
  EXPECT_EQ(bar.value(), 100);
  bar.setRange(10, 0);
  EXPECT_EQ(bar.minimum(), 0);
  EXPECT_EQ(bar.maximum(), 10);
  EXPECT_EQ(bar.value(), 10);
  bar.setValue(-3);
  EXPECT_EQ(bar.value(), 0);
  EXPECT_EQ(bar.labelText(), "0.0%");
}

TEST(MessageDialogTest, BothButtonsCloseOnceAndTheTextShows) {
  MessageDialog dialog;
  dialog.set_text("播放出错：无法连接到存储服务器，请检查网络后重试");
  dialog.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog, kExposeCap));
  gui_test::save_picture(gui_test::grab(&dialog), "player_message_dialog_chinese");
  for (BaseButton* button : {static_cast<BaseButton*>(dialog.close_button()),
                             static_cast<BaseButton*>(dialog.confirm_button())}) {
    dialog.show();
    QSignalSpy closes(&dialog, &MessageDialog::close_msg_dlg_signal);
    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_EQ(closes.count(), 1);
    EXPECT_FALSE(dialog.isVisible());
  }
}

// Regression: a message of five lines (a cause, the recording's address,
// what to do) lost its last line to the dialog's fixed height.
TEST(MessageDialogTest, EveryLineOfTheMessageShows) {
  for (const QString& text :
       {QStringLiteral("播放出错"),
        QStringLiteral("没有可用的声音输出设备（声音服务没有运行，或它没有输出设备），无法播放录像：V2.0/127.0.0.1:39209/777\n"
                       "请启动声音服务或接上输出设备，然后重新打开"),
        QStringLiteral("无法播放录像：V2.0/cluster.example.org:2181/123456789\n原因：a rather long reason from a storage "
                       "node that names a path /data/recordings/2026/12/16/123456789/index and what failed there\n"
                       "请检查网络、集群地址和集群是否正常，然后重新打开")}) {
    MessageDialog dialog;
    dialog.set_text(text);
    dialog.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog, kExposeCap));
    const QLabel* label = dialog.text_widget();
    EXPECT_GE(label->height(), label->heightForWidth(label->width())) << text.toStdString();
    EXPECT_TRUE(dialog.rect().contains(label->geometry())) << text.toStdString();
    EXPECT_LE(label->geometry().bottom(), dialog.confirm_button()->geometry().top()) << text.toStdString();
    EXPECT_GE(dialog.height(), 220);
    EXPECT_EQ(dialog.width(), 480);
  }
}

TEST(UpdateDialog, HiddenCancelStaysHidden) {
  UpdateCheckDlg dialog;
  dialog.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog, kExposeCap));
  EXPECT_TRUE(dialog.cancel_button()->isVisible());
  dialog.hide_cancle_btn(true);
  dialog.hide_cancle_btn(false);
  EXPECT_FALSE(dialog.cancel_button()->isVisible());
  QSignalSpy confirms(&dialog, &UpdateCheckDlg::config_btn_clicked_signal);
  QTest::mouseClick(dialog.confirm_button(), Qt::LeftButton);
  EXPECT_EQ(confirms.count(), 1);
  EXPECT_FALSE(dialog.isVisible());
}

// Regression: the word-wrapped question got one line's height, cutting the
// forced-update text and the export-cancel question.
TEST(UpdateDialog, LongQuestionsShowWhole) {
  for (const QString& question : {QStringLiteral("版本已经无法兼容,必须更新才能播放,请立即更新"),
                                  QStringLiteral("是否取消当前视频导出,取消后将导致视频导出不完整")}) {
    UpdateCheckDlg dialog;
    dialog.set_text(question);
    dialog.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog, kExposeCap));
    const QLabel* label = dialog.text_widget();
    EXPECT_GE(label->height(), label->heightForWidth(label->width())) << question.toStdString();
    EXPECT_LE(label->geometry().bottom(), dialog.confirm_button()->geometry().top()) << question.toStdString();
  }
}

struct Mask : ::testing::Test {
  Mask() {
    mask = MaskWidget::instance();
    a.setObjectName("VedioExportDlg");
    b.setObjectName("UpdateCheckDlg");
    mask->add_top_widget(&a, "VedioExportDlg");
    mask->add_top_widget(&b, "UpdateCheckDlg");
    a.installEventFilter(mask);
    b.installEventFilter(mask);
    other.installEventFilter(mask);
    other.setObjectName("SomethingElse");
  }
  ~Mask() override { mask->hide(); }
  MaskWidget* mask;
  QWidget a, b, other;
};

TEST_F(Mask, FollowsTheRegisteredWidgetsShown) {
  a.show();
  EXPECT_TRUE(mask->isVisible());
  b.show();
  a.hide();
  EXPECT_TRUE(mask->isVisible());
  b.hide();
  // Gone once the event loop turns.
  EXPECT_TRUE(QTest::qWaitFor([&] { return !mask->isVisible(); }, kExposeCap));
  // Hidden and shown again at once (the update question staying up as its
  // confirmation's progress): the mask stays as it was.
  a.show();
  a.hide();
  a.show();
  QCoreApplication::processEvents();
  EXPECT_TRUE(mask->isVisible());
  a.hide();
  EXPECT_TRUE(QTest::qWaitFor([&] { return !mask->isVisible(); }, kExposeCap));
  other.show();
  EXPECT_FALSE(mask->isVisible());
  other.hide();
}

// A parentless window filled with `colour` at `area`, shown and waited for
// until the screen shows it (its paint reached the X server).
void show_on_screen(QWidget& window, QColor colour, QRect area) {
  if (!window.windowFlags().testFlag(Qt::FramelessWindowHint)) window.setWindowFlags(Qt::FramelessWindowHint);
  window.setAutoFillBackground(true);
  QPalette palette = window.palette();
  palette.setColor(QPalette::Window, colour);
  window.setPalette(palette);
  window.setGeometry(area);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window, kExposeCap));
  const QPoint centre = area.center();
  const auto on_screen = [&] {
    QCoreApplication::processEvents();
    const QImage pixel = QGuiApplication::primaryScreen()->grabWindow(0, centre.x(), centre.y(), 1, 1).toImage();
    return !pixel.isNull() && gui_test::near_colour(pixel, 0, 0, colour);
  };
  for (int round = 0; round < 500 && !on_screen(); ++round) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  ASSERT_TRUE(on_screen());
}

// The covered widget of the mask's tests: `picture` filled with
// kCoveredColour at kCoveredArea, on the screen, the mask set over it.
const QColor kCoveredColour(40, 90, 200);
const QRect kCoveredArea(100, 100, 300, 200);
void cover_with_mask(MaskWidget* mask, QWidget& picture) {
  show_on_screen(picture, kCoveredColour, kCoveredArea);
  mask->set_main_window(&picture);
  mask->update_geometry(kCoveredArea.topLeft(), kCoveredArea.width(), kCoveredArea.height());
}

// Regression: without a compositing manager (as under Xvfb) the translucent
// mask showed black over the picture; it now shows the picture, shaded.
TEST_F(Mask, WithoutACompositorTheCoveredPictureShowsShaded) {
  QWidget picture;
  show_on_screen(picture, QColor(200, 40, 40), QRect(100, 100, 200, 150));
  mask->set_main_window(&picture);
  mask->update_geometry(picture.mapToGlobal(QPoint(0, 0)), picture.width(), picture.height());
  a.show();
  ASSERT_TRUE(mask->isVisible());
  const QImage shown = mask->grab().toImage();
  const QColor middle = shown.pixelColor(shown.width() / 2, shown.height() / 2);
  EXPECT_GT(middle.red(), 120) << "the picture under the shade, not black";
  EXPECT_LT(middle.red(), 200) << "shaded";
  EXPECT_LT(middle.green(), 60);
  a.hide();
  mask->set_main_window(nullptr);
}

// Regression: without a compositor the mask took its picture from the
// screen, where a window of ours just hidden (its unmap done, the covered
// window not yet painted again) or a window of ours still shown lay over the
// covered window; the mask then showed it over the picture after it went.
// Whatever lay over the covered window, the mask shows the covered picture
// alone, shaded alike everywhere.
TEST_F(Mask, WithoutACompositorShowsNoWindowThatLayOverTheCoveredOne) {
  const QColor over_colour(230, 0, 230);
  const QRect over_area(180, 150, 120, 80);  // over the covered widget
  QWidget picture;
  cover_with_mask(mask, picture);
  const QColor expected = gui_test::under_mask(kCoveredColour);
  // The mask's picture where the other window lay and where nothing did.
  const auto expect_covered_picture_alone = [&](const char* row) {
    ASSERT_TRUE(mask->isVisible()) << row;
    const QImage shown = gui_test::grab(mask);
    const QPoint where = over_area.center() - kCoveredArea.topLeft();
    EXPECT_TRUE(gui_test::near_colour(shown, 5, 5, expected)) << row;
    EXPECT_TRUE(gui_test::near_colour(shown, where.x(), where.y(), expected)) << row;
  };
  struct Row {
    const char* name;
    std::function<void()> run;  // ends with the mask shown
  };
  QWidget over;
  const Row rows[] = {
      {"a window hidden as the mask shows",
       [&] {
         show_on_screen(over, over_colour, over_area);
         over.hide();
         a.show();
       }},
      {"a window still shown when the mask shows, hidden later",
       [&] {
         show_on_screen(over, over_colour, over_area);
         a.show();
         over.hide();
       }},
  };
  for (const Row& row : rows) {
    row.run();
    expect_covered_picture_alone(row.name);
    a.hide();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !mask->isVisible(); }, kExposeCap)) << row.name;
  }
  mask->set_main_window(nullptr);
}

// What a video render draws into its window Qt does not paint: without a
// compositor the mask shows that picture under its shade, not the covered
// widget's own painting of the place.
TEST_F(Mask, WithoutACompositorAVideoWindowShowsItsPicture) {
  const QColor video_colour(0x20, 0xc0, 0x40);
  const QRect video_area(50, 40, 120, 90);  // in `picture`
  QWidget picture;
  QWidget video(&picture);
  video.setAttribute(Qt::WA_NativeWindow);
  video.setGeometry(video_area);
  cover_with_mask(mask, picture);
  video.setUpdatesEnabled(false);
  // Drawn the way a render does, over a connection of its own.
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr);
  const Window window = static_cast<Window>(video.winId());
  GC gc = XCreateGC(display, window, 0, nullptr);
  XSetForeground(display, gc, video_colour.rgb() & 0xffffff);
  XFillRectangle(display, window, gc, 0, 0, video_area.width(), video_area.height());
  XSync(display, False);
  XFreeGC(display, gc);
  XCloseDisplay(display);

  a.show();
  ASSERT_TRUE(mask->isVisible());
  const QImage shown = gui_test::grab(mask);
  const QPoint in_video = video_area.center();
  EXPECT_TRUE(gui_test::near_colour(shown, in_video.x(), in_video.y(), gui_test::under_mask(video_colour)));
  EXPECT_TRUE(gui_test::near_colour(shown, 5, 5, gui_test::under_mask(kCoveredColour)));
  a.hide();
  mask->set_main_window(nullptr);
}

TEST_F(Mask, GeometryNeedsACoveredWidget) {
  const QRect before = mask->geometry();
  mask->set_main_window(nullptr);
  mask->update_geometry(QPoint(5, 6), 70, 80);
  EXPECT_EQ(mask->geometry(), before);
  mask->set_main_window(&a);
  mask->update_geometry(QPoint(5, 6), 70, 80);
  EXPECT_EQ(mask->geometry(), QRect(5, 6, 70, 80));
}

TEST(MaskInstance, SurvivesCloseAndIsReplacedWhenDeleted) {
  QPointer<MaskWidget> first = MaskWidget::instance();
  first->close();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  ASSERT_FALSE(first.isNull());
  EXPECT_EQ(MaskWidget::instance(), first.data());
  delete first.data();
  MaskWidget* second = MaskWidget::instance();
  ASSERT_NE(second, nullptr);
  second->show();
  EXPECT_TRUE(second->isVisible());
  second->hide();
}

}  // namespace
