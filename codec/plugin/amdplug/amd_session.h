// AmfSession: what both AMD codecs hold of the runtime: one reference to
// the process's runtime, a context on a Direct3D 9 device (Direct3D 11 when
// 9 cannot start) and one component. Used from the codec's lifecycle
// thread; the component is also used by its worker, which the codec stops
// before close(). `runtime` and `log` must outlive the session.
#pragma once

#include "amd_factory.h"
#include "amf_api.h"
#include "codec/codec_logger.h"

namespace amdplug {

class AmfSession {
 public:
  AmfSession(AMDFactory& runtime, const codec::CodecLogger& log, const char* source)
      : runtime_(runtime), log_(log), source_(source) {}
  ~AmfSession() { close(); }
  AmfSession(const AmfSession&) = delete;
  AmfSession& operator=(const AmfSession&) = delete;

  // A runtime reference and a started context: 0; the runtime's Init
  // result; -1 without a factory; -6 when no context or device starts.
  // Failures are logged (as `function`) and leave nothing open but what
  // close() gives back.
  int open(const char* function);
  // The component `id` on the context: 0, or -6 logged.
  int create_component(const wchar_t* id, const char* function);
  // Drains the component (dropping what comes out while its input is full,
  // a bounded number of times), then flushes it.
  void flush_queue();
  // Terminates and releases the component and the context, and gives the
  // runtime reference back. Harmless when nothing is open.
  void close();

  amf::AMFContext* context() const { return context_.get(); }
  amf::AMFComponent* component() const { return component_.get(); }

 private:
  AMDFactory& runtime_;
  const codec::CodecLogger& log_;
  const char* const source_;
  bool holds_runtime_ = false;
  amf::AmfRef<amf::AMFContext> context_;
  amf::AmfRef<amf::AMFComponent> component_;
};

}  // namespace amdplug
