#include "player/core/main_window.h"

#include <QDateTime>
#include <QFile>
#include <QMetaObject>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QThread>
#include <QTimer>
#include <QUrl>
#include <algorithm>
#include <cstring>
#include <system_error>
#include <thread>

#include "base/gmhelper/gm_interval.h"
#include "base/textconv/text_conv.h"
#include "center_widget.h"
#include "control/base_button.h"
#include "control/progress_bar.h"
#include "control/volume_adjust_widget.h"
#include "loading_widget.h"
#include "mask_widget.h"
#include "message_dialog.h"
#include "standarddialog/standard_header.h"
#include "standarddialog/transparent_bottom.h"
#include "update_check_dlg.h"
#include "video_export_dlg.h"
#include "video_export_state_dlg.h"
#include "player/core/check_update_thread.h"
#include "player/core/start_failure.h"
#include "player/core/window_request_gate.h"
#include "player/player_log.h"
#include "player/utils.h"

WindowMailbox<MainWindow>& main_window_mailbox() {
  static WindowMailbox<MainWindow> mailbox;
  return mailbox;
}
std::atomic<bool> MainWindow::auto_play_pending{true};

namespace {

// The tiles' work from the feed (window requests, releases, layouts) goes
// ahead of the other reports waiting for the GUI thread, in its own order.
constexpr Qt::EventPriority kTileWork = Qt::HighEventPriority;

// The meeting service's answer is a short JSON text.
constexpr qint64 kTitleReplyMaxBytes = 64 * 1024;
constexpr qsizetype kTopicMaxChars = 200;
constexpr GMInterval kTitleReplyTimeout{"player.title_reply_timeout", 10000};
// How often a running export asks where it stands: a failed write is told
// at once, and the file, cut by record time, does not depend on it.
constexpr GMInterval kExportStatePoll{"player.export_state_poll", 20};

QByteArray now_text() {
  return QDateTime::currentDateTime().toString(QStringLiteral("yyyy.MM.dd hh:mm:ss.zzz")).toUtf8();
}

}  // namespace

MainWindow::MainWindow(QWidget* parent)
    : StandardDialog(parent),
      network_manager(new QNetworkAccessManager(this)),
      monitor_data_thread(std::make_unique<MonitorDataThread>()) {
  resize(1040, 650);
  qRegisterMetaType<std::list<FilePlayTimeInfo>>("std::list<FilePlayTimeInfo>");
  qRegisterMetaType<std::list<WindowsLayout>>("std::list<WindowsLayout>");

  connect(bottom(), &TransparentBottom::play_clicked_signal, this, &MainWindow::play_clicked_slot);
  connect(bottom()->get_progress_bar(), &ProgressBar::drag_slider_signal, this, &MainWindow::drag_slider_slot,
          Qt::QueuedConnection);
  connect(this, &MainWindow::auto_play_signal, this, &MainWindow::play_clicked_slot);
  connect(pause_label(), &BaseButton::clicked_signal, this, &MainWindow::play_clicked_slot);
  connect(monitor_data_thread.get(), &MonitorDataThread::send_monitored_data, this, &MainWindow::receive_monitored_data);
  connect(export_dialog(), &VideoExportDlg::export_config_signal, this, &MainWindow::export_config_slot);
  export_state_timer = new QTimer(this);
  connect(export_state_timer, &QTimer::timeout, this, &MainWindow::export_state_slot);
  connect(message_dialog(), &MessageDialog::close_msg_dlg_signal, this, &MainWindow::message_closed_slot);

  // The grid's window-mode changes go to the feed through the coordinator.
  CenterWidget::PlayerRequests requests;
  requests.set_single_window_mode = [](int user_id, int window_type) {
    const DpWindowKey key{user_id, window_type};
    return dc_set_single_window_mode(&key);
  };
  requests.set_big_stream_window_mode = [](int user_id, int window_type) {
    const DpWindowKey key{user_id, window_type};
    return dc_set_big_stream_window_mode(&key);
  };
  requests.set_small_stream_window_mode = [] { return dc_set_small_stream_window_mode(); };
  center_widget()->set_player_requests(std::move(requests));

  connect(update_dialog(), &UpdateCheckDlg::config_btn_clicked_signal, this, &MainWindow::update_config_slot);
  connect(update_dialog(), &UpdateCheckDlg::close_btn_clicked_signal, this, &MainWindow::update_close_slot);
  connect(update_dialog(), &UpdateCheckDlg::cancel_btn_clicked_signal, this, &MainWindow::update_cancle_slot);
  // Built: what the feed reported before now reaches the window.
  main_window_mailbox().open(this);
}

