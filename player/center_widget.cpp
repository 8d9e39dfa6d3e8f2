// CenterWidget: the pool of display windows, the recorded layout and the
// immediate acquire and release. The grid is in center_layout.cpp, the
// deferred pair in center_deferred.cpp.
#include "center_widget.h"

#include <QGridLayout>
#include <QMetaType>
#include <QTimer>

#include "player/player_log.h"

CenterWidget::CenterWidget(QWidget* parent) : BaseWidget(parent) {
  // The recorded layout arrives through a queued call by name, and Qt can copy the argument into
  // the event only when the type is registered under this exact spelling.
  qRegisterMetaType<std::list<WindowsLayout>>("std::list<WindowsLayout>");
  // grid starts as null, so this has to run before setLayout(grid).
  init_layout();
  init_widget();
  setLayout(grid);
  set_bk_image(QStringLiteral(":/image/resource/center_widget_bk.png"));
  setAcceptDrops(true);
  increase_timer = new QTimer(this);
  // Single shot: one start gives one run of the slot, and a start while the timer is already
  // running begins the wait again.
  increase_timer->setSingleShot(true);
  connect(increase_timer, &QTimer::timeout, this, &CenterWidget::increase_update_slot);
  destroy_timer = new QTimer(this);
  destroy_timer->setSingleShot(true);
  connect(destroy_timer, &QTimer::timeout, this, &CenterWidget::destroy_update_slot);
}

void CenterWidget::set_player_requests(PlayerRequests value) { requests = std::move(value); }

DisplayWidget* CenterWidget::make_widget(bool close_widget) {
  auto* w = new DisplayWidget(this);
  w->is_close_widget = close_widget;
  w->hide();
  connect(w, &DisplayWidget::mouse_dbclicked_signal, this, &CenterWidget::mouse_dbclicked_slot);
  return w;
}

void CenterWidget::init_widget() {
  for (int i = 0; i < 8; ++i) {
    // The close pool does not grow later: with eight close windows in use, add_to_cw_map() returns
    // null for a ninth participant, whose own window then stays in the grid.
    unworking_widgets.append(make_widget(false));
    m_close_widgets.append(make_widget(true));
  }
  PLAYER_LOG(1, "CenterWidget::init_widget", "init display widgets suc");
}

// For a data stream user_id plays no part in the search. With the records (5, false) and (7,
// true), a request for (9, true) returns the window of user 7, while a request for (9, false)
// returns null. A readiness other than 0 is logged but does not stop the window from being handed
// out.
DisplayWidget* CenterWidget::get_widget_from_default(int user_id, bool is_data) {
  PLAYER_LOG(1, "CenterWidget::get_widget_from_default", "apply widget from default widgets,user_id:%d,is_data:%d",
             user_id, int(is_data));
  if (is_data) {
    // A data stream goes to the layout's data window, whoever shares it.
    for (DisplayWidget* w : default_widgets)
      if (w->is_data) return w;
    PLAYER_LOG(2, "CenterWidget::get_data_widget_from_default", "failed to get data widget from default widget list");
    return nullptr;
  }
  for (DisplayWidget* w : default_widgets) {
    if (w->user_id == user_id && !w->is_data) {
      if (w->readiness != 0) PLAYER_LOG(2, "CenterWidget::get_widget_from_default", "apply readiness widget");
      return w;
    }
  }
  return nullptr;
}

// Close windows replace participant windows in the working lists, not in the default list. A
// participant window is therefore still found by its own handle while a close window holds its
// place in the grid.
DisplayWidget* CenterWidget::get_widget_from_default(long long handle) {
  for (DisplayWidget* w : default_widgets)
    if (w->handle() == handle) return w;
  PLAYER_LOG(2, "CenterWidget::get_widget_from_default", "failed to get widget from default widget list");
  return nullptr;
}

