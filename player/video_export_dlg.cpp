/*
 * Collects a start time, an end time and a target path, and emits them for export once they have
 * passed a chain of checks. The total time has to be set before reset_time_range, which fills the
 * time fields from it, and the file name before the first show, which builds the default path from
 * it. The export button then runs config_btn_clicked_slot, which ends at the first failed check
 * with an error signal. overwrite_confirmed links these steps: it holds the one path the user has
 * agreed to replace.
 */
#include "video_export_dlg.h"

#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QEvent>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QVBoxLayout>

#include "control/message_button.h"
#include "platform/dirs.h"
#include "platform/replacement_file.h"
#include "player/player_log.h"
#include "player/utils.h"

namespace {

MessageButton* make_button(const QString& text, QWidget* parent) {
  auto* button = new MessageButton(parent);
  const QString picture = QStringLiteral(":/image/resource/vedio_export_btn.png");
  button->reinitialise(picture, picture);
  button->set_text(text);
  button->set_font_size(12);
  button->setStyleSheet(QStringLiteral("color:#FFFFFF;"));
  return button;
}

const QString kLabelStyle = QStringLiteral("QLabel{font-size:14px;color:#000000;font-family:\"Microsoft YaHei\"}");

}  // namespace

VideoExportDlg::VideoExportDlg(QWidget* parent)
    : BaseWidget(parent),
      title_label(new QLabel(tr("选择视频导出时间"), this)),
      start_label(new QLabel(tr("开始时间"), this)),
      end_label(new QLabel(tr("结束时间"), this)),
      path_label(new QLabel(tr("导出路径"), this)),
      start_edit(new QLineEdit(this)),
      end_edit(new QLineEdit(this)),
      path_edit(new QLineEdit(this)),
      choose_btn(make_button(tr("选择"), this)),
      cancel_btn(make_button(tr("取消"), this)),
      export_btn(make_button(tr("导出"), this)) {
  title_label->setStyleSheet(QStringLiteral("QLabel{font-size:14px;color:#000000;font-family:\"PingFang SC\"}"));
  start_label->setStyleSheet(kLabelStyle);
  end_label->setStyleSheet(kLabelStyle);
  path_label->setStyleSheet(kLabelStyle);
  start_edit->setStyleSheet(QStringLiteral(
      "QLineEdit{font-size:12px;color:#4A4A4A;background-image:url(:/image/resource/vedio_time_bg.png)}"));
  end_edit->setStyleSheet(QStringLiteral("QLineEdit{font-size:12px;color:#4A4A4A;background-color:#A7A7A7;"
                                         "background-image:url(:/image/resource/vedio_time_bg.png)}"));
  path_edit->setStyleSheet(QStringLiteral(
      "QLineEdit{font-size:12px;color:#4A4A4A;background-image:url(:/image/resource/export_path_bg.png)}"));
  start_edit->setFixedWidth(80);
  end_edit->setFixedWidth(80);
  // The selector names this class so that the labels and fields keep their own looks; paintEvent
  // draws the result.
  setStyleSheet(QStringLiteral("VideoExportDlg{background-color:#EBEBEB;border:1px solid #FFFFFF;border-radius:4px;}"));

  // The rows are created without a parent; addLayout on the vertical layout below takes ownership
  // of them.
  const auto row = [] {
    auto* r = new QHBoxLayout;
    r->setContentsMargins(0, 0, 0, 0);
    r->setSpacing(0);
    return r;
  };
  QHBoxLayout* title_row = row();
  title_row->addSpacing(40);
  title_row->addWidget(title_label);
  title_row->addStretch();
  QHBoxLayout* time_row = row();
  time_row->addSpacing(40);
  time_row->addWidget(start_label);
  time_row->addSpacing(14);
  time_row->addWidget(start_edit);
  time_row->addStretch();
  time_row->addWidget(end_label);
  time_row->addSpacing(14);
  time_row->addWidget(end_edit);
  time_row->addSpacing(40);
  QHBoxLayout* path_row = row();
  path_row->addSpacing(40);
  path_row->addWidget(path_label);
  path_row->addSpacing(14);
  path_row->addWidget(path_edit);
  path_row->addSpacing(34);
  path_row->addWidget(choose_btn);
  path_row->addSpacing(40);
  QHBoxLayout* button_row = row();
  button_row->addStretch();
  button_row->addWidget(cancel_btn);
  button_row->addSpacing(34);
  button_row->addWidget(export_btn);
  button_row->addSpacing(40);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  layout->addSpacing(28);
  layout->addLayout(title_row);
  layout->addSpacing(24);
  layout->addLayout(time_row);
  layout->addSpacing(22);
  layout->addLayout(path_row);
  layout->addSpacing(35);
  layout->addLayout(button_row);
  layout->addSpacing(24);
  setFixedSize(400, 200);
  setWindowFlags(Qt::SubWindow | Qt::FramelessWindowHint);
  setAttribute(Qt::WA_TranslucentBackground);
  // The dialog filters its own events, so eventFilter sees them before the normal handling does.
  installEventFilter(this);
  connect(choose_btn, &BaseButton::clicked_signal, this, &VideoExportDlg::path_choose_btn_clicked_slot);
  connect(cancel_btn, &BaseButton::clicked_signal, this, &VideoExportDlg::cancel_btn_clicked_slot);
  connect(export_btn, &BaseButton::clicked_signal, this, &VideoExportDlg::config_btn_clicked_slot);
  // A confirmation holds for the path it was given for only.
  connect(path_edit, &QLineEdit::textChanged, this, [this](const QString& text) {
    // setText triggers this as well as typing. Changing one character and restoring it still loses
    // the confirmation, because the first change has cleared it.
    if (text != overwrite_confirmed) overwrite_confirmed.clear();
  });
}

