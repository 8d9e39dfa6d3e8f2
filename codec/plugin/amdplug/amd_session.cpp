/*
 * Acquires the runtime, a context and a component in that order and gives them back in reverse.
 * Each step that succeeds is recorded in a member, so a failed open or create_component needs no
 * clean-up of its own: close looks at what is held and undoes just that. The component can only be
 * created after open has succeeded, because it needs both the factory and the context.
 */
#include "amd_session.h"

#include <chrono>
#include <thread>

namespace amdplug {
namespace {

constexpr int kMaxDrainRounds = 1000;  // flush_queue never spins for ever

}  // namespace

int AmfSession::open(const char* function) {
  // The runtime logs its own failure: one line for a missing runtime.
  if (int result = runtime_.Init(); result != 0) return result;
  // Set before the later steps can fail, so that close returns the reference even when open ends
  // in an error.
  holds_runtime_ = true;
  amf::AMFFactory* factory = runtime_.factory();
  if (factory == nullptr) {
    log_.error("%s : %s no AMF factory, line: %d", source_, function, __LINE__);
    return -1;
  }
  if (amf::AMF_RESULT r = factory->CreateContext(context_.out()); r != amf::AMF_OK || !context_) {
    log_.error("%s : %s AMFCreateContext failed, res:%d, line:%d", source_, function, int(r),
               __LINE__);
    return -6;
  }
  if (amf::AMF_RESULT r = context_->InitDX9(nullptr); r != amf::AMF_OK) {
    log_.error("%s : %s InitDX9 failed, res:%d, line:%d", source_, function, int(r), __LINE__);
    // The Direct3D 9 failure is logged but does not fail open; only this second result decides.
    if (r = context_->InitDX11(nullptr, amf::AMF_DX11_0); r != amf::AMF_OK) {
      log_.error("%s : %s InitDX11 failed, res:%d, line:%d", source_, function, int(r),
                 __LINE__);
      return -6;
    }
  }
  return 0;
}

int AmfSession::create_component(const wchar_t* id, const char* function) {
  amf::AMFFactory* factory = runtime_.factory();
  amf::AMF_RESULT r = factory == nullptr || !context_
                          ? amf::AMF_FAIL
                          : factory->CreateComponent(context_.get(), id, component_.out());
  if (r != amf::AMF_OK || !component_) {
    log_.error("%s : %s AMFCreateComponent failed, res:%d, line:%d", source_, function, int(r),
               __LINE__);
    component_.reset();
    return -6;
  }
  return 0;
}

void AmfSession::flush_queue() {
  if (!component_) return;
  amf::AMF_RESULT r = component_->Drain();
  // Only a full input is retried. Each round waits 1 ms and takes out one output to make room,
  // releasing it at the end of the round; after 1000 rounds, at least about a second, the flush
  // goes ahead regardless.
  for (int round = 0; r == amf::AMF_INPUT_FULL && round < kMaxDrainRounds; ++round) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    amf::AmfRef<amf::AMFData> dropped;
    component_->QueryOutput(dropped.out());
    r = component_->Drain();
  }
  component_->Flush();
}

void AmfSession::close() {
  // The runtime reference goes last: giving up the final one unloads the library, and the
  // component and context run code from it while they terminate and release.
  if (component_) component_->Terminate();
  component_.reset();
  if (context_) context_->Terminate();
  context_.reset();
  if (holds_runtime_) runtime_.Release();
  holds_runtime_ = false;
}

}  // namespace amdplug