// Both parts of the key must match here, also for data streams. Windows stay in this list after
// they leave the default list, so a participant who comes back gets the same window again.
DisplayWidget* CenterWidget::find_history_apply_widget(int user_id, bool is_data) {
  for (DisplayWidget* w : history_apply_widgets) {
    if (w->user_id == user_id && w->is_data == is_data) {
      PLAYER_LOG(1, "CenterWidget::find_history_apply_widget",
                 "find history apply widget suc,user_id:%d,is_data:%d win handle %lld:", user_id, int(is_data),
                 w->handle());
      return w;
    }
  }
  return nullptr;
}

DisplayWidget* CenterWidget::apply_new_widget(int user_id, bool is_data) {
  DisplayWidget* w = make_widget(false);
  w->user_id = user_id;
  w->is_data = is_data;
  history_apply_widgets.append(w);
  PLAYER_LOG(1, "CenterWidget::apply_new_widget", "apply new widget suc,user_id:%d,is_data:%d win handle %lld:",
             user_id, int(is_data), w->handle());
  return w;
}

DisplayWidget* CenterWidget::find_or_make_widget(int user_id, bool is_data) {
  DisplayWidget* w = find_history_apply_widget(user_id, is_data);
  if (!w) w = apply_new_widget(user_id, is_data);
  // The render owns what the window shows.
  w->setUpdatesEnabled(false);
  // A reused window may still carry the flag from an earlier layout, so it is set afresh for old
  // and new windows alike.
  w->is_max_widget = is_last_draged_widget(user_id, is_data);
  return w;
}

// Takes the match out of `list` as well as returning it. udpate_default_widgets() relies on this:
// what is left in the list after the last record are the windows that the new layout no longer
// uses.
DisplayWidget* CenterWidget::is_widget_existed(int user_id, bool is_data, QList<DisplayWidget*>& list) {
  for (int i = 0; i < list.size(); ++i) {
    if (list[i]->user_id == user_id && list[i]->is_data == is_data) {
      PLAYER_LOG(1, "CenterWidget::is_widget_existed", "find widget in old default widget list,user_id:%d,is_data:%d",
                 user_id, int(is_data));
      return list.takeAt(i);
    }
  }
  return nullptr;
}

DisplayWidget* CenterWidget::close_window_of(int user_id, bool is_data) const {
  return is_existing_in_cw_map(user_id, is_data);
}

// The map runs from close window to work window, so the work window is searched for among the
// values. This search comes before the pool is touched: closing the same camera twice takes the
// pool from 8 to 7 the first time and leaves it at 7 the second time.
DisplayWidget* CenterWidget::add_to_cw_map(DisplayWidget* work) {
  if (!work) return nullptr;
  for (auto it = m_close_working_map.cbegin(); it != m_close_working_map.cend(); ++it)
    if (it.value() == work) return it.key();
  if (m_close_widgets.isEmpty()) {
    PLAYER_LOG(3, "CenterWidget::add_to_cw_map", "close widgets has no widget");
    return nullptr;
  }
  DisplayWidget* c = m_close_widgets.takeLast();
  c->user_id = work->user_id;
  c->is_data = work->is_data;
  c->is_max_widget = work->is_max_widget;
  c->is_bk_widget = false;
  m_close_working_map.insert(c, work);
  PLAYER_LOG(1, "CenterWidget::add_to_cw_map", "add to map,close_widget handle:%lld,work_widget handle:%lld",
             c->handle(), work->handle());
  return c;
}

namespace {

// What a tile says when its stream could not start on it (a
// ReleaseWindowKind); empty for the other kinds.
QString no_picture_text(int kind) {
  switch (kind) {
    case kReleaseNoOpenGl:
      return CenterWidget::tr("无法显示画面：这台电脑的显示不支持 OpenGL 2.0\n请更新显卡驱动后重新打开");
    case kReleaseStartFailed:
      return CenterWidget::tr("无法显示画面：画面无法在这个窗口中启动\n请重新打开播放器");
    default:
      return {};
  }
}

// Replaces every `from` of the list by `to`; true when one was there.
bool replace_in(QList<DisplayWidget*>& list, DisplayWidget* from, DisplayWidget* to) {
  bool found = false;
  // The reference lets the assignment reach the element in the list. Iterating a non-const QList
  // also detaches it, so a working list that was just assigned from default_widgets changes
  // without altering the default list.
  for (DisplayWidget*& w : list) {
    if (w == from) {
      w = to;
      found = true;
    }
  }
  return found;
}

}  // namespace

