// MainWindow: the controller of one playback. It starts the data
// coordinator with PlayCallBacks and turns each callback, which arrives on
// a thread of the recording feed, into work on the GUI thread, sent through
// the window's mailbox (window_mailbox.h: the playback starts while the
// window is still being built): the window request posts to the centre
// widget and waits (through the coordinator's window-request gate, so a
// stop never waits for it); every other callback posts its effect and
// returns at once. It also holds the playback controls, the second-start
// hand-over and the meeting-title request.
//
// Threads: everything but the eleven static callbacks runs on the GUI
// thread, and the callbacks touch the window only through work posted to
// it.
#pragma once

#include <QElapsedTimer>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>
#include <QSharedMemory>
#include <QString>
#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>

#include "player/core/record_clock_reading.h"
#include "player/core/monitor_data_thread.h"
#include "player/core/play_callbacks.h"
#include "player/core/window_mailbox.h"
#include "standarddialog/standard_dialog.h"

class CheckUpdateThread;
class QTimer;
class PlayerUpdate;

class MainWindow : public StandardDialog {
  Q_OBJECT
 public:
  explicit MainWindow(QWidget* parent = nullptr);
  ~MainWindow() override;

  // The callbacks of PlayCallBacks, in slot order. They reach the window
  // through main_window_mailbox(): before the window is built their work
  // waits for it, after close it is dropped.
  static uint64_t acquire_window_handle_cb(int32_t user_id, bool is_data, bool show_window);
  static void release_window_cb(int64_t handle, int32_t is_close_camera);
  static void set_total_time_cb(int64_t total);
  static void catch_empty_cb();
  static void catch_unempty_cb();
  static void set_current_play_pos_cb(int64_t time, int64_t total);
  static void play_over_cb();
  static void play_error_cb(const char* text);
  static void cache_progress_cb(int64_t start, int64_t end);
  static void file_play_time_info_cb(std::list<FilePlayTimeInfo> list);
  static void set_window_layout_cb(std::list<WindowsLayout> list);
  static PlayCallBacks play_callbacks();

  // Starts the coordinator with conference_url on a thread of its own (the
  // loading animation shows meanwhile); its result comes back on the GUI
  // thread: dc_inited on success, else the failure's message. A start asked
  // for while one is on its way follows once that one has answered.
  void start_data_coordinator();
  // A start is still on its way (the cluster not yet answered or given up):
  // the program's end must not wait for it. Any thread.
  static bool start_running();
  // Whether this window waits for the result of its start.
  bool start_pending() const { return start_pending_; }
  // The start's result, on the GUI thread (the start's thread posts it
  // through the mailbox, behind what the start itself reported).
  void take_start_result(int32_t result);
  // Second start: publishes the four parameters for the running player.
  // False when they do not fit (255 bytes) or the segment cannot be made.
  bool create_shared_memory(const QString& conference_url, const QString& pwd, const QString& uuid,
                            const QString& ip_addr);
  // After create_shared_memory: the running player's answer, waited for
  // at most `wait_ms`.
  HandOverAnswer hand_over_answer(int64_t wait_ms) { return wait_hand_over_answer(share_mem, wait_ms); }
  // Meeting id in the header, the window title and the export file name.
  void set_rozidov_id(const QString& id);
  // Asks the meeting-management service at ip_addr for the meeting's topic.
  void call_GetRozidovInfo_http();

  void set_ip_addr(const QString& address) { ip_addr = address; }
  void set_conference_url(const QString& url) { conference_url = url; }
  int32_t dc_init_result() const { return dc_init_ret; }
  MonitorDataThread* monitor() { return monitor_data_thread.get(); }

  // The export request for `path` and the recorded canvas; false when the
  // path does not fit in 255 bytes (a cut path would name another file).
  static bool fill_export_request(const QString& path, int32_t width, int32_t height, VideoRecordParam& request);
  bool is_exporting() const { return exporting.load() != 0; }
  // The export's file recording is on (from the export's start; what it
  // holds is cut by record time, play_callbacks.h).
  bool is_export_recording() const { return export_recording; }
  // Ends a running export for good (closing, a signal, the end of the
  // range): its file finished and put at its target, or abandoned. Shows
  // the outcome in the export progress dialog; false when the file could
  // not be finished. Does nothing (true) when no export runs.
  bool end_export(ExportEnd end);
  // The update check (main_window_update.cpp): the link it uses (default:
  // the process's PlayerUpdate; must outlive the window) and its start,
  // which does nothing while a check runs.
  void set_player_update(PlayerUpdate* update) { player_update_ = update; }
  void start_update_check();
  // For the program's end: an update check still waiting for its answer is
  // let go (its result is no longer wanted); true when one was, and the
  // process must then end without running its static destructors, which
  // the check may still use.
  bool let_go_of_update_check();
  // The coordinator's last result as the update handling reads it (tests
  // of the update dialog set it without a coordinator).
  void set_dc_init_result(int32_t ret) { dc_init_ret = ret; }
  // The recording could not be played and its message was closed: the
  // window closes itself then, and the program ends with an error code.
  bool ended_by_start_failure() const { return ended_by_start_failure_; }
  // The last start failed (its message was shown); a later hand-over's
  // start clears it.
  bool start_failed() const { return start_failed_; }