MainWindow::~MainWindow() {
  if (check_update_thread) check_update_thread->wait();
  main_window_mailbox().close(this);
  if (share_mem.isAttached()) share_mem.detach();
}

PlayCallBacks MainWindow::play_callbacks() {
  return {acquire_window_handle_cb, release_window_cb, set_total_time_cb,     catch_empty_cb,
          catch_unempty_cb,         set_current_play_pos_cb, play_over_cb,   play_error_cb,
          cache_progress_cb,        file_play_time_info_cb,  set_window_layout_cb};
}

namespace {

// Starts on their way (the cluster tried on a thread of their own).
std::atomic<int> g_starts_running{0};

}  // namespace

bool MainWindow::start_running() { return g_starts_running.load() != 0; }

void MainWindow::start_data_coordinator() {
  if (conference_url.isEmpty()) {
    PLAYER_LOG(3, "MainWindow::start_data_coordinator", "conference url is null");
    return;
  }
  if (start_pending_) {
    // A hand-over during a start: the new recording starts once the start
    // on its way has answered (take_start_result).
    restart_pending_ = true;
    return;
  }
  PLAYER_LOG(2, "MainWindow::start_data_coordinator", "init dc begin time:%s", now_text().constData());
  start_pending_ = true;
  is_catch_empty = true;
  catch_empty_slot(true);  // the loading animation, while the cluster is tried
  const PlayCallBacks callbacks = play_callbacks();
  const std::string url = Utils::to_std_string(conference_url);
  // The cluster may take seconds to answer or to be found unreachable: the
  // window paints, answers and closes meanwhile, and the result comes back
  // through the mailbox (dropped when the window has gone). The program's
  // end does not wait for it (start_running).
  g_starts_running.fetch_add(1);
  try {
    std::thread([callbacks, url] {
      const int32_t result = dc_start_play(&callbacks, url.c_str(), "********");
      main_window_mailbox().post([result](MainWindow* window) { window->take_start_result(result); });
      g_starts_running.fetch_sub(1);
    }).detach();
  } catch (const std::system_error&) {
    g_starts_running.fetch_sub(1);
    take_start_result(dc_start_play(&callbacks, url.c_str(), "********"));  // no thread to be had: here
  }
}

void MainWindow::take_start_result(int32_t result) {
  start_pending_ = false;
  PLAYER_LOG(2, "MainWindow::start_data_coordinator", "init dc end time:%s,dc ret:%d", now_text().constData(),
             result);
  if (restart_pending_) {
    // Its recording was replaced meanwhile: that one starts now.
    restart_pending_ = false;
    dc_stop_play();
    reset_play_state();
    start_data_coordinator();
    return;
  }
  dc_init_ret = result;
  if (dc_init_ret != 0) {
    PLAYER_LOG(3, "MainWindow::start_data_coordinator", "init data_porovider failed.ret:%d", dc_init_ret);
    is_catch_empty = false;
    loading_widget()->catch_empty_slot(false);
    if (const QString text = start_result_text(dc_init_ret, conference_url); !text.isEmpty()) say_start_failure(text);
  } else {
    dc_inited = true;
    feed_paused_ = false;  // a start plays (and lets an earlier pause go)
    // The start reports the recording's length before it returns, so that
    // report ran first and its automatic click found the start unfinished
    // and did nothing: the click is made now, once.
    if (auto_play_pending && total_time != 0) {
      paused = true;
      emit auto_play_signal();
    }
  }
  if (dc_init_ret == 0 || dc_init_ret == -3) start_update_check();
}

// ---- callbacks (the feed's threads) ----

uint64_t MainWindow::acquire_window_handle_cb(int32_t user_id, bool is_data, bool show_window) {
  PLAYER_LOG(1, "MainWindow::acquire_window_handle_cb", "acquire window handle callback,user id:%d,is_data:%d,show_window:%d",
             user_id, is_data ? 1 : 0, show_window ? 1 : 0);
  if (QString::number(user_id).size() != 8) {
    PLAYER_LOG(3, "MainWindow::acquire_window_handle_cb",
               "acquire window handle user id error, is %d,do nothing and return immediately", user_id);
    return 0;
  }
  long long handle = 0;
  if (MainWindow* window = main_window_mailbox().window();
      window != nullptr && QThread::currentThread() == window->thread()) {
    // Never waits on its own thread: answered directly.
    handle = window->center_widget()->acquire_display_widget(user_id, is_data, show_window);
  } else {
    auto request = window_request_gate().begin();
    if (request == nullptr) return 0;  // a stop has begun
    // The feed's push thread waits for the answer: it goes ahead of the
    // reports waiting for the GUI thread (a seek queues several).
    const bool sent = main_window_mailbox().post(
        [request, user_id, is_data, show_window](MainWindow* window) {
          CenterWidget* center = window->center_widget();
          const long long got = center->acquire_display_widget(user_id, is_data, show_window);
          // Nobody will record a window for a request given up meanwhile.
          if (!window_request_gate().answer(request, static_cast<uint64_t>(got)) && got != 0) {
            center->destroy_display_widget(got, 0);
          }
        },
        Qt::AutoConnection, kTileWork);
    if (!sent) {
      PLAYER_LOG(3, "MainWindow::acquire_window_handle_cb", "obj is null,win handle is null");
      return 0;
    }
    handle = static_cast<long long>(window_request_gate().wait(request));
  }
  if (handle != 0) {
    PLAYER_LOG(1, "MainWindow::acquire_window_handle_cb", "valid window handle,handle is:%lld", handle);
  } else {
    PLAYER_LOG(2, "MainWindow::acquire_window_handle_cb", "invalid window handle");
  }
  return static_cast<uint64_t>(handle);
}

