/*
 * Runs one worker thread that takes frame entries from a work queue and hands them to the codec's
 * callback. An entry travels from a pusher into the work queue, through the callback with the
 * mutex released, then to the back of the spare queue, where pushers can pick it up again. One
 * mutex guards both queues and the running flag, while the log timing belongs to the worker alone.
 * Starting must come before pushing, because a closed queue refuses entries.
 */
#include "worker_queue.h"

#include <system_error>
#include <utility>

#include "platform/clock.h"
#include "platform/thread.h"
#include "worker_priority.h"

namespace x264plug {
namespace {

constexpr uint64_t kQueueLogIntervalMs = 2000;

}  // namespace

WorkerQueue::WorkerQueue(const codec::CodecLogger& log, Names names)
    : log_(log), names_(names) {}

WorkerQueue::~WorkerQueue() { stop(); }

bool WorkerQueue::start(Process process, Options options) {
  process_ = std::move(process);
  options_ = std::move(options);
  queue_logged_ = false;
  {
    // The flag is set before the thread exists, since a worker that found it false would leave its
    // loop at once.
    std::lock_guard lock(mutex_);
    running_ = true;
  }
  try {
    worker_ = std::thread([this] { worker_loop(); });
  } catch (const std::system_error&) {
    std::lock_guard lock(mutex_);
    running_ = false;
    return false;
  }
  return true;
}

void WorkerQueue::stop() {
  {
    // Changing the flag under the mutex keeps the wake-up from falling between the worker's test
    // of its condition and its sleep.
    std::lock_guard lock(mutex_);
    running_ = false;
  }
  wake_.notify_all();
  if (worker_.joinable()) {
    if (names_.stop_function != nullptr)
      log_.message("%s : %s Stop", names_.source, names_.stop_function);
    worker_.join();
    if (names_.stop_function != nullptr)
      log_.message("%s : %s Success", names_.source, names_.stop_function);
  }
  // Clearing waits for the join because the worker still returns its last entry to the spare
  // queue. Entries that were queued but not taken are dropped unprocessed.
  std::lock_guard lock(mutex_);
  work_.clear();
  spare_.clear();
}

bool WorkerQueue::admits(const VCodecBuffer* frame, const char* function) const {
  {
    // The answer can be outdated once the lock is released, so push tests the flag again.
    std::lock_guard lock(mutex_);
    if (!running_) {
      log_.error("%s : %s invalid param, line:%d!", names_.source, function, __LINE__);
      return false;
    }
  }
  if (frame == nullptr) {
    log_.error("%s :%s invalid video buffer, line: %d", names_.source, function, __LINE__);
    return false;
  }
  if (frame->data == nullptr || frame->length < 0) {
    log_.error("%s :%s invalid video buffer param, line: %d", names_.source, function, __LINE__);
    return false;
  }
  return true;
}

std::unique_ptr<VideoFrame> WorkerQueue::take_spare() {
  std::lock_guard lock(mutex_);
  if (spare_.empty()) return nullptr;
  std::unique_ptr<VideoFrame> entry = std::move(spare_.front());
  spare_.pop_front();
  return entry;
}

bool WorkerQueue::push(std::unique_ptr<VideoFrame> entry, const PushHook& hook) {
  {
    std::lock_guard lock(mutex_);
    if (!running_) return false;
    work_.push_back(std::move(entry));
    // Taken before the hook runs, so that the loop below shrinks just the entries the hook
    // appended. With 3 spares before and 5 after, it visits indexes 3 and 4.
    const size_t spare_before = spare_.size();
    if (hook) hook(work_, spare_);
    for (size_t i = spare_before; i < spare_.size(); ++i) spare_[i]->release_excess();
    trim_spare();
  }
  wake_.notify_one();
  return true;
}

void WorkerQueue::trim_spare() {
  // The newest idle entries go: after a burst memory returns to the limit.
  while (options_.spare_limit != 0 && spare_.size() > options_.spare_limit) spare_.pop_back();
}

void WorkerQueue::log_sizes(size_t queued, size_t spare) {
  const uint64_t now = plat::monotonic_ms();
  if (queue_logged_ && now - last_queue_log_ms_ < kQueueLogIntervalMs) return;
  queue_logged_ = true;
  last_queue_log_ms_ = now;
  log_.message("%s : %s %s queue size:%d, %s free queue size:%d", names_.source,
               names_.queue_function, names_.queue_noun, static_cast<int>(queued),
               names_.queue_noun, static_cast<int>(spare));
}

void WorkerQueue::worker_loop() {
  plat::set_current_thread_name(names_.thread);
  if (int error = raise_worker_priority(); error != 0)
    log_.warning("%s : %s set thread priority failed, errorno:%d, line:%d", names_.source,
                 names_.priority_function, error, __LINE__);
  std::unique_lock lock(mutex_);
  while (true) {
    // After a stop the flag is tested first, so remaining work does not delay the exit.
    wake_.wait(lock, [this] { return !running_ || !work_.empty(); });
    if (!running_) break;
    const auto started = std::chrono::steady_clock::now();
    std::unique_ptr<VideoFrame> entry = std::move(work_.front());
    work_.pop_front();
    const size_t queued = work_.size(), spare = spare_.size();
    lock.unlock();
    if (options_.taken) options_.taken();

    log_sizes(queued, spare);
    process_(*entry);
    if (options_.done) options_.done();

    // Done while the worker alone owns the entry, so freeing a large buffer does not hold up
    // pushers.
    entry->release_excess();
    lock.lock();
    spare_.push_back(std::move(entry));
    trim_spare();
    // The pace counts from when the entry was taken: with 30 ms and 12 ms of work, about 18 ms
    // remain. New pushes do not shorten this wait, but a stop does.
    if (options_.pace.count() > 0)
      wake_.wait_until(lock, started + options_.pace, [this] { return !running_; });
  }
}

}  // namespace x264plug
