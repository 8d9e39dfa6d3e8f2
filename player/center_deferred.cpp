// CenterWidget: the deferred acquire and release. New windows wait in the
// reserve list and are placed when the 500 ms timer runs out; a release
// takes its window out at once and settles the grid once no request is
// waiting (the destroy state, during which the removed window cannot be
// exchanged by drag and drop).
#include <QTimer>

#include "base/gmhelper/gm_interval.h"
#include "center_widget.h"
#include "player/player_log.h"

namespace {
constexpr GMInterval kIncreaseDelay{"player.center.increase", 500};
constexpr GMInterval kDestroyDelay{"player.center.destory", 1000};
constexpr GMInterval kDestroyRecheck{"player.center.destory_recheck", 250};
constexpr int kMaxDeferredWindows = 6;
}  // namespace

// Returns the handle to give out when w already serves this request, else 0. A normal window
// answers with its own handle; a close window answers with that of the working window it stands in
// for, so the caller keeps one handle across hiding and showing.
long long CenterWidget::is_repeat_apply_widget(DisplayWidget* w, int user_id, bool is_data, bool show_window) {
  if (!w || w->user_id != user_id || w->is_data != is_data) return 0;
  if (!w->is_close_widget) {
    PLAYER_LOG(2, "CenterWidget::is_repeat_apply_widget", "repeat apply,user id:%d,is_data:%d,show_window:%d,handle:%lld",
               user_id, int(is_data), int(show_window), w->handle());
    return w->handle();
  }
  if (show_window) return 0;
  DisplayWidget* work = m_close_working_map.value(w, nullptr);
  if (!work) {
    PLAYER_LOG(2, "CenterWidget::is_repeat_apply_widget", "faild find work_widget in m_close_working_map");
    return 0;
  }
  return work->handle();
}

long long CenterWidget::acquire_display_widget_bk(int user_id, bool is_data, bool show_window) {
  PLAYER_LOG(1, "CenterWidget::acquire_display_widget_bk", "aquire display widget user id:%d,is_data:%d,show_window:%d",
             user_id, int(is_data), int(show_window));
  long long repeat = 0;
  for (DisplayWidget* w : current_list())
    if ((repeat = is_repeat_apply_widget(w, user_id, is_data, show_window)) != 0) break;
  // A window still waiting for its timer is not in the current list; without this second search a
  // repeated request within the delay would get another window.
  if (repeat == 0)
    for (const auto& entry : reserve_working_widgets)
      if ((repeat = is_repeat_apply_widget(entry.first, user_id, is_data, show_window)) != 0) break;
  if (repeat != 0) return repeat;

  if (show_window) {
    const long long handle = a_deal_close_camera_situation(user_id, is_data);
    if (handle != -1) {
      PLAYER_LOG(1, "CenterWidget::acquire_display_widget_bk", "open closed camera widget,handle:%lld", handle);
      // With other windows still waiting, the layout is left to the timer so that the grid changes
      // once for all of them.
      if (m_count != 0) {
        increase_timer->start(int(kIncreaseDelay.ms()));
      } else {
        update_layout();
        update_index();
      }
      return handle;
    }
  }
  // Waiting windows count too: with four placed and two in reserve the sum is 6 and the request is
  // refused.
  const int current = int(current_list().size() + reserve_working_widgets.size());
  PLAYER_LOG(1, "CenterWidget::acquire_display_widget_bk", "current working widget num:%d", current);
  if (current >= kMaxDeferredWindows) {
    PLAYER_LOG(3, "CenterWidget::acquire_display_widget_bk", "working widgets is overfull");
    return 0;
  }
  if (!show_window && m_close_widgets.isEmpty()) {
    PLAYER_LOG(3, "CenterWidget::acquire_display_widget_bk", "close widgets has no widget");
    return 0;
  }
  if (is_data) data_widget_acquired = true;
  DisplayWidget* w = find_or_make_widget(user_id, is_data);
  DisplayWidget* placed = show_window ? w : add_to_cw_map(w);
  const int hint = find_user_widgets_index(current_list(), user_id, is_data);
  reserve_working_widgets.emplace_back(placed, hint);
  ++m_count;
  PLAYER_LOG(1, "CenterWidget::acquire_display_widget_bk", "put widget into reserve_working_widget,widget:%lld,index:%d",
             placed->handle(), hint);
  // Starting a running timer restarts it, so requests at 0, 300 and 600 ms are placed together at
  // about 1100 ms.
  increase_timer->start(int(kIncreaseDelay.ms()));
  return w->handle();
}