void MainWindow::release_window_cb(int64_t handle, int32_t is_close_camera) {
  PLAYER_LOG(2, "MainWindow::release_window_cb", "release window callback,handle:%lld is_close_camera:%d",
             static_cast<long long>(handle), is_close_camera);
  if (handle == 0) PLAYER_LOG(3, "MainWindow::release_window_cb", "win_handle is 0");
  // Always queued, also on the GUI thread: a stop or a seek releases
  // windows from inside the coordinator's own calls.
  main_window_mailbox().post(
      [handle, is_close_camera](MainWindow* window) {
        window->center_widget()->destroy_display_widget(handle, is_close_camera);
      },
      Qt::QueuedConnection, kTileWork);
}

void MainWindow::set_total_time_cb(int64_t total) {
  PLAYER_LOG(1, "MainWindow::set_total_time_cb", "set total time callback time:%lld", static_cast<long long>(total));
  main_window_mailbox().post([total](MainWindow* window) {
    window->total_time = total;
    window->bottom()->update_total_time(total);
    // The export dialog's range ends here from now on: it learnt the length
    // only at the automatic play, and an export asked before that was
    // refused as a range that ends where it starts.
    window->export_dialog()->set_total_time((total + 999) / 1000);
    // Decided here, on the GUI thread, so that two reports before the first
    // click has run still make one click.
    if (auto_play_pending) {
      window->paused = true;
      emit window->auto_play_signal();
    }
  });
}

void MainWindow::catch_empty_cb() {
  PLAYER_LOG(1, "MainWindow::catch_empty_cb", "catch empty callback");
  main_window_mailbox().post([](MainWindow* window) {
    window->is_catch_empty = true;
    window->catch_empty_slot(true);
    const auto state = window->windowState().toInt();
    PLAYER_LOG(1, "MainWindow::catch_empty_cb", "main window state is:%d", static_cast<int>(state));
    if (state == Qt::WindowMinimized || state == (Qt::WindowMinimized | Qt::WindowFullScreen)) {
      PLAYER_LOG(1, "MainWindow::catch_empty_cb", "window minimized and loading widget not show");
      window->cache_empty_in_minimized();
    }
  });
}

void MainWindow::catch_unempty_cb() {
  PLAYER_LOG(1, "MainWindow::catch_unempty_cb", "catch umempty callback");
  main_window_mailbox().post([](MainWindow* window) {
    window->is_catch_empty = false;
    window->loading_widget()->catch_empty_slot(false);
  });
}

void MainWindow::set_current_play_pos_cb(int64_t time, int64_t total) {
  PLAYER_LOG(1, "MainWindow::set_current_play_pos_cb", "current play time callback,time:%lld,total_time:%lld",
             static_cast<long long>(time), static_cast<long long>(total));
  main_window_mailbox().post([time, total](MainWindow* window) {
    if (window->exporting.load() != 0) window->export_running_slot(time);
    window->total_time = total;
    window->bottom()->update_total_time(total);
    if (total == 0) {
      PLAYER_LOG(3, "MainWindow::set_current_play_pos_cb", "play total time is 0");
      return;
    }
    // A report does not end a pause: the feed may report while paused (a
    // report on its way, a seek's), and a pause taken back here left the
    // sound and the record clock held while the next seek, seeing no pause
    // to end, let the feed play on without them: no sound for the rest of
    // the playback. Only the play button ends a pause.
    if (!auto_play_pending && !window->paused) {
      PLAYER_LOG(1, "MainWindow::set_current_play_pos_cb", "keep bottom widget running state.");
      window->bottom()->change_play_btn_state(true);
    }
    const int progress = static_cast<int>(static_cast<int64_t>(time) * 10000 / total);
    PLAYER_LOG(1, "MainWindow::set_current_play_pos_cb", "progress:%d", progress);
    window->bottom()->get_progress_bar()->set_progress_slot(progress);
    window->bottom()->update_cur_time(time);
    window->center_widget()->reset_display_window();
    window->center_widget()->retry_window_request();
  });
}