  // True at program start and after a hand-over until the first play click.
  static std::atomic<bool> auto_play_pending;

 public slots:
  void play_clicked_slot();
  void handle_paused_state(bool is_paused);
  bool handle_replay_state();
  int reset_play_time(qint64 seconds);
  void drag_slider_slot(int pos);
  bool close_clicked_slot() override;
  void export_cancel_config_slot() override;
  // The export dialog's range (seconds) and file: seek, start recording,
  // show the progress.
  void export_config_slot(long long s_time, long long e_time, QString path);
  // A play position (ms) while exporting, or the playback's end with
  // total_time: the progress only; what the file holds and when it is
  // done is the recorder's (export_state_slot).
  void export_running_slot(long long cur_time);
  void app_activate_slot(bool is_activate);
  void window_activate_slot();
  void receive_monitored_data(QString con_url, QString pwd, QString uuid, QString ip_addr);
  void on_GetRozidovInfo_reply();
  void handle_check_update_ret(int query_ret);
  void update_config_slot();
  void update_close_slot();
  void update_cancle_slot();

 signals:
  void auto_play_signal();
  void kill_other_process_signal(QString process_name);
  void record_params_signal(QString conference_url, QString passwd, QString uuid, QString ip_addr);

 private:
  // The play button's step. After the end of the playback the button and
  // a drag play from the start; an export's start plays from where its
  // seek went.
  enum class AfterTheEnd { kFromTheStart, kFromThere };
  void play_or_pause(AfterTheEnd after_the_end);
  // Seeks, and plays on where the window was paused or at the end.
  int seek_and_play_on(qint64 seconds, AfterTheEnd after_the_end);
  // Ends the pause the user put on the feed.
  void resume_feed();
  bool feed_paused_ = false;  // GUI thread: the window paused the feed and has not resumed it since
  // The confirmed update's outcome, on the GUI thread (main_window_update.cpp).
  void finish_update_confirmation(int ret);
  // Ends UpdSvc, and a confirmation under way first.
  void end_update_service();
  bool start_pending_ = false;    // GUI thread: a start is on its way
  bool restart_pending_ = false;  // GUI thread: another recording starts after it
  QNetworkAccessManager* network_manager;
  QPointer<QNetworkReply> rozidov_info_reply;
  QString rozidov_id;
  QString ip_addr;
  QString conference_url;
  int32_t dc_init_ret = 0;
  qint64 export_s_time = 0;
  qint64 export_e_time = 0;
  std::atomic<int64_t> exporting{0};
  bool export_recording = false;     // GUI thread: the file recording is on
  // GUI thread: while an export runs, the timer that asks the coordinator
  // where it stands (its range heard to the end, or its file failed).
  QTimer* export_state_timer = nullptr;
  void export_state_slot();
  std::atomic<int32_t> export_width{0};
  std::atomic<int32_t> export_height{0};
  QSharedMemory share_mem;
  PlayerUpdate* player_update_ = nullptr;
  int32_t query_ret = -99;
  void export_failed(const QString& reason);
  // Shows why the recording cannot be played; closing that message then
  // closes the window (there is nothing left to do in it).
  void say_start_failure(const QString& text);
  void message_closed_slot();
  bool start_failed_ = false;          // GUI thread: since the last start
  bool ended_by_start_failure_ = false;  // GUI thread
  // Waited for before the window goes (its check is bounded).
  std::unique_ptr<CheckUpdateThread> check_update_thread;
  // Stopped and deleted with the window (it polls on until then).
  std::unique_ptr<MonitorDataThread> monitor_data_thread;
};

// The one window the callbacks reach: what they report before it is built
// waits for it; once it has closed, nothing reaches it.
WindowMailbox<MainWindow>& main_window_mailbox();
