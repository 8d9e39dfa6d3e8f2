/*
 * Answers, by trying the vendors' runtime libraries, whether Intel or NVIDIA hardware codecs can
 * be used on this machine. make_system_probe hands out a SystemProbe behind the HardwareProbe
 * interface, and each question looks up the entry points and makes the calls afresh, with no
 * answer kept in between. A missing library or entry point simply means no. For an Intel encoder
 * the processor's brand text, read through CPUID, is weighed as well.
 */
#include "hardware_probe.h"

#include <cpuid.h>

#include <cstdint>
#include <cstring>

#include "platform/module.h"

namespace codechub {
namespace {

constexpr const char* kSource = "CodecHub.cpp";

// The Intel media dispatcher's entry points, declared from what the probe
// calls: MFXInit(impl, version*, session*), MFXQueryIMPL(session, impl*),
// MFXClose(session). Results are 0 for success.
using MfxInit = int32_t (*)(int32_t impl, uint32_t* version, void** session);
using MfxQueryImpl = int32_t (*)(void* session, int32_t* impl);
using MfxClose = int32_t (*)(void* session);
constexpr int32_t kMfxImplHardwareAny = 4;
constexpr uint32_t kMfxVersion1_0 = 1u << 16;  // major in the high half

using CuInit = int32_t (*)(unsigned flags);
using CuDeviceGetCount = int32_t (*)(int* count);

// Each array is one byte longer than its text of 12 or 48 characters and starts zeroed, so it
// stays a terminated string even when CPUID gives nothing.
struct CpuText {
  char vendor[13] = {};
  char brand[49] = {};
};

CpuText read_cpu_text() {
  CpuText text;
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (__get_cpuid(0, &a, &b, &c, &d)) {
    // The vendor text is spread over EBX, EDX and ECX in that order: "Genu", "ineI", "ntel" on an
    // Intel processor.
    memcpy(text.vendor, &b, 4);
    memcpy(text.vendor + 4, &d, 4);
    memcpy(text.vendor + 8, &c, 4);
  }
  unsigned highest = __get_cpuid_max(0x80000000u, nullptr);
  if (highest >= 0x80000004u) {
    for (unsigned leaf = 0; leaf < 3; ++leaf) {
      __get_cpuid(0x80000002u + leaf, &a, &b, &c, &d);
      unsigned regs[4] = {a, b, c, d};
      memcpy(text.brand + leaf * 16, regs, 16);
    }
  }
  return text;
}

class SystemProbe final : public HardwareProbe {
 public:
  explicit SystemProbe(const codec::CodecLogger& log) : log_(log) {}

  bool intel(bool encoder) override {
    plat::Error error;
    plat::Module mfx = plat::Module::load("libmfx.so.1", error);
    auto init = mfx.function<MfxInit>("MFXInit");
    auto query = mfx.function<MfxQueryImpl>("MFXQueryIMPL");
    auto close = mfx.function<MfxClose>("MFXClose");
    if (init == nullptr || query == nullptr || close == nullptr) return false;
    uint32_t version = kMfxVersion1_0;
    void* session = nullptr;
    if (init(kMfxImplHardwareAny, &version, &session) != 0) return false;
    // Starts as the value asked for, so if the query leaves it untouched, 4 & 7 is 4 and the
    // opened session counts as found.
    int32_t impl = kMfxImplHardwareAny;
    query(session, &impl);
    bool found = (impl & 7) != 0;
    if (found && encoder) {
      CpuText cpu = read_cpu_text();
      log_.message("%s : %s : %s", kSource, cpu.vendor, cpu.brand);
      found = !brand_refuses_intel_encoder(cpu.brand);
    }
    close(session);
    return found;
  }

  bool nvidia() override {
    plat::Error error;
    plat::Module cuda = plat::Module::load("nvcuda.dll", error);
    if (!cuda.loaded()) {
      log_.message("%s : %s there is no nvcuda.dll, line:%d", kSource, "NvidiaProbe", __LINE__);
      return false;
    }
    auto init = cuda.function<CuInit>("cuInit");
    auto count_devices = cuda.function<CuDeviceGetCount>("cuDeviceGetCount");
    if (init == nullptr || count_devices == nullptr) return false;
    int count = 0;
    init(0);
    count_devices(&count);
    log_.message("%s : %s Get NVIDIA CUDA Device:%d", kSource, "NvidiaProbe", count);
    return count > 0;
  }

 private:
  const codec::CodecLogger& log_;
};

}  // namespace

// The match is case-sensitive, and an empty brand, left when CPUID has no brand text, refuses
// nothing.
bool brand_refuses_intel_encoder(const char* brand) {
  return strstr(brand, "Pentium") != nullptr || strstr(brand, "Celeron") != nullptr;
}

std::unique_ptr<HardwareProbe> make_system_probe(const codec::CodecLogger& log) {
  return std::make_unique<SystemProbe>(log);
}

}  // namespace codechub
