// Which hardware codec families this machine has. The hub asks at every
// creation that may go to hardware; tests hand the hub a probe of their own.
// Probe failures are not errors: they only steer the choice of plug-in.
// Implementations must be callable from any thread.
#pragma once

#include <memory>

#include "codec/codec_logger.h"

namespace codechub {

class HardwareProbe {
 public:
  virtual ~HardwareProbe() = default;
  // An Intel hardware session opens; for an encoder the processor must also
  // be neither a Pentium nor a Celeron.
  virtual bool intel(bool encoder) = 0;
  // The CUDA driver loads and reports at least one device.
  virtual bool nvidia() = 0;
};

// The real probes: the Intel media dispatcher ("libmfx.so.1": MFXInit with
// any hardware implementation, API 1.0) and the CUDA driver ("nvcuda.dll",
// cuInit and cuDeviceGetCount), each loaded by name through the platform
// module table. No AMD probe: no row of the hub chooses the AMD plug-in, so
// its runtime is never loaded to ask. `log` must outlive the probe.
std::unique_ptr<HardwareProbe> make_system_probe(const codec::CodecLogger& log);

// True when a processor brand string rules out Intel hardware encoding.
bool brand_refuses_intel_encoder(const char* brand);

}  // namespace codechub
