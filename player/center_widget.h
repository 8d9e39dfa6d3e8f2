// CenterWidget: the central area of the main window. It owns every display
// window (DisplayWidget, a child of this widget, deleted only with it):
//  - a pool of eight close windows (the closed-camera picture that stands in
//    the grid for a participant who is heard but not seen) and eight filler
//    windows for the empty cells of the big-and-small grid;
//  - one participant window per (user id, is data), made on first need and
//    kept for reuse;
//  - the default list (one window per record of the recorded layout) and the
//    working list (the windows placed in the grid, in grid order).
// It places the working windows in a 12 x 24 grid (equal or big-and-small
// model, chosen by the recorded layout), enlarges one window on a double
// click (single-screen mode), exchanges two windows by drag and drop, and
// tells the player core which window mode the player shows.
//
// Threads: GUI thread only. The player core reaches the slots by name
// through queued invocations (the acquire as a blocking queued call).
// A window is never in the close pool and the grid at once; a participant
// heard but not seen holds at most one close window however often it is
// asked for.
#pragma once

#include <QImage>
#include <QList>
#include <QMap>
#include <QPoint>
#include <QSet>
#include <QString>

#include <functional>
#include <list>
#include <map>
#include <utility>
#include <vector>

#include "control/base_widget.h"
#include "display_widget.h"
#include "windows_layout.h"

class QGridLayout;
class QTimer;

class CenterWidget : public BaseWidget {
  Q_OBJECT

 public:
  using Key = std::pair<int, bool>;  // (user id, is data)

  // What the grid asks of the player core. Unset requests count as failed
  // (logged). All run on the GUI thread.
  struct PlayerRequests {
    // (user id, window type) -> true on success.
    std::function<bool(int, int)> set_single_window_mode;
    std::function<bool(int, int)> set_big_stream_window_mode;
    std::function<bool()> set_small_stream_window_mode;
  };

  explicit CenterWidget(QWidget* parent = nullptr);

  void set_player_requests(PlayerRequests requests);

  // The background picture under the windows; repaints.
  void set_bk_image(const QString& path);
  // Equal grid (true) or big-and-small grid (false); relays out on a change.
  void set_layout_model(bool equal);
  bool is_pressed() const { return pressed; }
  // The end of playback: every window leaves the grid, close windows return
  // to the pool, the layout is forgotten.
  void clear_widgets();
  // The same, and later requests make new participant windows.
  void clear_widgets_and_history();
  // A data window was taken by the deferred acquire and not yet released.
  bool has_data_widget() const { return data_widget_acquired; }
  // Exchanges two windows' places (drag and drop); refused while a deferred
  // release settles and for windows not in the grid.
  void exchange_two_widgets(DisplayWidget* ori, DisplayWidget* des);

  // Read access for the frame and tests.
  const QList<DisplayWidget*>& working() const { return working_widgets; }
  const QList<DisplayWidget*>& working_backup() const { return working_widgets_bk; }
  const QList<DisplayWidget*>& defaults() const { return default_widgets; }
  int close_pool_size() const { return int(m_close_widgets.size()); }
  int close_in_use() const { return int(m_close_working_map.size()); }
  const QList<DisplayWidget*>& fillers() const { return unworking_widgets; }
  bool is_equal_grid() const { return equal_model; }
  // The recorded layout last given, in grid order.
  const std::vector<WindowsLayout>& layout_info() const { return layout_infos; }
  bool is_single_screen() const { return single_screen; }
  bool is_customer_layout() const { return customer_layout_model; }
  bool in_destroy_state() const { return destroy_state; }
  int reserve_count() const { return m_count; }
  // The close window that stands for (user id, is data), or null.
  DisplayWidget* close_window_of(int user_id, bool is_data) const;

 signals:
  void try_update_signal();

 public slots:
  void set_window_layout_info(std::list<WindowsLayout> layout_info);
  // Takes the participant's window (shown, or with a close window in its
  // place when show_window is false), lays the grid out and returns the
  // participant window's handle; 0 when the recorded layout has no window
  // for it.
  long long acquire_display_widget(int user_id, bool is_data, bool show_window);
  long long acquire_display_widget_bk(int user_id, bool is_data, bool show_window);
  // `is_hidden_window` is a ReleaseWindowKind: kReleaseCameraClosed puts a
  // close window in its place; otherwise the participant window comes
  // back, and after kReleaseNoOpenGl or kReleaseStartFailed it says that
  // its picture cannot be shown and why (until it is acquired again).
  // Unknown handles are logged.
  void destroy_display_widget(long long handle, int is_hidden_window);
  void destroy_display_widget_bk(long long handle, int is_hidden_window);
  void update_layout();
  void increase_update_slot();
  void test_slot() {}
  void reset_display_window();
  // A window-mode request the player core refused (it takes one while no
  // seek runs and a record was pushed since the last) is asked again here,
  // at every play position the core reports, until it is taken or a newer
  // request replaces it: the grid has switched already, and the streams
  // must follow it.
  void retry_window_request();
  bool window_request_pending() const { return bool(pending_request); }
  void handle_paused_state(bool paused);