void MainWindow::play_over_cb() {
  PLAYER_LOG(1, "MainWindow::play_over_cb", "play over callback");
  main_window_mailbox().post([](MainWindow* window) {
    if (window->exporting.load() != 0) {
      PLAYER_LOG(1, "MainWindow::play_over_cb", "play over cb,stop export next..,total time %lld:",
                 static_cast<long long>(window->total_time));
      window->export_running_slot(window->total_time);
    }
    window->paused = true;
    window->is_catch_empty = false;
    window->loading_widget()->catch_empty_slot(false);
    window->play_over_state_slot();
  });
}

void MainWindow::play_error_cb(const char* text) {
  if (text == nullptr) {
    PLAYER_LOG(2, "MainWindow::play_error_cb", "play error msg is null");
    return;
  }
  // The texts are meant to come in GB2312; our feed sends UTF-8. Text that
  // is valid UTF-8 is taken as such (GB2312 Chinese almost never is), the
  // rest is decoded from GB2312.
  std::string utf8;
  if (textconv::isValidUtf8(text) || !textconv::gbkToUtf8(text, utf8)) utf8 = text;
  PLAYER_LOG(1, "MainWindow::play_error_cb", "play error callback %s", utf8.c_str());
  const QString message = QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()));
  // The feed reports only a failed start; the text alone (a system error's
  // words) would not say which recording or what to do.
  main_window_mailbox().post([message](MainWindow* window) {
    window->say_start_failure(feed_failure_text(message, window->conference_url));
  });
}

void MainWindow::say_start_failure(const QString& text) {
  start_failed_ = true;
  is_catch_empty = false;
  loading_widget()->catch_empty_slot(false);  // nothing is loading any more
  play_error_slot(text);
}

void MainWindow::message_closed_slot() {
  if (!start_failed_ || ended_by_start_failure_) return;
  PLAYER_LOG(2, "MainWindow::message_closed_slot", "the start failed and its message was closed: close the player");
  // Noted at once, so that a close of the window that is already on its
  // way ends the program with the same code; the window closes once the
  // message's own close has finished.
  ended_by_start_failure_ = true;
  QMetaObject::invokeMethod(
      this,
      [this] {
        if (isVisible()) close_clicked_slot();
      },
      Qt::QueuedConnection);
}

void MainWindow::cache_progress_cb(int64_t start, int64_t end) {
  PLAYER_LOG(1, "MainWindow::cache_progress_cb", "cache progress callback,start_time:%lld,end_time:%lld",
             static_cast<long long>(start), static_cast<long long>(end));
  main_window_mailbox().post([start, end](MainWindow* window) {
    const int64_t total = window->total_time;
    if (total == 0) return;
    const int start_pcent = static_cast<int>(start * 10000 / total);
    const int end_pcent = static_cast<int>(end * 10000 / total);
    PLAYER_LOG(1, "MainWindow::cache_progress_cb", "start time pcent:%d,end time pcent:%d", start_pcent, end_pcent);
    window->bottom()->get_progress_bar()->set_cache_progress_slot(start_pcent, end_pcent);
  });
}

void MainWindow::file_play_time_info_cb(std::list<FilePlayTimeInfo> list) {
  for (const FilePlayTimeInfo& file : list) {
    PLAYER_LOG(1, "MainWindow::file_play_time_info_cb", "file_name:%s,start_time:%lld,end_time:%lld",
               file.file_name.c_str(), static_cast<long long>(file.start_time), static_cast<long long>(file.end_time));
  }
}

void MainWindow::set_window_layout_cb(std::list<WindowsLayout> list) {
  if (list.empty()) {
    PLAYER_LOG(3, "MainWindow::set_window_layout_cb", "list<WindowsLayout> size is 0!!!");
    return;
  }
  for (const WindowsLayout& item : list) {
    PLAYER_LOG(1, "MainWindow::set_window_layout_cb", "window layout info,user_id:%d,is_data:%d,x:%d,y:%d,width:%d,height:%d",
               item.user_id, item.is_data ? 1 : 0, item.x, item.y, item.width, item.height);
  }
  // Queued also on the GUI thread, as a layout always was.
  main_window_mailbox().post(
      [list = std::move(list)](MainWindow* window) {
        window->export_width = list.front().canvas_width;
        window->export_height = list.front().canvas_height;
        window->center_widget()->set_window_layout_info(list);
      },
      Qt::QueuedConnection, kTileWork);
}