// Succeeds as well when the close window already stands in the list, so a repeated close is not
// reported as a failure. In single-screen mode working_widgets_bk holds the full grid and decides
// the result.
bool CenterWidget::replace_work_with_close(DisplayWidget* work, DisplayWidget* close) {
  if (!work || !close) {
    PLAYER_LOG(3, "CenterWidget::replace_work_with_close", "close_widget and work_widget is null");
    return false;
  }
  if (single_screen) {
    const bool found = replace_in(working_widgets_bk, work, close);
    // Runs whatever the first replacement found, because the enlarged window may be the very one
    // being replaced. Joining the two calls with || would skip this one after a hit.
    replace_in(working_widgets, work, close);
    return found || working_widgets_bk.contains(close);
  }
  return replace_in(working_widgets, work, close) || working_widgets.contains(close);
}

// The reverse exchange. Unlike replace_work_with_close() it returns false when the close window is
// not in the list, so a second restore of the same pair reports false.
bool CenterWidget::restore_close_to_work(DisplayWidget* work, DisplayWidget* close) {
  if (!work || !close) {
    PLAYER_LOG(3, "CenterWidget::restore_close_to_work", "close_widget and work_widget is null");
    return false;
  }
  if (single_screen) {
    const bool found = replace_in(working_widgets_bk, close, work);
    replace_in(working_widgets, close, work);
    return found;
  }
  return replace_in(working_widgets, close, work);
}

DisplayWidget* CenterWidget::is_existing_in_cw_map(int user_id, bool is_data) const {
  for (auto it = m_close_working_map.cbegin(); it != m_close_working_map.cend(); ++it)
    if (it.key()->user_id == user_id && it.key()->is_data == is_data) return it.key();
  return nullptr;
}

// `close` must be a key of the map: take() gives null for an unknown key, and that null would then
// be written into the lists wherever the close window stood.
void CenterWidget::return_close_to_pool(DisplayWidget* close) {
  DisplayWidget* work = m_close_working_map.take(close);
  // The close window leaves every place it holds, so it is never in the
  // pool and the grid at once.
  replace_in(working_widgets, close, work);
  // Both lists are handled whatever the mode, since in single-screen mode the close window can
  // stand in each of them.
  replace_in(working_widgets_bk, close, work);
  for (auto& entry : reserve_working_widgets)
    if (entry.first == close) entry.first = work;
  close->hide();
  m_close_widgets.append(close);
  PLAYER_LOG(1, "CenterWidget::return_close_to_pool", "m_close_working_map length:%d,m_close_widgets len:%d",
             int(m_close_working_map.size()), int(m_close_widgets.size()));
}

void CenterWidget::delete_from_cw_map(DisplayWidget* work) {
  for (auto it = m_close_working_map.cbegin(); it != m_close_working_map.cend(); ++it) {
    if (it.value() == work) {
      // This call removes the entry the iterator points to, so the loop must end here and not
      // advance.
      return_close_to_pool(it.key());
      return;
    }
  }
}

void CenterWidget::recover_close_widgets_state(const QList<DisplayWidget*>& list) {
  // Callers pass a working list itself, and replace_work_with_close() changes that list during the
  // loop. The copy keeps the iteration steady.
  const QList<DisplayWidget*> copy = list;
  for (DisplayWidget* w : copy) {
    DisplayWidget* c = is_existing_in_cw_map(w->user_id, w->is_data);
    if (c && m_close_working_map.value(c) == w && !replace_work_with_close(w, c))
      PLAYER_LOG(3, "CenterWidget::recover_close_widgets_state", "failed to replace work widget with close widget");
  }
}

