// The second-start hand-over: a player started while another one runs
// writes its four start parameters into the shared segment
// "ostrel_communication" and quits; the running player's MonitorDataThread
// reads the segment once a second and hands new parameters to the GUI
// thread through send_monitored_data.
//
// The segment's key file lives in the private runtime directory and the
// segment is created 0600, so only our own user's processes meet in it.
// Text: "<url> <password> <uuid> <address>" in UTF-8 plus a NUL, at most
// 255 bytes before the NUL.
#pragma once

#include <QSharedMemory>
#include <QString>
#include <QThread>
#include <condition_variable>
#include <memory>
#include <mutex>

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

inline constexpr int kHandOverTextMax = 255;

class MonitorDataThread : public QThread {
  Q_OBJECT
 public:
  explicit MonitorDataThread(QObject* parent = nullptr) : QThread(parent) {}
  // Stops and waits for run().
  ~MonitorDataThread() override;
  // Ends run() now, also from its wait between polls. Thread-safe.
  void request_stop();
  // One read of the segment: true when it existed and its text was taken.
  bool read_sharemem();
  // One poll: read, and emit when new parameters are found.
  void poll_once();
  const QString& last_text() const { return text_; }

 signals:
  void send_monitored_data(QString conference_url, QString pwd, QString uuid, QString ip_addr);

 protected:
  void run() override;

 private:
  std::unique_ptr<QSharedMemory> memory_;  // used by this thread only
  QString text_;
  bool data_sent = false;
  std::mutex stop_lock_;
  std::condition_variable stop_changed_;
  bool stop_requested_ = false;  // guarded by stop_lock_
};