// ---- controls (GUI thread) ----

void MainWindow::play_clicked_slot() { play_or_pause(AfterTheEnd::kFromTheStart); }

void MainWindow::play_or_pause(AfterTheEnd after_the_end) {
  PLAYER_LOG(1, "MainWindow::play_clicked_slot", "play btn clicked slot");
  if (!dc_inited) {
    PLAYER_LOG(3, "MainWindow::play_clicked_slot", "dc is not init");
    return;
  }
  const bool automatic = auto_play_pending;
  if (!automatic) {
    if (play_over) {
      if (after_the_end == AfterTheEnd::kFromTheStart) {
        PLAYER_LOG(1, "MainWindow::play_clicked_slot", "play over,replay next..");
        if (!handle_replay_state()) return;
      } else {
        // Sent to an export's start just before: the playback goes on
        // from there.
        PLAYER_LOG(1, "MainWindow::play_clicked_slot", "play over,play on from the place sought");
        bottom()->update_total_time(total_time);
      }
      play_over = false;
      // The user's pause holds the feed and the record clock until it is
      // ended, also across the end of the playback and the seek after it.
      if (feed_paused_) resume_feed();
      play_paused_slot(false);
    } else {
      handle_paused_state(paused);
    }
  }
  paused = !paused;
  bottom()->change_play_btn_state(!paused);
  if (automatic) {
    auto_play_pending = false;
    export_dialog()->set_total_time((total_time + 999) / 1000);
  }
}

void MainWindow::resume_feed() {
  feed_paused_ = false;
  if (int ret = dc_resume_play(); ret != 0) PLAYER_LOG(3, "MainWindow::handle_paused_state", "resume play failed,ret:%d", ret);
}

void MainWindow::handle_paused_state(bool is_paused) {
  PLAYER_LOG(1, "MainWindow::handle_paused_state", "handle_paused_state");
  if (is_paused) {
    PLAYER_LOG(1, "MainWindow::handle_paused_state", "to resume");
    resume_feed();
  } else {
    PLAYER_LOG(1, "MainWindow::handle_paused_state", "to pause");
    center_widget()->handle_paused_state(false);
    feed_paused_ = true;
    if (int ret = dc_pause_play(); ret != 0) PLAYER_LOG(3, "MainWindow::handle_paused_state", "pause play failed,ret:%d", ret);
  }
  play_paused_slot(!is_paused);
}

bool MainWindow::handle_replay_state() {
  PLAYER_LOG(1, "MainWindow::handle_replay_state", "handle_replay_state");
  bottom()->update_total_time(total_time);
  if (int ret = dc_set_play_position(0); ret != 0) {
    PLAYER_LOG(3, "MainWindow::handle_replay_state", "set play position error,ret:%d", ret);
    return false;
  }
  return true;
}

int MainWindow::reset_play_time(qint64 seconds) { return seek_and_play_on(seconds, AfterTheEnd::kFromTheStart); }

int MainWindow::seek_and_play_on(qint64 seconds, AfterTheEnd after_the_end) {
  PLAYER_LOG(1, "MainWindow::reset_play_time", "drag current time:%lld", static_cast<long long>(seconds));
  const int ret = dc_set_play_position(static_cast<int32_t>(seconds));
  if (ret != 0) PLAYER_LOG(3, "MainWindow::reset_play_time", "set play position error,ret:%d", ret);
  if (dc_inited && paused) {
    PLAYER_LOG(1, "MainWindow::reset_play_time", "paused but still playing state,drag progressbar to resume");
    play_or_pause(after_the_end);
  }
  return ret;
}

void MainWindow::drag_slider_slot(int pos) {
  PLAYER_LOG(1, "MainWindow::drag_slider_slot", "drag slider slot,pos:%d", pos);
  const qint64 seconds = static_cast<qint64>(pos) * total_time / 10000 / 1000;
  reset_play_time(seconds);
}

bool MainWindow::close_clicked_slot() {
  // Closing ends the file properly rather than leaving it unreadable.
  end_export(ExportEnd::kFinish);
  if (int ret = dc_stop_play(); ret != 0) {
    PLAYER_LOG(2, "MainWindow::close_clicked_slot", "failed to exec stop_play,ret:%d", ret);
  }
  PLAYER_LOG(1, "MainWindow::close_clicked_slot", "stop provider and close player");
  const bool closed = StandardDialog::close_clicked_slot();
  main_window_mailbox().close(this);
  return closed;
}

// ---- export ----