// Finds the window in the default list, settles whether it or a close window stands in the grid,
// then lays out and indexes the result. The recorded layout must have been set before, since no
// window is made here: a participant without a record gets 0.
long long CenterWidget::acquire_display_widget(int user_id, bool is_data, bool show_window) {
  PLAYER_LOG(1, "CenterWidget::acquire_display_widget", "acquire display widget user id:%d,is_data:%d,show_window:%d",
             user_id, int(is_data), int(show_window));
  DisplayWidget* w = get_widget_from_default(user_id, is_data);
  if (!w) {
    PLAYER_LOG(3, "CenterWidget::acquire_display_widget",
               "failed to get widget from default_widget list,user_id:%d,is_data:%d", user_id, int(is_data));
    return 0;
  }
  // A new stream tries again: its render owns the window.
  w->clear_notice();
  if (show_window) {
    // Does nothing unless a close window stood in for this participant. If one did, the
    // participant window takes its place back.
    delete_from_cw_map(w);
  } else {
    // With an empty pool this is null. The replacement then fails with a log entry, and the
    // participant window keeps its place.
    DisplayWidget* c = add_to_cw_map(w);
    if (!replace_work_with_close(w, c))
      PLAYER_LOG(3, "CenterWidget::acquire_display_widget", "failed to replace work widget with close widget");
  }
  // The handle is the participant window's even when a close window is shown in its place.
  // destroy_display_widget() needs this one to find the window again.
  const long long handle = w->handle();
  PLAYER_LOG(2, "CenterWidget::acquire_display_widget", "acquire window handle suc,handle:%lld", handle);
  update_layout();
  update_index();
  return handle;
}

// Nothing is deleted: the window stays in the default list and can be acquired again. Only what
// stands in its place in the grid changes.
void CenterWidget::destroy_display_widget(long long handle, int is_hidden_window) {
  PLAYER_LOG(1, "CenterWidget::destroy_display_widget", "destory a display widget handle:%lld,is_close_camera:%d",
             handle, is_hidden_window);
  DisplayWidget* w = get_widget_from_default(handle);
  if (!w) {
    PLAYER_LOG(3, "CenterWidget::destroy_display_widget", "failed to find widget from default when destory");
    return;
  }
  if (is_hidden_window == kReleaseCameraClosed) {
    DisplayWidget* c = add_to_cw_map(w);
    if (!replace_work_with_close(w, c))
      PLAYER_LOG(3, "CenterWidget::destroy_display_widget", "failed to replace work widget with close widget");
  } else {
    // The participant window has to be back in the grid before the notice is put on it, or a close
    // window would stand where the text should appear.
    delete_from_cw_map(w);
    if (const QString text = no_picture_text(is_hidden_window); !text.isEmpty()) {
      PLAYER_LOG(3, "CenterWidget::destroy_display_widget", "no picture in window %lld, kind %d", handle,
                 is_hidden_window);
      w->show_notice(text);
    }
  }
  update_layout();
  update_index();
}

void CenterWidget::set_window_layout_info(std::list<WindowsLayout> layout_info) {
  PLAYER_LOG(1, "CenterWidget::set_window_layout_info", "set window layout info,num:%d", int(layout_info.size()));
  // Must be taken before udpate_default_widgets() rebuilds the default list, as it compares the
  // old count with the new one.
  const bool count_changed = default_widgets.size() != qsizetype(layout_info.size());
  if (count_changed)
    PLAYER_LOG(1, "CenterWidget::set_window_layout_info", "widget num changed,player would update layout next..");
  judge_layout_model(layout_info);
  layout_infos.assign(layout_info.begin(), layout_info.end());
  // Sorting comes before the default list is built, because that list follows the order of the
  // records and in turn gives the grid order.
  sort_layout_info();
  QList<DisplayWidget*> old = default_widgets;
  udpate_default_widgets(old);
  PLAYER_LOG(1, "CenterWidget::set_window_layout_info", "old default widgets num left:%d", int(old.size()));
  // Windows still in `old` have no record any more, so their close windows go back to the pool for
  // others to use.
  for (DisplayWidget* w : old) delete_from_cw_map(w);
  // Both tests are needed. From users {1, 2} to {1, 3} the count stays 2, but the window of user 2
  // is left in `old`. From {1} to {1, 2} nothing is left over, but the count differs. From {1, 2}
  // to {2, 1} neither holds, so the layout counts as unchanged.
  update_default_to_working(!old.isEmpty() || count_changed);
  update_layout();
  update_index();
}