long long CenterWidget::a_deal_close_camera_situation(int user_id, bool is_data) {
  DisplayWidget* close = nullptr;
  for (auto it = m_close_working_map.cbegin(); it != m_close_working_map.cend(); ++it)
    if (it.key()->user_id == user_id && it.key()->is_data == is_data) close = it.key();
  if (!close) return -1;
  DisplayWidget* work = m_close_working_map.value(close);
  work->is_data = close->is_data;
  work->is_max_widget = close->is_max_widget;
  work->layout_pos = close->layout_pos;
  bool placed = current_list().contains(close);
  for (const auto& entry : reserve_working_widgets) placed = placed || entry.first == close;
  if (!placed) {
    PLAYER_LOG(3, "CenterWidget::a_deal_close_camera_situation",
               "failed to find index of close_widget in working_bk_widgets");
    return -1;
  }
  return_close_to_pool(close);
  PLAYER_LOG(1, "CenterWidget::a_deal_close_camera_situation", "remove from map,close_widget handle:%lld,work_widget handle:%lld",
             close->handle(), work->handle());
  return work->handle();
}

// Picks the hint that place_reserve_widgets reads later. A data window goes to the end unless the
// last window is already the maximized one, and a participant last dragged into the big cell
// returns there. Others get their remembered index, or -2 when none is known.
int CenterWidget::find_user_widgets_index(const QList<DisplayWidget*>& list, int user_id, bool is_data) const {
  if (is_data) {
    if (list.isEmpty()) return -1;
    if (!list.last()->is_max_widget) return -1;
  } else if (m_draged_key == Key{user_id, is_data}) {
    return -1;
  }
  const auto it = user_pos_map.find({user_id, is_data});
  return it != user_pos_map.end() ? it->second : -2;
}

// With search_reserve a match in the reserve list is erased here and m_count lowered with it, yet
// the result is still -1: the window was not placed, so the caller has nothing to take from the
// grid.
int CenterWidget::find_destroy_widget_index(const QList<DisplayWidget*>& list, long long handle, bool search_reserve) {
  for (int i = 0; i < list.size(); ++i)
    if (list[i]->handle() == handle) return i;
  if (search_reserve) {
    for (auto it = reserve_working_widgets.begin(); it != reserve_working_widgets.end(); ++it) {
      if (it->first->handle() == handle) {
        PLAYER_LOG(2, "CenterWidget::find_destroy_widget_index", "remove from reverse widgets,handle:%lld", handle);
        reserve_working_widgets.erase(it);
        --m_count;
        return -1;
      }
    }
    PLAYER_LOG(3, "CenterWidget::find_destroy_widget_index",
               "not found destory widget index in widgets and handle:%lld", handle);
  }
  return -1;
}

// Returns true when the release is settled here and the caller should just start the settle timer,
// false when the window must be released in the normal way. Values other than 0 and 1 also lead to
// the normal release.
bool CenterWidget::d_deal_close_camera_situation(long long handle, int is_hidden_window) {
  if (is_hidden_window == 1) {
    QList<DisplayWidget*>& list = current_list();
    const int index = find_destroy_widget_index(list, handle, false);
    if (index < 0) {
      PLAYER_LOG(2, "CenterWidget::d_deal_close_camera_situation", "not found window");
      return true;
    }
    DisplayWidget* w = list[index];
    if (w->is_close_widget) return true;  // already standing in as a close window
    DisplayWidget* c = add_to_cw_map(w);
    if (!c) {
      PLAYER_LOG(2, "CenterWidget::d_deal_close_camera_situation", "m_close_widgets has none widget");
      return true;
    }
    c->layout_pos = w->layout_pos;
    if (single_screen && !working_widgets.isEmpty() && working_widgets.first()->handle() == handle)
      single_screen_key = {w->user_id, w->is_data};
    replace_work_with_close(w, c);
    return true;
  }
  if (is_hidden_window == 0) {
    for (auto it = m_close_working_map.cbegin(); it != m_close_working_map.cend(); ++it) {
      if (it.value()->handle() == handle) {
        // The participant window takes its place back, then is released
        // like any other.
        return_close_to_pool(it.key());
        return false;
      }
    }
  }
  return false;
}