bool MainWindow::fill_export_request(const QString& path, int32_t width, int32_t height, VideoRecordParam& request) {
  request = VideoRecordParam{};
  const QByteArray bytes = QFile::encodeName(path);
  if (bytes.isEmpty() || static_cast<size_t>(bytes.size()) >= sizeof request.path) return false;
  std::memcpy(request.path, bytes.constData(), static_cast<size_t>(bytes.size()));
  request.width = width;
  request.height = height;
  request.video_bitrate = 2000000;
  request.samplerate = 8000;
  request.channels = 1;
  request.bitspersample = 16;
  request.audio_bitrate = 64000;
  return true;
}

void MainWindow::export_config_slot(long long s_time, long long e_time, QString path) {
  const char* fn = "MainWindow::export_config_slot";
  // A new export ends the one before (its file finished, as a stop would).
  if (exporting.load() != 0) end_export(ExportEnd::kFinish);
  export_s_time = s_time;
  export_e_time = std::min<qint64>(e_time, total_time / 1000);
  const QByteArray path_text = path.toUtf8();
  PLAYER_LOG(1, fn, "export config slot,s_time:%lld,e_time:%lld,path:%s", static_cast<long long>(export_s_time),
             static_cast<long long>(export_e_time), path_text.constData());
  export_dialog()->hide();
  forget_export_dlg();
  cover_frame();
  move_to_center(export_state_dialog());
  VideoRecordParam request{};
  const bool fits = fill_export_request(path, export_width.load(), export_height.load(), request);
  PLAYER_LOG(1, fn, "export file path:%s,width:%d,height:%d", path_text.constData(), request.width, request.height);
  if (!fits) {
    PLAYER_LOG(3, fn, "export path longer than 255 bytes: %d", static_cast<int>(QFile::encodeName(path).size()));
    export_failed(tr("导出路径过长,不能超过255字节"));
  } else {
    // What was heard before the seek: its sound goes on for a moment after
    // it and must not open the file, also where it lies in the range.
    const RecordClockReading before = dc_play_clock();
    ExportCut cut;
    cut.start_ms = s_time * 1000;
    // To the range's end, or the recording's whole end where it ends first.
    cut.end_ms = std::min<int64_t>(e_time * 1000, total_time);
    if (!paused && before.placed) cut.left_ms = before.play_ms;
    // After the end of the playback too, the export plays from its range's
    // start (a drag there replays from 0).
    if (seek_and_play_on(s_time, AfterTheEnd::kFromThere) != 0) {
      export_failed(tr("无法跳转到导出的开始时间"));
    } else if (!dc_prepare_video_record(&request, cut) || !dc_start_video_record(&request)) {
      PLAYER_LOG(3, fn, "failed to start export vedio");
      export_failed(QString::fromStdString(dc_export_error()));
    } else {
      // The file is on from here; it holds each picture and sound block
      // whose record time lies in the range, and nothing from before it.
      exporting = 1;
      export_recording = true;
      export_state_timer->start(int(kExportStatePoll.ms()));
      export_state_dialog()->set_progress_range(static_cast<int>(e_time - s_time));
      export_state_dialog()->update_export_state(2);
      // The file begins when the range's start is heard.
      export_state_dialog()->set_waiting(true);
      PLAYER_LOG(1, fn, "start export: play time %lld-%lld ms, left %lld", static_cast<long long>(cut.start_ms),
                 static_cast<long long>(cut.end_ms), static_cast<long long>(cut.left_ms));
    }
  }
  export_state_dialog()->show();
  export_state_dialog()->raise_later(10);
}

void MainWindow::export_failed(const QString& reason) {
  PLAYER_LOG(3, "MainWindow::export_failed", "export failed: %s", reason.toUtf8().constData());
  export_state_dialog()->update_export_state(1, reason);
}

bool MainWindow::end_export(ExportEnd end) {
  if (exporting.load() == 0) return true;
  exporting = 0;
  export_recording = false;
  export_state_timer->stop();
  if (!dc_stop_video_record(end)) {
    export_failed(QString::fromStdString(dc_export_error()));
    return false;
  }
  if (end == ExportEnd::kFinish) {
    export_state_dialog()->set_progress_value(static_cast<int>(export_e_time - export_s_time));
    export_state_dialog()->update_export_state(0);
  }
  return true;
}

void MainWindow::export_running_slot(long long cur_time) {
  const char* fn = "MainWindow::export_running_slot";
  // A position posted before the export ended arrives after it: the
  // export is over, and its result stays as shown.
  if (exporting.load() == 0) return;
  const qint64 t = cur_time >= total_time ? export_e_time : cur_time / 1000;
  PLAYER_LOG(1, fn, "export running slot,cur_time:%lld", static_cast<long long>(t));
  const qint64 done = std::clamp<qint64>(t - export_s_time, 0, export_e_time - export_s_time);
  export_state_dialog()->set_progress_value(static_cast<int>(done));
  PLAYER_LOG(1, fn, "export running next..");
}

