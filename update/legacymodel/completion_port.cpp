/*
 * Issues socket operations and local events on a proactor and runs the loop that takes their
 * completions off. An issuing call checks its record, passes enter, which counts the operation in
 * pending_, and leaves the matching decrement to WorkerLoop. With closing_ and that count, Destroy
 * first shuts out new work, then drains what is in flight and only then sends the exit messages.
 * The owner's order is Init, threads on WorkerLoop, Destroy, join, Forget, after which Init can
 * open another port.
 */
#include "update/legacymodel/completion_port.h"

#include <chrono>
#include <new>
#include <thread>

#include "update/legacymodel/lm_log.h"
#include "update/legacymodel/session.h"

namespace legacymodel {

CompletationPortControler::~CompletationPortControler() { Destroy(); }

// An existing proactor is kept along with its lanes, whatever count is passed; a new one is
// created only at first use or after Forget.
bool CompletationPortControler::Init(unsigned lanes) {
  if (proactor_ == nullptr) {
    plat::Error error;
    proactor_ = plat::Proactor::create(lanes == 0 ? 1 : lanes, error);
    if (proactor_ == nullptr) {
      LM_LOG(writeError, kLogPort, "完成端口创建失败：%s", error.message.c_str());
      return false;
    }
    lanes_ = proactor_->lane_count();
  }
  pending_.store(0, std::memory_order_release);
  closing_.store(false, std::memory_order_release);
  LM_LOG(writeMessage, kLogPort, "完成端口Init()。");
  return true;
}

// After true, one leave is owed, either by the caller or by the worker that takes the completion
// off.
bool CompletationPortControler::enter() {
  if (closing_.load()) return false;
  pending_.fetch_add(1);
  // Destroy sets closing before it waits for the count: seen here, the
  // operation backs out and Destroy never waits on it. The port is looked
  // at only with the count held, so Forget (after Destroy's wait) never
  // takes it from under an operation.
  if (closing_.load() || proactor_ == nullptr) {
    leave();
    return false;
  }
  return true;
}

void CompletationPortControler::leave() { pending_.fetch_sub(1, std::memory_order_acq_rel); }

std::shared_ptr<plat::IoHandle> CompletationPortControler::Bind(int fd, uint32_t sn) {
  if (!enter()) return nullptr;
  plat::Error error;
  // The modulo ties a socket to one lane: sn 10 with 4 lanes gives lane 2. No completion follows a
  // bind, so the count is given back right here.
  auto handle = proactor_->associate(fd, sn, sn % lanes_, error);
  leave();
  return handle;
}

// Works on a closing port too: it starts nothing new, and the operations it ends may be the ones
// WaitIdle is waiting for.
void CompletationPortControler::Close(plat::IoHandle& handle) {
  if (proactor_) proactor_->close(handle);
}

// A non-zero code leaves the record with the caller; after 0 it belongs to the worker side.
uint32_t CompletationPortControler::Send(plat::IoHandle& handle, PerIO* record) {
  if (record == nullptr || record->total_length() > MemStream::kMaxSize) return kPortBadArgument;
  if ((record->kind != PerIO::kUdp && record->kind != PerIO::kTcp) || record->operation != 0) {
    LM_LOG(writeWarning, kLogPort, "完成端口Send()失败，发送的不能识别的类型的PerIO。");
    return kPortBadRecord;
  }
  if (!enter()) return kPortClosed;
  // A worker may already have deleted the record when the proactor call returns, so nothing reads
  // it afterwards.
  if (record->kind == PerIO::kUdp)
    proactor_->send_to(handle, *record);
  else
    proactor_->send(handle, *record);
  return 0;
}

uint32_t CompletationPortControler::Recv(plat::IoHandle& handle, PerIO* record) {
  if (record == nullptr || record->total_length() > MemStream::kMaxSize) return kPortBadArgument;
  const bool udp = record->kind == PerIO::kUdp && record->operation == 1;
  const bool tcp = record->kind == PerIO::kTcp && (record->operation == 1 || record->operation == 2);
  if (!udp && !tcp) {
    LM_LOG(writeWarning, kLogPort, "完成端口Recv()失败，发送的不能识别的类型的PerIO。");
    return kPortBadRecord;
  }
  if (!enter()) return kPortClosed;
  if (udp)
    proactor_->receive_from(handle, *record);
  else
    proactor_->receive(handle, *record, plat::Fill::all);
  return 0;
}

uint32_t CompletationPortControler::Connect(plat::IoHandle& handle, PerIO* record) {
  if (record == nullptr) return kPortBadArgument;
  if (record->kind != PerIO::kTcp || record->operation != 4) return kPortBadRecord;
  if (!enter()) return kPortClosed;
  proactor_->connect(handle, *record);
  return 0;
}

uint32_t CompletationPortControler::Accept(plat::IoHandle& handle, PerIO* record) {
  if (record == nullptr) return kPortBadArgument;
  if (record->kind != PerIO::kTcp || record->operation != 3) return kPortBadRecord;
  if (!enter()) return kPortClosed;
  proactor_->accept(handle, *record);
  return 0;
}

// On a non-zero code the event's payload is still the caller's to free.
uint32_t CompletationPortControler::PostLocalEvent(const SessionEvent& event, Session* source,
                                                   Session* destination) {
  if (!enter()) return kPortClosed;
  auto* record = new (std::nothrow) LocalEventIO;
  if (record == nullptr) {
    leave();
    return kPortNoMemory;
  }
  record->event = event;
  record->source = source;
  record->destination = destination;
  // fetch_add returns the value before the increment: with 4 lanes, values 0 to 5 go to lanes 0,
  // 1, 2, 3, 0, 1.
  const unsigned lane = next_lane_.fetch_add(1, std::memory_order_relaxed) % lanes_;
  proactor_->post(lane, *record, 0, 0);
  return 0;
}

// Polls every 2 ms. A worker calling this would stop serving its own lane, and completions queued
// there could no longer bring the count down.
void CompletationPortControler::WaitIdle() {
  while (pending_.load(std::memory_order_acquire) > 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

void CompletationPortControler::Destroy() {
  if (proactor_ == nullptr || closing_.exchange(true)) return;
  LM_LOG(writeMessage, kLogPort, "完成端口Destroy(),等待所有已投递的PerIO被取出。");
  WaitIdle();
  LM_LOG(writeMessage, kLogPort, "完成端口Destroy(),等待所有工作线程退出。");
  // Sent only once the count is 0, so no counted completion is left in a lane whose worker has
  // ended.
  for (unsigned lane = 0; lane < lanes_; ++lane) proactor_->post_exit(lane);
}

// A count of 0 tells that the records were taken off, not that their handlers have returned; only
// joining the workers shows that.
void CompletationPortControler::WorkerLoop(unsigned lane, PortDispatcher& dispatcher) {
  for (;;) {
    plat::Completion completion;
    if (!proactor_->wait(lane, completion, -1)) continue;
    // Exit messages did not pass enter, so this return has to come before leave.
    if (completion.kind == plat::Completion::Kind::exit) return;
    auto* record = static_cast<PerIO*>(completion.op);
    // Off the port: the record is the worker's now. The count drops first
    // so that a handler may issue the next operation on a closing port's
    // last lap without Destroy waiting on it.
    leave();
    if (record->kind == PerIO::kUdp) {
      dispatcher.OnUdpCompletion(record, completion.error == 0);
    } else if (record->kind == PerIO::kTcp) {
      dispatcher.OnTcpCompletion(record, completion.error == 0);
    } else if (record->kind == PerIO::kLocal) {
      dispatcher.OnLocalEvent(static_cast<LocalEventIO*>(record));
    } else {
      delete record;
    }
  }
}


// Needs the workers joined, because WorkerLoop uses proactor_ without a lock. While lanes_ is 0
// the modulo in Bind and PostLocalEvent would divide by zero, but enter refuses before either gets
// there.
void CompletationPortControler::Forget() {
  proactor_.reset();
  lanes_ = 0;
}

}  // namespace legacymodel
