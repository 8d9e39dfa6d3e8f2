/*
 * Keeps one loaded runtime library and its factory pointer behind a reference count. Init either
 * adds to the count of a running runtime or loads the library, resolves both entry points, starts
 * it and queries its version; the factory is stored only once all of that has succeeded. Release
 * counts down and unloads at zero. The module, the pointer and the count change together under one
 * mutex, so no caller sees a half-started runtime.
 */
#include "amd_factory.h"

namespace amdplug {
namespace {

constexpr const char* kSource = "AMDFactory.cpp";

}  // namespace

AMDFactory& AMDFactory::process(const codec::CodecLogger& log) {
  // Built once, on the first call: that call's log is the one kept for the rest of the process,
  // and the argument of later calls is ignored.
  static AMDFactory runtime("amfrt64.dll", log,
                            "the AMD runtime's interface is unchecked against the vendor's runtime, "
                            "AMD hardware codecs are off (software codecs serve)");
  return runtime;
}

AMDFactory::AMDFactory(std::string library, const codec::CodecLogger& log, const char* refusal)
    : library_(std::move(library)), log_(log), refusal_(refusal) {}

AMDFactory::~AMDFactory() {
  std::lock_guard lock(mutex_);
  module_.unload();
}

int AMDFactory::Init() {
  const char* function = "AMDFactory::Init";
  std::lock_guard lock(mutex_);
  if (refusal_ != nullptr) {
    log_.error("%s : %s refused: %s, line:%d", kSource, function, refusal_, __LINE__);
    return kNoRuntime;
  }
  // A loaded module implies a started runtime, because each failing path below unloads it before
  // returning.
  if (module_.loaded()) {
    ++references_;
    log_.message("%s : %s AMDFactory ref count:%d", kSource, function, references_);
    return 0;
  }
  plat::Error error;
  module_ = plat::Module::load(library_, error);
  if (!module_.loaded()) {
    log_.error("%s : %s load library:%s failed,line:%d", kSource, function, library_.c_str(),
               __LINE__);
    return kNoRuntime;
  }
  auto init = module_.function<amf::AMFInit_Fn>("AMFInit");
  auto query = module_.function<amf::AMFQueryVersion_Fn>("AMFQueryVersion");
  if (init == nullptr || query == nullptr) {
    log_.error("%s : %s %s lacks AMFInit or AMFQueryVersion,line:%d", kSource, function,
               library_.c_str(), __LINE__);
    module_.unload();
    return kNoRuntime;
  }
  amf::AMFFactory* factory = nullptr;
  amf::AMF_RESULT result = init(amf::kAmfFullVersion, &factory);
  if (result != amf::AMF_OK || factory == nullptr) {
    log_.error("%s : %s initFun failed,res:%d,line:%d", kSource, function, int(result), __LINE__);
    module_.unload();
    // A runtime that reports AMF_OK but hands out no factory must not return 0 here, since the
    // caller would take that as a reference gained; AMF_FAIL stands in.
    return result != amf::AMF_OK ? result : amf::AMF_FAIL;
  }
  uint64_t version = 0;
  result = query(&version);
  if (result != amf::AMF_OK) {
    log_.error("%s : %s versionFun failed,res:%d,line:%d", kSource, function, int(result),
               __LINE__);
    module_.unload();
    return result;
  }
  factory_ = factory;
  references_ = 1;
  log_.message("%s : %s AMDFactory ref count:%d", kSource, function, references_);
  return 0;
}

void AMDFactory::Release() {
  std::lock_guard lock(mutex_);
  // A surplus Release is ignored, so the count cannot go negative.
  if (references_ <= 0) return;
  --references_;
  log_.message("%s : %s AMDFactory ref count:%d", kSource, "AMDFactory::Release", references_);
  if (references_ == 0) {
    module_.unload();
    factory_ = nullptr;
  }
}

amf::AMFFactory* AMDFactory::factory() {
  std::lock_guard lock(mutex_);
  return factory_;
}

int AMDFactory::references() {
  std::lock_guard lock(mutex_);
  return references_;
}

}  // namespace amdplug