void MainWindow::export_state_slot() {
  const char* fn = "MainWindow::export_state_slot";
  if (exporting.load() == 0) {
    export_state_timer->stop();
    return;
  }
  switch (dc_export_state()) {
    case ExportState::kWaiting:
      export_state_dialog()->set_waiting(true);
      return;
    case ExportState::kWriting:
      export_state_dialog()->set_waiting(false);
      return;
    case ExportState::kDone:
      PLAYER_LOG(1, fn, "stop export vedio record next.");
      if (end_export(ExportEnd::kFinish)) PLAYER_LOG(1, fn, "export vedio record suc.");
      return;
    case ExportState::kFailed: {
      // A write failed or the disk filled up: the rest of the range would
      // be played for a file that cannot be finished.
      const QString reason = QString::fromStdString(dc_export_error());
      PLAYER_LOG(3, fn, "the export's file cannot be written on: abandoned");
      end_export(ExportEnd::kAbandon);
      export_failed(reason);
      return;
    }
  }
}

void MainWindow::export_cancel_config_slot() {
  PLAYER_LOG(1, "MainWindow::export_cancel_config_slot", "close export dlgs next..");
  StandardDialog::export_cancel_config_slot();
  if (exporting.load() != 0) {
    // Cancelled: the partial file is thrown away and an existing target
    // keeps what it held.
    PLAYER_LOG(1, "MainWindow::export_cancel_config_slot", "stop export vedio next..");
    end_export(ExportEnd::kAbandon);
  }
}

void MainWindow::app_activate_slot(bool is_activate) {
  PLAYER_LOG(1, "MainWindow::app_activate_slot", "app activated slot,is_activate %d", is_activate ? 1 : 0);
  raise();
  mask()->raise();
  if (is_catch_empty) loading_widget()->raise_later(10);
  if (paused) {
    PLAYER_LOG(1, "MainWindow::app_activate_slot", "pause label raised later");
    QTimer::singleShot(10, pause_label(), [label = pause_label()] { label->raise(); });
  }
  // Every dialog that is shown goes back above the window just raised; a
  // message too (without a window manager nothing else keeps it on top).
  // At once, so that no restack of the window can come between, and again
  // once the activation's own restacking is over.
  for (BaseWidget* dialog : {static_cast<BaseWidget*>(export_dialog()), static_cast<BaseWidget*>(export_choice_dialog()),
                             static_cast<BaseWidget*>(export_state_dialog()), static_cast<BaseWidget*>(update_dialog()),
                             static_cast<BaseWidget*>(message_dialog())}) {
    if (!dialog->isVisible()) continue;
    dialog->raise();
    dialog->raise_later(10);
  }
  set_activated(is_activate ? 1 : 0);
}

void MainWindow::window_activate_slot() {
  if (top_widget_open()) return;
  if (pause_label()->isVisible()) {
    QTimer::singleShot(5, mask(), [m = mask()] { m->raise(); });
    QTimer::singleShot(5, pause_label(), [label = pause_label()] { label->raise(); });
  }
  if (loading_widget()->isVisible()) {
    QTimer::singleShot(5, mask(), [m = mask()] { m->raise(); });
    loading_widget()->raise_later(10);
  }
  if (volume_widget()->isVisible()) volume_widget()->raise_later(10);
}

// ---- hand-over ----

bool MainWindow::create_shared_memory(const QString& conference_url_in, const QString& pwd, const QString& uuid,
                                      const QString& ip_addr_in) {
  if (!set_hand_over_key(share_mem)) return false;
  const QByteArray text = hand_over_text(conference_url_in, pwd, uuid, ip_addr_in);
  if (text.isEmpty()) {
    // Cut parameters would start the wrong recording: refuse them whole.
    PLAYER_LOG(3, "MainWindow::create_shared_memory", "parameters too long for the hand-over or with a line break");
    return false;
  }
  {
    HandOverLock lock;
    if (!lock.held()) return false;
    if (!share_mem.create(static_cast<qsizetype>(text.size() + 1), QSharedMemory::ReadWrite)) {
      PLAYER_LOG(2, "MainWindow::create_shared_memory", "cann't create memory segment error:%s",
                 share_mem.errorString().toUtf8().constData());
      return false;
    }
    std::memcpy(share_mem.data(), text.constData(), static_cast<size_t>(text.size()) + 1);
  }
  PLAYER_LOG(1, "MainWindow::create_shared_memory", "write data to shareMem,src_data:%s,des_data:%s",
             conference_url_in.toUtf8().constData(), "(parameters, password masked)");
  tell_hand_over_written();  // the running player sleeps until told
  return true;
}

