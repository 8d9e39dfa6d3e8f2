#include "log/log_gm_thread.h"

#include <climits>

#include "platform/event.h"
#include "platform/thread.h"

namespace log_sink {

struct GMThread::State {
  plat::Event ready{plat::Event::Reset::manual};
  plat::Event go{plat::Event::Reset::manual};
  plat::Event ended{plat::Event::Reset::manual};
  // Written by run() before `go` is set; read by the thread after.
  Callback callback = nullptr;
  void* object = nullptr;
  void* argument = nullptr;
  const char* name = nullptr;  // set before the thread is made
};

GMThread::~GMThread() {
  if (!joinable_) return;
  if (pthread_equal(thread_, pthread_self())) {
    pthread_detach(thread_);  // the thread keeps its own reference to the state
    return;
  }
  if (!released_) state_->go.set();  // nothing to call: the thread just ends
  pthread_join(thread_, nullptr);
}

bool GMThread::start(std::size_t stack_size, const char* name) {
  if (joinable_) {
    if (state_->ended.wait(0) != plat::Event::WaitResult::signalled) return true;
    join(UINT32_MAX);  // a previous run has ended; collect it
  }
  auto state = std::make_shared<State>();
  state->name = name;
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return false;
  bool made = true;
  if (stack_size > 0) {
    std::size_t size = stack_size < static_cast<std::size_t>(PTHREAD_STACK_MIN) ? PTHREAD_STACK_MIN : stack_size;
    made = pthread_attr_setstacksize(&attributes, size) == 0;
  }
  auto* handed = new std::shared_ptr<State>(state);
  made = made && pthread_create(&thread_, &attributes, &GMThread::procedure, handed) == 0;
  pthread_attr_destroy(&attributes);
  if (!made) {
    delete handed;
    return false;
  }
  state_ = std::move(state);
  joinable_ = true;
  released_ = false;
  return true;
}

bool GMThread::run(void* object, Callback callback, void* argument) {
  if (!joinable_ || released_) return false;
  state_->object = object;
  state_->callback = callback;
  state_->argument = argument;
  released_ = true;
  state_->ready.wait(-1);
  state_->go.set();
  return true;
}

bool GMThread::join(uint32_t ms) {
  if (!joinable_) return true;
  if (pthread_equal(thread_, pthread_self())) return true;
  if (!released_) {
    // Started and never run: it would wait for run() for ever. Released
    // with nothing to call, it ends at once (as when its object goes).
    released_ = true;
    state_->go.set();
  }
  int timeout = ms == UINT32_MAX ? -1 : static_cast<int>(ms > INT_MAX ? INT_MAX : ms);
  if (state_->ended.wait(timeout) != plat::Event::WaitResult::signalled) return false;
  pthread_join(thread_, nullptr);
  joinable_ = false;
  return true;
}

void* GMThread::procedure(void* handed) {
  std::shared_ptr<State> state = std::move(*static_cast<std::shared_ptr<State>*>(handed));
  delete static_cast<std::shared_ptr<State>*>(handed);
  if (state->name != nullptr) plat::set_current_thread_name(state->name);
  state->ready.set();
  state->go.wait(-1);
  if (state->callback != nullptr) state->callback(state->object, state->argument);
  state->ended.set();
  return nullptr;
}

}  // namespace log_sink