 private slots:
  void mouse_dbclicked_slot(int user_id, bool is_data);
  void destroy_update_slot();

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dragMoveEvent(QDragMoveEvent* event) override;
  void dragLeaveEvent(QDragLeaveEvent* event) override;
  void dropEvent(QDropEvent* event) override;

 private:
  // Pool and lists.
  void init_layout();
  void init_widget();
  DisplayWidget* make_widget(bool close_widget);
  DisplayWidget* get_widget_from_default(int user_id, bool is_data);
  DisplayWidget* get_widget_from_default(long long handle);
  DisplayWidget* find_history_apply_widget(int user_id, bool is_data);
  DisplayWidget* apply_new_widget(int user_id, bool is_data);
  DisplayWidget* find_or_make_widget(int user_id, bool is_data);
  static DisplayWidget* is_widget_existed(int user_id, bool is_data, QList<DisplayWidget*>& list);
  // The close window standing for `work`: the one already mapped, else one
  // from the pool (null when the pool is empty).
  DisplayWidget* add_to_cw_map(DisplayWidget* work);
  bool replace_work_with_close(DisplayWidget* work, DisplayWidget* close);
  bool restore_close_to_work(DisplayWidget* work, DisplayWidget* close);
  DisplayWidget* is_existing_in_cw_map(int user_id, bool is_data) const;
  // Puts `work` back in the close window's places (lists and reserve), then
  // returns the close window to the pool.
  void return_close_to_pool(DisplayWidget* close);
  void delete_from_cw_map(DisplayWidget* work);
  void recover_close_widgets_state(const QList<DisplayWidget*>& list);
  void udpate_default_widgets(QList<DisplayWidget*>& old);
  void update_default_to_working(bool changed);
  void update_index();
  QList<DisplayWidget*>& current_list() { return single_screen ? working_widgets_bk : working_widgets; }

  // Grid.
  // Takes every item out of the grid; the windows keep their visibility.
  void take_layout_items();
  // Takes every item out of the grid and hides every window.
  void clear_layout();
  // Places the fillers of the free cells and adds them to `placed`.
  void add_bk_widgets(QSet<DisplayWidget*>& placed);
  void judge_layout_model(const std::list<WindowsLayout>& layout_info);
  void sort_layout_info();
  bool is_last_draged_widget(int user_id, bool is_data) const;
  void back_up_working_widgets();
  void restore_working_widgets();
  void multi_to_single_model();
  void single_to_multi_model();
  void judge_draged_widget_is_max(DisplayWidget* w, DisplayWidget* other);
  DisplayWidget* display_widget_at(const QPoint& pos) const;
  void release_press();
  bool request_single(int user_id, int window_type);
  bool request_big(int user_id, int window_type);
  bool request_small();
  // Runs `request`; a refusal keeps it as the pending request (see
  // retry_window_request), a newer request replaces it.
  bool ask(std::function<bool()> request);

  // Deferred pair.
  long long is_repeat_apply_widget(DisplayWidget* w, int user_id, bool is_data, bool show_window);
  long long a_deal_close_camera_situation(int user_id, bool is_data);
  bool d_deal_close_camera_situation(long long handle, int is_hidden_window);
  int find_user_widgets_index(const QList<DisplayWidget*>& list, int user_id, bool is_data) const;
  int find_destroy_widget_index(const QList<DisplayWidget*>& list, long long handle, bool search_reserve);
  void place_reserve_widgets();

  PlayerRequests requests;
  std::function<bool()> pending_request;  // refused, asked again at the next play position

  QList<DisplayWidget*> unworking_widgets;
  QList<DisplayWidget*> m_close_widgets;
  QMap<DisplayWidget*, DisplayWidget*> m_close_working_map;  // close -> work
  QList<DisplayWidget*> history_apply_widgets;
  QList<DisplayWidget*> default_widgets;
  QList<DisplayWidget*> working_widgets;
  QList<DisplayWidget*> working_widgets_bk;
  std::map<Key, int> user_pos_map;

  std::vector<std::pair<DisplayWidget*, int>> reserve_working_widgets;
  int m_count = 0;
  QTimer* increase_timer = nullptr;
  QTimer* destroy_timer = nullptr;
  bool destroy_state = false;
  DisplayWidget* poped_widget = nullptr;
  bool data_widget_acquired = false;

  QGridLayout* grid = nullptr;
  QImage bk_image;
  QPoint press_point;
  DisplayWidget* ori_widget = nullptr;
  DisplayWidget* des_widget = nullptr;
  bool equal_model = true;
  bool is_equal_model = true;
  bool customer_layout_model = false;
  std::vector<WindowsLayout> layout_infos;
  bool single_screen = false;
  Key single_screen_key{-1, false};
  Key m_draged_key{-1, false};
  QList<DisplayWidget*> reset_widgets;
};
