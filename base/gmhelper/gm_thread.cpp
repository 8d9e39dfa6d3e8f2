#include "base/gmhelper/gm_thread.h"

#include <system_error>

#include "platform/thread.h"

namespace {

// Set on a thread whose own GMThread was destroyed by that thread: the
// thread procedure must not touch the object after the callback.
thread_local bool t_own_thread_object_destroyed = false;

}  // namespace

GMThread::~GMThread() {
  if (thread_.joinable() && thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
    t_own_thread_object_destroyed = true;
    return;
  }
  // A thread still waiting for run() is released with nothing to call.
  if (isStarted() && !released_) {
    callback_ = nullptr;
    object_ = nullptr;
    start_event_->set();
  }
  joinEnded();
}

void GMThread::joinEnded() {
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

bool GMThread::start() {
  if (isStarted()) return true;
  joinEnded();  // a previous run has ended; collect it
  start_event_ = std::make_shared<plat::Event>(plat::Event::Reset::automatic);
  ready_event_ = std::make_shared<plat::Event>(plat::Event::Reset::automatic);
  released_ = false;
  callback_ = nullptr;
  object_ = argument_ = nullptr;
  started_.store(true, std::memory_order_release);
  try {
    thread_ = std::thread(&GMThread::procedure, this, ready_event_, start_event_);
  } catch (const std::system_error&) {
    started_.store(false, std::memory_order_release);
    return false;
  }
  return true;
}

bool GMThread::run(void* object, Callback callback, void* argument) {
  if (!isStarted() || released_) return false;
  object_ = object;
  callback_ = callback;
  argument_ = argument;
  released_ = true;
  std::shared_ptr<plat::Event> ready = ready_event_;
  std::shared_ptr<plat::Event> start = start_event_;
  ready->wait(-1);
  start->set();
  return true;
}

void GMThread::procedure(std::shared_ptr<plat::Event> ready, std::shared_ptr<plat::Event> start) {
  thread_id_.store(plat::current_thread_id(), std::memory_order_release);
  ready->set();
  start->wait(-1);
  ready.reset();
  start.reset();
  if (object_ != nullptr && callback_ != nullptr) callback_(object_, argument_);
  if (t_own_thread_object_destroyed) return;  // the object is gone
  thread_id_.store(0, std::memory_order_release);
  started_.store(false, std::memory_order_release);
}
