// The C form of receive preprocessors: one adapter per function, kept in a
// process-wide map from the function to its adapter.
#include <map>
#include <memory>
#include <mutex>
#include <new>

#include "evmodel/am_manager.h"
#include "evmodel/include/msg_preprocessor.h"

namespace {

class MsgPreprocessor final : public IOMsgPreprocessor {
 public:
  explicit MsgPreprocessor(MsgPreprocessor_C function) : function_(function) {}
  int preprocess(uint64_t dst_sid, uint64_t src_sid, uint32_t msg_id, const char* body, int32_t length,
                 GMEmbedSmartPtr<Sender> sender, GMEmbedSmartPtr<Session>& session) override {
    return function_(dst_sid, src_sid, msg_id, body, length, sender.get(), session.get());
  }

 private:
  MsgPreprocessor_C function_;
};

struct Adapters {
  std::mutex lock;
  std::map<MsgPreprocessor_C, std::unique_ptr<MsgPreprocessor>> by_function;  // guarded by lock
};

Adapters& adapters() {
  static Adapters* instance = new Adapters();  // lives as long as the process
  return *instance;
}

}  // namespace

extern "C" {

AM_ECODE reg_preprocessor_c(MsgPreprocessor_C function) {
  if (!function) return AM_BAD_PARAMETER;
  Adapters& all = adapters();
  std::lock_guard<std::mutex> guard(all.lock);
  auto found = all.by_function.find(function);
  if (found != all.by_function.end()) {
    // Known already: registered again with the core, since a stop of the
    // model forgets every registration (a second one is a no-op there).
    return AMManager::instance()->net_cpu().reg_preprocessor(found->second.get());
  }
  std::unique_ptr<MsgPreprocessor> adapter(new (std::nothrow) MsgPreprocessor(function));
  if (!adapter) return AM_NO_MEMORY;
  const AM_ECODE result = AMManager::instance()->net_cpu().reg_preprocessor(adapter.get());
  if (result == AM_SUCCESS) all.by_function.emplace(function, std::move(adapter));
  return result;
}

AM_ECODE unreg_preprocessor_c(MsgPreprocessor_C function) {
  if (!function) return AM_BAD_PARAMETER;
  Adapters& all = adapters();
  std::lock_guard<std::mutex> guard(all.lock);
  auto found = all.by_function.find(function);
  if (found == all.by_function.end()) return AM_SUCCESS;
  AM_ECODE result = AMManager::instance()->net_cpu().unreg_preprocessor(found->second.get());
  // Forgotten by a stop already: nothing left to remove there.
  if (result == AM_UDP_WRITE_FAILD) result = AM_SUCCESS;
  if (result == AM_SUCCESS) all.by_function.erase(found);
  return result;
}

}  // extern "C"
