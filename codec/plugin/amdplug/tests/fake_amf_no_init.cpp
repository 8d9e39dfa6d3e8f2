// A library that looks like the AMD runtime but lacks AMFInit.
#include "amf_api.h"

extern "C" __attribute__((visibility("default"))) amf::AMF_RESULT AMFQueryVersion(
    uint64_t* version) {
  *version = amf::kAmfFullVersion;
  return amf::AMF_OK;
}