void CenterWidget::destroy_display_widget_bk(long long handle, int is_hidden_window) {
  PLAYER_LOG(1, "CenterWidget::destroy_display_widget_bk", "destory a display widget handle:%lld,is_close_camera:%d",
             handle, is_hidden_window);
  if (!d_deal_close_camera_situation(handle, is_hidden_window)) {
    QList<DisplayWidget*>& list = current_list();
    const int index = find_destroy_widget_index(list, handle, true);
    if (index < 0) {
      PLAYER_LOG(2, "CenterWidget::destroy_display_widget_bk", "not found window");
      return;
    }
    DisplayWidget* w = list.takeAt(index);
    // exchange_two_widgets and increase_update_slot read this state; destroy_update_slot clears it
    // after the new layout.
    destroy_state = true;
    poped_widget = w;
    if (single_screen) {
      if (working_widgets.isEmpty()) {
        PLAYER_LOG(2, "CenterWidget::destroy_display_widget_bk", "single model but no display window when destory");
        return;
      }
      // The released window was the one on show. The emptied list together with the key makes
      // destroy_update_slot look for a replacement or end single-screen mode.
      if (working_widgets.first() == w) {
        working_widgets.clear();
        single_screen_key = {w->user_id, w->is_data};
      }
    }
    if (w->is_data) data_widget_acquired = false;
    w->setUpdatesEnabled(true);
  }
  // A further release restarts the delay: releases at 0 and 600 ms settle in one layout at about
  // 1600 ms.
  destroy_timer->start(int(kDestroyDelay.ms()));
}

void CenterWidget::place_reserve_widgets() {
  // Hints: an index of the working list, -1 for the end (the big cell),
  // -2 for the place before the last.
  QList<DisplayWidget*>& list = current_list();
  for (const auto& [w, hint] : reserve_working_widgets) {
    if (list.contains(w)) continue;
    qsizetype at = list.size();
    // With four windows, -2 gives index 3 and leaves the last one in the big cell; in an empty
    // list size() - 1 is -1 and is raised to 0. A remembered index of 5 in a list of three becomes
    // 3, the end.
    if (hint == -2)
      at = std::max<qsizetype>(0, list.size() - 1);
    else if (hint >= 0)
      at = std::min<qsizetype>(hint, list.size());
    list.insert(at, w);
  }
  reserve_working_widgets.clear();
  m_count = 0;
}

void CenterWidget::increase_update_slot() {
  PLAYER_LOG(1, "CenterWidget::increase_update_slot", "prerare_to_update_layout,place reserve widgets");
  place_reserve_widgets();
  // During a release the windows are put into the list but not laid out; destroy_update_slot does
  // that once for both changes.
  if (!destroy_state) {
    update_layout();
    update_index();
  }
}

void CenterWidget::destroy_update_slot() {
  // Requests are still waiting for their timer, so look again every 250 ms until
  // place_reserve_widgets has set m_count to 0.
  if (m_count != 0) {
    PLAYER_LOG(1, "CenterWidget::destroy_update_slot", "recheck working widgets wait to be stable state");
    destroy_timer->start(int(kDestroyRecheck.ms()));
    return;
  }
  PLAYER_LOG(1, "CenterWidget::destroy_update_slot", "working widgets be stable state");
  // The key {-1, false} means no single window is chosen. Otherwise a window with that key is
  // fetched from the saved list; if there is none, single-screen mode ends and the saved list
  // becomes the working list again.
  if (working_widgets.isEmpty() && (single_screen_key.first != -1 || single_screen_key.second)) {
    DisplayWidget* found = nullptr;
    for (DisplayWidget* w : working_widgets_bk)
      if (Key{w->user_id, w->is_data} == single_screen_key) found = w;
    if (found) {
      working_widgets.append(found);
    } else {
      single_screen = false;
      single_screen_key = {-1, false};
      restore_working_widgets();
    }
  }
  update_layout();
  update_index();
  destroy_state = false;
  poped_widget = nullptr;
}
