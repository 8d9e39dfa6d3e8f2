// Work for a window, sent from any thread: held while the window does not
// exist yet, run on the window's thread while it is open, dropped once it
// has closed.
//
// The playback starts while the program still builds its main window (the
// cluster login takes most of a start), so the recording feed may report
// (buffering, a failed start) before there is a window to tell. Such work
// waits here, in order, until open(), and then runs on the window's thread
// like everything sent later. After close() work is dropped, until a new
// window opens. At most kMaxHeld pieces are held; more
// are dropped (a feed that reports that much before any window exists has
// gone wrong elsewhere).
//
// Posted work runs in the order it was sent, except that work sent with a
// higher event priority goes ahead of waiting work of lower priority (the
// playback's window requests go ahead of the progress and buffering
// reports a seek queues before them).
//
// Thread-safe: one private mutex, never held while work runs.
#pragma once

#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <QPointer>
#include <QThread>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <utility>

template <typename Window>
class WindowMailbox {
 public:
  using Work = std::function<void(Window*)>;
  static constexpr size_t kMaxHeld = 256;

  // Runs `work` with the window on the window's thread: at once when called
  // there (unless `type` is Qt::QueuedConnection), else posted with
  // `priority`. False when it was dropped (no window will come, or too much
  // is held).
  bool post(Work work, Qt::ConnectionType type = Qt::AutoConnection,
            Qt::EventPriority priority = Qt::NormalEventPriority) {
    std::unique_lock lock(mutex_);
    switch (state_) {
      case State::kWaiting:
        if (held_.size() >= kMaxHeld) return false;
        held_.push_back({std::move(work), priority});
        return true;
      case State::kClosed:
        return false;
      case State::kOpen:
        break;
    }
    Window* window = window_;
    if (type != Qt::QueuedConnection && QThread::currentThread() == window->thread()) {
      lock.unlock();
      work(window);
      return true;
    }
    // Posted under the lock: the window's close() takes it before the
    // window goes, so it cannot go between being read here and the post.
    send(window, std::move(work), priority);
    return true;
  }

  // The window exists (called on its thread, once it is fully built): what
  // was held is posted to it, in order, to run from its event loop.
  void open(Window* window) {
    std::lock_guard lock(mutex_);
    window_ = window;
    state_ = State::kOpen;
    // The window's child: what is posted to it goes with the window.
    if (runner_ == nullptr || runner_->parent() != window) runner_ = new Runner(window);
    for (Held& held : held_) send(window, std::move(held.work), held.priority);
    held_.clear();
  }

  // `window` has closed or goes (called on its thread, before it is
  // destroyed): from now on work is dropped. Another window's close does
  // nothing.
  void close(Window* window) {
    std::lock_guard lock(mutex_);
    if (window_ != window) return;
    window_ = nullptr;
    state_ = State::kClosed;
  }

  // The open window, or null.
  Window* window() const {
    std::lock_guard lock(mutex_);
    return window_;
  }

 private:
  static constexpr QEvent::Type kWorkEvent = static_cast<QEvent::Type>(QEvent::User + 1);

  class WorkEvent : public QEvent {
   public:
    explicit WorkEvent(std::function<void()> run) : QEvent(kWorkEvent), run_(std::move(run)) {}
    void run() const { run_(); }

   private:
    std::function<void()> run_;
  };

  // Runs posted work on the window's thread.
  class Runner : public QObject {
   public:
    using QObject::QObject;
    bool event(QEvent* event) override {
      if (event->type() != kWorkEvent) return QObject::event(event);
      static_cast<WorkEvent*>(event)->run();
      return true;
    }
  };

  // Under mutex_, with the window open.
  void send(Window* window, Work work, Qt::EventPriority priority) {
    QCoreApplication::postEvent(runner_, new WorkEvent([window, work = std::move(work)] { work(window); }), priority);
  }

  struct Held {
    Work work;
    Qt::EventPriority priority;
  };
  enum class State { kWaiting, kOpen, kClosed };
  mutable std::mutex mutex_;
  State state_ = State::kWaiting;  // guarded by mutex_
  Window* window_ = nullptr;       // guarded by mutex_
  QPointer<Runner> runner_;        // guarded by mutex_; the open window's child
  std::deque<Held> held_;          // guarded by mutex_
};
