// The second-start hand-over: a player started while another one runs
// writes its four start parameters into the shared segment
// "ostrel_communication" and quits; the running player's MonitorDataThread
// reads the segment and hands new parameters to the GUI thread through
// send_monitored_data.
//
// The monitor does not look on a period: it holds the named event
// "ostrel_communication" (platform/named_event.h) and sleeps until a writer
// sets it (tell_hand_over_written) or it is stopped; it looks once at its
// start, for a segment written before it held the event. Only where the
// event cannot be made or waited on does it fall back to a look a second.
//
// The segment's key file lives in the private runtime directory and the
// segment is created 0600, so only our own user's processes meet in it.
// Text: "<url> <password> <uuid> <address>" in UTF-8 plus a NUL, at most
// 255 bytes before the NUL; when a part holds a blank (a password may), the
// parts are joined by line breaks instead (hand_over_text).
//
// The running player answers in the segment once it has read it: its first
// byte becomes kHandOverTaken or kHandOverRefused (followed by a NUL), so
// the second start can say whether the recording was taken, refused or
// not answered for (a stalled player) instead of quitting silently.
#pragma once

#include <QSharedMemory>
#include <QString>
#include <QStringList>
#include <QThread>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/named_event.h"

// The segment's lock: a file lock in the runtime directory (Qt's own lock
// is not available for a segment named by a native key). Held by the
// writer while it creates and fills the segment and by the reader while it
// reads, so a reader never sees a half-written text.
class HandOverLock {
 public:
  HandOverLock();  // waits for the lock
  ~HandOverLock();
  HandOverLock(const HandOverLock&) = delete;
  HandOverLock& operator=(const HandOverLock&) = delete;
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Points `memory` at the hand-over segment; false when the runtime
// directory cannot be used.
bool set_hand_over_key(QSharedMemory& memory);

// The writer's side, once the segment is filled and its lock released:
// wakes the running player's monitor. Nothing when no monitor holds the
// event (no player runs, or it cannot answer).
void tell_hand_over_written();

inline constexpr int kHandOverTextMax = 255;
inline constexpr char kHandOverTaken = '\x06';
inline constexpr char kHandOverRefused = '\x15';

// The hand-over text of the four start parameters; empty when a part holds
// a line break or the text passes kHandOverTextMax bytes.
QByteArray hand_over_text(const QString& url, const QString& pwd, const QString& uuid, const QString& address);
// The four parameters of a hand-over text; empty when it does not hold
// four.
QStringList hand_over_parts(const QString& text);

enum class HandOverAnswer { kTaken, kRefused, kNone };
// The second start's side: waits at most `wait_ms` for the running
// player's answer in `memory` (the segment this process created and
// filled). Any thread; polls the segment under the segment's lock.
HandOverAnswer wait_hand_over_answer(QSharedMemory& memory, int64_t wait_ms);

class MonitorDataThread : public QThread {
  Q_OBJECT
 public:
  explicit MonitorDataThread(QObject* parent = nullptr) : QThread(parent) {}
  // Stops and waits for run().
  ~MonitorDataThread() override;
  // Ends run() now, also from its wait between polls. Thread-safe.
  void request_stop();
  // One read of the segment: true when it existed and held a text not yet
  // answered; the text is taken and answered (taken when it holds four
  // parameters, else refused).
  bool read_sharemem();
  // One poll: read, and emit when new parameters are found.
  void poll_once();
  const QString& last_text() const { return text_; }
  // The looks run() has taken at the segment so far; any thread.
  uint64_t passes() const { return passes_.load(std::memory_order_acquire); }

 signals:
  void send_monitored_data(QString conference_url, QString pwd, QString uuid, QString ip_addr);

 protected:
  void run() override;

 private:
  std::unique_ptr<QSharedMemory> memory_;  // used by this thread only
  QString text_;
  QStringList parts_;  // of text_; empty when it did not hold four
  std::atomic<uint64_t> passes_{0};
  std::mutex stop_lock_;
  std::condition_variable stop_changed_;
  bool stop_requested_ = false;  // guarded by stop_lock_
  // Held while run() runs; request_stop sets it to wake the wait.
  std::unique_ptr<plat::NamedEvent> written_;  // guarded by stop_lock_
  // Waits for the event or the stop; true when stopped.
  bool wait_for_writer(plat::NamedEvent* written);
};