void VideoExportDlg::set_file_name(const QString& name) { file_name = plain_file_name(name); }

// Makes a title usable as a single path component, so that it cannot lead into another folder:
// "a/../b" becomes "a_.._b" and then "a___b". The result may be empty, for instance for a title of
// spaces; showEvent and the path chooser put in a name of their own then.
QString VideoExportDlg::plain_file_name(const QString& title) {
  QString name;
  name.reserve(title.size());
  for (const QChar c : title) {
    const bool control = c.category() == QChar::Other_Control || c.category() == QChar::Other_Format;
    // The conditional binds more loosely than ||, so all three tests select the underscore. Format
    // characters include invisible ones such as text direction marks. Surrogate halves are in
    // neither category, so characters outside the basic plane survive.
    name.append(c == u'/' || c == u'\\' || control ? QChar(u'_') : c);
  }
  name = name.trimmed();
  while (name.contains(QStringLiteral(".."))) name.replace(QStringLiteral(".."), QStringLiteral("_"));
  if (name == QStringLiteral(".")) name = QStringLiteral("_");
  return name;
}

namespace {

bool writable_folder(const QString& folder) {
  return !folder.isEmpty() && QFileInfo(folder).isDir() && ::access(QFile::encodeName(folder).constData(), W_OK) == 0;
}

}  // namespace

// The first usable folder wins: videos, home, then the data directory. The name is inserted as
// given, so it has to be cleaned by plain_file_name beforehand.
QString VideoExportDlg::default_export_path(const QString& name) {
  // The user's videos folder (XDG_VIDEOS_DIR), else the home folder: never
  // the program's folder, which other users share and updates replace.
  for (const QString& folder :
       {QStandardPaths::writableLocation(QStandardPaths::MoviesLocation), QDir::homePath()}) {
    if (writable_folder(folder)) return folder + "/" + name + ".mp4";
  }
  plat::Error error;
  const std::string data = plat::data_dir(error);
  // An empty string means failure. The home folder is returned although it failed the test above,
  // so that the field still gets a complete path the user can edit.
  if (data.empty()) {
    PLAYER_LOG(2, "VideoExportDlg::default_export_path", "no data directory: %s", error.message.c_str());
    return QDir::homePath() + "/" + name + ".mp4";
  }
  return QFile::decodeName(data.c_str()) + "/" + name + ".mp4";
}

void VideoExportDlg::set_total_time(long long seconds) { total_time = seconds; }

// Hours need two digits or more, while minutes and seconds stop at 59: "100:00:00" passes,
// "1:00:00" and "00:60:00" do not. The strictness matters because time_str_to_secs silently counts
// unreadable parts as 0.
bool VideoExportDlg::is_time_legal(const QString& text) {
  static const QRegularExpression pattern(
      QStringLiteral("^([0-9]{2,}):([0-5][0-9]):([0-5][0-9])$"));
  return pattern.match(text).hasMatch();
}

// A slash is required, so a bare "a.mp4" is refused while "./a.mp4" passes. The suffix is
// case-sensitive: "/tmp/a.MP4" fails.
bool VideoExportDlg::is_path_legal(const QString& path) {
  if (path.isEmpty()) {
    PLAYER_LOG(3, "VideoExportDlg::is_path_legal", "export path is empty");
    return false;
  }
  static const QRegularExpression pattern(QStringLiteral("^.*/.*\\.mp4$"));
  return pattern.match(path).hasMatch();
}

// Selects the whole recording. showEvent does not do this, so whoever opens the dialog has to call
// it; the time fields start out blank, and blank text fails is_time_legal.
void VideoExportDlg::reset_time_range() {
  // Opened anew: a replace question answered before is asked again.
  overwrite_confirmed.clear();
  start_edit->setText(QStringLiteral("00:00:00"));
  end_edit->setText(Utils::secs_to_time_str(total_time));
}

void VideoExportDlg::showEvent(QShowEvent* event) {
  // A path already in the field survives closing and reopening. A file name set after that changes
  // only what the path chooser proposes.
  if (path_edit->text().isEmpty()) {
    PLAYER_LOG(1, "VideoExportDlg::showEvent", "first init export vedio path input.");
    if (file_name.isEmpty()) file_name = QStringLiteral("unknown");
    path_edit->setText(default_export_path(file_name));
  }
  BaseWidget::showEvent(event);
}