// A window already in use is taken from `old` first, which also marks it as staying. Only then are
// the history and, last, a new window tried.
void CenterWidget::udpate_default_widgets(QList<DisplayWidget*>& old) {
  default_widgets.clear();
  for (const WindowsLayout& r : layout_infos) {
    DisplayWidget* w = is_widget_existed(r.user_id, r.is_data, old);
    if (!w) w = find_or_make_widget(r.user_id, r.is_data);
    w->readiness = 0;
    w->window_type = r.window_type;
    default_widgets.append(w);
  }
}

void CenterWidget::update_default_to_working(bool changed) {
  // The same participants in a customer layout keep their present places. The return also leaves
  // equal_model and the single-screen state untouched.
  if (!changed && customer_layout_model) {
    PLAYER_LOG(1, "CenterWidget::update_default_to_working",
               "widget num not change and in customer layout model,widgets layout would not update");
    return;
  }
  // After a change of participants the enlarged window may have no record any more, so the full
  // grid comes back.
  if (single_screen && changed) {
    single_screen = false;
    single_screen_key = {-1, false};
  }
  if (single_screen) {
    // Still in single-screen mode: only the full list kept behind the enlarged window is
    // refreshed, and working_widgets stays as it is.
    working_widgets_bk = default_widgets;
    recover_close_widgets_state(working_widgets_bk);
  } else {
    working_widgets_bk.clear();
    working_widgets = default_widgets;
    recover_close_widgets_state(working_widgets);
  }
  equal_model = is_equal_model;
  customer_layout_model = false;
  PLAYER_LOG(1, "CenterWidget::update_default_to_working", "recover to default layout model");
}

// Rebuilds the positions from nothing, so keys that left the grid disappear. In single-screen mode
// they refer to the full grid, not to the enlarged window. A close window carries its
// participant's key, so the position is the same whichever of the two stands there. Call it after
// every change to the lists.
void CenterWidget::update_index() {
  user_pos_map.clear();
  const QList<DisplayWidget*>& list = single_screen ? working_widgets_bk : working_widgets;
  for (int i = 0; i < list.size(); ++i) user_pos_map[{list[i]->user_id, list[i]->is_data}] = i;
}

void CenterWidget::clear_widgets() {
  // Dropped first, so that a refused window-mode request is not repeated after playback has ended.
  pending_request = nullptr;
  // The empty layout takes the normal path, which sends the close windows of the old default list
  // back to the pool. That path can return early in a customer layout whose default list is
  // already empty, so the lists are also cleared one by one below.
  set_window_layout_info({});
  single_screen = false;
  single_screen_key = {-1, false};
  working_widgets_bk.clear();
  working_widgets.clear();
  default_widgets.clear();
  // keys() is a separate list, so the map can be left alone until the loop is done. The working
  // lists are already empty, so no places need to be given back as in return_close_to_pool().
  for (DisplayWidget* c : m_close_working_map.keys()) {
    c->hide();
    m_close_widgets.append(c);
  }
  m_close_working_map.clear();
  reserve_working_widgets.clear();
  m_count = 0;
  clear_layout();
}

void CenterWidget::clear_widgets_and_history() {
  // Forgets the participant windows without deleting them: they remain children of this widget. A
  // participant who appears again is not found in the history and gets a new window.
  history_apply_widgets.clear();
  clear_widgets();
}

void CenterWidget::handle_paused_state(bool) { PLAYER_LOG(1, "CenterWidget::handle_paused_state", "handle_paused_state"); }