void MainWindow::receive_monitored_data(QString con_url, QString pwd, QString uuid, QString ip_addr_in) {
  PLAYER_LOG(1, "MainWindow::receive_monitored_data", "receive_monitored_data,con_url:%s", con_url.toUtf8().constData());
  export_cancel_config_slot();
  PLAYER_LOG(1, "MainWindow::receive_monitored_data", "stop play next..");
  if (dc_stop_play() != 0) {
    PLAYER_LOG(3, "MainWindow::receive_monitored_data", "failed to stop play ostrel player");
    return;
  }
  PLAYER_LOG(1, "MainWindow::receive_monitored_data", "stop play end suc");
  PLAYER_LOG(1, "MainWindow::receive_monitored_data", "reinit ostrel player next");
  reset_play_state();
  if (start_failed_) message_dialog()->hide();  // it spoke of the earlier recording
  start_failed_ = false;
  PLAYER_LOG(1, "MainWindow::receive_monitored_data", "reinit ostrel player finish");
  conference_url = con_url;
  ip_addr = ip_addr_in;
  auto_play_pending = true;
  PLAYER_LOG(1, "MainWindow::receive_monitored_data", "reinit data coor begin");
  start_data_coordinator();
  PLAYER_LOG(1, "MainWindow::receive_monitored_data", "reinit data coor end");
  set_rozidov_id(Utils::parse_param(con_url));
  emit record_params_signal(con_url, pwd, uuid, ip_addr_in);
}

// ---- meeting title ----

void MainWindow::set_rozidov_id(const QString& id) {
  rozidov_id = id;
  header()->set_title(id + tr("会议"));
  setWindowTitle(id);
  export_dialog()->set_file_name(id);
}

void MainWindow::call_GetRozidovInfo_http() {
  PLAYER_LOG(2, "MainWindow::call_GetRozidovInfo_http", "get meetininfo request time:%s", now_text().constData());
  QNetworkRequest request(QUrl(QStringLiteral("http://") + ip_addr + QStringLiteral("/RozidovManage/callService")));
  request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/x-www-form-urlencoded"));
  const QByteArray body = (QStringLiteral("service=GetRozidovInfo&params={\"rozidovId\":") + rozidov_id + "}").toUtf8();
  // A service that does not answer, or answers without end, is given up:
  // the title keeps the meeting id.
  request.setTransferTimeout(kTitleReplyTimeout.ms());
  QNetworkReply* reply = network_manager->post(request, body);
  rozidov_info_reply = reply;
  connect(reply, &QNetworkReply::downloadProgress, reply, [reply](qint64 received, qint64) {
    if (received > kTitleReplyMaxBytes) reply->abort();
  });
  connect(reply, &QNetworkReply::finished, this, &MainWindow::on_GetRozidovInfo_reply);
}

void MainWindow::on_GetRozidovInfo_reply() {
  PLAYER_LOG(2, "MainWindow::on_GetRozidovInfo_reply", "get meetininfo onreply time:%s", now_text().constData());
  QNetworkReply* reply = qobject_cast<QNetworkReply*>(sender());
  if (reply == nullptr) return;
  if (reply != rozidov_info_reply) {
    // The answer to an earlier meeting's request: its topic is not this one's.
    reply->deleteLater();
    return;
  }
  if (reply->error() != QNetworkReply::NoError) {
    PLAYER_LOG(3, "MainWindow::on_GetRozidovInfo_reply", "found error ...code:%d %d",
               reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), static_cast<int>(reply->error()));
  } else {
    static const QRegularExpression separators(QStringLiteral("[\"():,{}\\f\\n\\r\\t\\v]"));
    const QStringList parts =
        QString::fromUtf8(reply->read(kTitleReplyMaxBytes)).split(separators, Qt::SkipEmptyParts);
    const qsizetype at = parts.indexOf(QStringLiteral("topic"));
    QString topic;
    if (at < 0 || at + 1 >= parts.size()) {
      topic = QStringLiteral("           ");
      PLAYER_LOG(2, "MainWindow::on_GetRozidovInfo_reply", "faild to get meeting topic");
    } else {
      topic = parts[at + 1].left(kTopicMaxChars);
      // The export's default file name follows the meeting's topic; it
      // keeps the meeting id when the topic says nothing.
      if (!VideoExportDlg::plain_file_name(topic).isEmpty()) export_dialog()->set_file_name(topic);
    }
    header()->set_title(QStringLiteral("Velora播放器") + " (" + topic + QStringLiteral("  会议室") + rozidov_id + ")");
  }
  reply->deleteLater();
}