void VideoExportDlg::path_choose_btn_clicked_slot() {
  if (file_name.isEmpty()) {
    PLAYER_LOG(1, "VideoExportDlg::path_choose_btn_clicked_slot", "rozidov id is null");
    file_name = QStringLiteral("未命名");
  }
  const QString chosen = QFileDialog::getSaveFileName(this, QStringLiteral("Save File"), "./" + file_name + ".mp4",
                                                      QStringLiteral("Vedio (*.mp4)"));
  // A cancelled chooser returns an empty string. The field is then empty, holds no confirmation,
  // and gets a default path at the next show.
  path_edit->setText(chosen);
  // The file chooser has asked already whether an existing file goes.
  overwrite_confirmed = chosen;
}

void VideoExportDlg::cancel_btn_clicked_slot() {
  overwrite_confirmed.clear();
  // Directly connected receivers run before the dialog closes. The times and the path stay in
  // their fields.
  emit export_close_signal();
  close();
}

// The order of the checks matters: the format comes before the conversion, the cheap text checks
// before those that touch the file system, and the replace question last, so that it is asked only
// for an export that is otherwise acceptable.
void VideoExportDlg::config_btn_clicked_slot() {
  const QString start_text = start_edit->text();
  const QString end_text = end_edit->text();
  if (!is_time_legal(start_text) || !is_time_legal(end_text)) {
    PLAYER_LOG(3, "VideoExportDlg::config_btn_clicked_slot", "time input is illegal,correct format 00:00:00");
    emit export_params_error_signal(tr("时间输入不正确,应当遵循00:00:00格式"));
    return;
  }
  const long long start = Utils::time_str_to_secs(start_text);
  const long long end = Utils::time_str_to_secs(end_text);
  // Equal times are refused too, since the range would be empty.
  if (start >= end) {
    PLAYER_LOG(2, "VideoExportDlg::config_btn_clicked_slot", "end time should greater than start time");
    emit export_params_error_signal(tr("开始时间不能大于等于结束时间！"));
    return;
  }
  // An end equal to the total is allowed; it is what reset_time_range fills in.
  if (end > total_time) {
    PLAYER_LOG(2, "VideoExportDlg::config_btn_clicked_slot", "end time should not pass the total time");
    emit export_params_error_signal(tr("结束时间不能超过播放文件总时间！"));
    return;
  }
  const QString path = path_edit->text();
  if (!is_path_legal(path)) {
    PLAYER_LOG(3, "VideoExportDlg::config_btn_clicked_slot",
               "export path is illegal,path should be unempty and end with '.mp4'");
    emit export_params_error_signal(tr("导出路径错误,路径不能为空,且要以'.mp4'后缀结尾"));
    return;
  }
  // The limit counts encoded bytes, not characters: in UTF-8 a Chinese character usually takes
  // three, so 90 of them already need 270.
  if (QFile::encodeName(path).size() > kPathBytesMax) {
    PLAYER_LOG(3, "VideoExportDlg::config_btn_clicked_slot", "export path longer than %d bytes", kPathBytesMax);
    emit export_params_error_signal(tr("导出路径过长,不能超过255字节"));
    return;
  }
  // A folder may itself be named "x.mp4" and so pass the pattern.
  if (QFileInfo(path).isDir()) {
    emit export_params_error_signal(tr("导出路径是一个文件夹：%1").arg(path));
    return;
  }
  if (plat::read_only_file(QFile::encodeName(path).toStdString())) {
    // Its replacement could not be written: say so now, not when the range
    // has begun to play.
    PLAYER_LOG(2, "VideoExportDlg::config_btn_clicked_slot", "export target is read-only");
    emit export_params_error_signal(tr("文件是只读的,不能替换：%1\n请换一个文件名,或先去掉该文件的只读属性").arg(path));
    return;
  }
  // The first click stores the path and stops; a second click with the path unchanged finds both
  // equal and goes on. A path taken from the chooser matches at the first click.
  if (QFileInfo::exists(path) && path != overwrite_confirmed) {
    // An existing file is replaced only when the user asks twice.
    PLAYER_LOG(2, "VideoExportDlg::config_btn_clicked_slot", "export target exists, asking before replacing it");
    overwrite_confirmed = path;
    emit export_params_error_signal(tr("文件已存在：%1\n再次点击“导出”将替换它,或换一个文件名").arg(path));
    return;
  }
  // The consent covers one export, so the next one to the same file asks again. The dialog is not
  // closed here; that is left to the receiver of the signal.
  overwrite_confirmed.clear();
  emit export_config_signal(start, end, path);
}

// Raises the visible dialog above its siblings again when its window loses activation. The event
// is only observed: the base class decides whether it goes further.
bool VideoExportDlg::eventFilter(QObject* watched, QEvent* event) {
  if (watched == this && event->type() == QEvent::WindowDeactivate && isVisible()) raise();
  return BaseWidget::eventFilter(watched, event);
}

// Needed for the frame and background set in the constructor to appear at all.
void VideoExportDlg::paintEvent(QPaintEvent* event) { paint_style_sheet_background(event); }
