// The AMD media runtime as AmdPlug calls it: the runtime library's two C
// entry points and the interfaces its factory hands out, declared here from
// what the codecs use and nothing more. UNCHECKED against a real runtime:
// the order of the methods, the result codes' values other than those the
// codecs name, and the enumerations are ours. A runtime built against
// these declarations (the tests' one) works; a real one may not agree, so
// nothing in the system loads AmdPlug, and on Linux a real runtime's
// context cannot start Direct3D anyway (Init stops at the context step).
#pragma once

#include <cstddef>
#include <cstdint>

namespace amf {

using AMF_RESULT = int32_t;
constexpr AMF_RESULT AMF_OK = 0;
constexpr AMF_RESULT AMF_FAIL = 1;
constexpr AMF_RESULT AMF_EOF = 23;
constexpr AMF_RESULT AMF_INPUT_FULL = 25;
constexpr AMF_RESULT AMF_DECODER_NO_FREE_SURFACES = 35;
constexpr AMF_RESULT AMF_NEED_MORE_INPUT = 44;

// Version 1.4.2.0: major, minor, release and build in 16 bits each.
constexpr uint64_t amf_version(uint64_t major, uint64_t minor, uint64_t release, uint64_t build) {
  return major << 48 | minor << 32 | release << 16 | build;
}
constexpr uint64_t kAmfFullVersion = amf_version(1, 4, 2, 0);

enum AMF_MEMORY_TYPE : int32_t { AMF_MEMORY_HOST = 1, AMF_MEMORY_DX9 = 2, AMF_MEMORY_DX11 = 3 };
enum AMF_SURFACE_FORMAT : int32_t { AMF_SURFACE_NV12 = 1 };
enum AMF_PLANE_TYPE : int32_t { AMF_PLANE_Y = 2, AMF_PLANE_UV = 3 };
enum AMF_DX_VERSION : int32_t { AMF_DX11_0 = 110 };
constexpr int64_t AMF_TS_DECODE = 2;

// A property value: an integer, a size, a rate or an interface.
class AMFInterface;
struct AMFVariant {
  enum Type : int32_t { kEmpty, kInt64, kSize, kRate, kInterface } type = kEmpty;
  int64_t int64 = 0;
  int32_t width = 0, height = 0;   // kSize
  uint32_t num = 0, den = 0;       // kRate
  AMFInterface* object = nullptr;  // kInterface
  static AMFVariant integer(int64_t v) { AMFVariant x; x.type = kInt64; x.int64 = v; return x; }
  static AMFVariant size(int32_t w, int32_t h) {
    AMFVariant x; x.type = kSize; x.width = w; x.height = h; return x;
  }
  static AMFVariant rate(uint32_t n, uint32_t d) {
    AMFVariant x; x.type = kRate; x.num = n; x.den = d; return x;
  }
  static AMFVariant interface(AMFInterface* o) {
    AMFVariant x; x.type = kInterface; x.object = o; return x;
  }
};

class AMFSurface;
class AMFBuffer;

class AMFInterface {
 public:
  virtual long Acquire() = 0;
  virtual long Release() = 0;
  // The object as a surface or a buffer, with a reference; null when it is
  // not one.
  virtual AMFSurface* AsSurface() = 0;
  virtual AMFBuffer* AsBuffer() = 0;

 protected:
  virtual ~AMFInterface() = default;
};

class AMFPropertyStorage : public AMFInterface {
 public:
  virtual AMF_RESULT SetProperty(const wchar_t* name, AMFVariant value) = 0;
  virtual AMF_RESULT GetProperty(const wchar_t* name, AMFVariant* value) = 0;
};

class AMFData : public AMFPropertyStorage {
 public:
  virtual AMF_RESULT Convert(AMF_MEMORY_TYPE type) = 0;
  virtual void SetPts(int64_t pts) = 0;
  virtual int64_t GetPts() = 0;
};

class AMFBuffer : public AMFData {
 public:
  virtual size_t GetSize() = 0;
  virtual void* GetNative() = 0;
};

class AMFPlane : public AMFInterface {
 public:
  virtual void* GetNative() = 0;
  virtual int32_t GetPixelSizeInBytes() = 0;
  virtual int32_t GetOffsetX() = 0;
  virtual int32_t GetOffsetY() = 0;
  virtual int32_t GetWidth() = 0;
  virtual int32_t GetHeight() = 0;
  virtual int32_t GetHPitch() = 0;
  virtual int32_t GetVPitch() = 0;
};

class AMFSurface : public AMFData {
 public:
  // Borrowed: lives as long as the surface.
  virtual AMFPlane* GetPlane(AMF_PLANE_TYPE type) = 0;
  virtual AMFPlane* GetPlaneAt(size_t index) = 0;
};

class AMFContext : public AMFPropertyStorage {
 public:
  virtual AMF_RESULT Terminate() = 0;
  virtual AMF_RESULT InitDX9(void* device) = 0;
  virtual AMF_RESULT InitDX11(void* device, AMF_DX_VERSION version) = 0;
  virtual AMF_RESULT AllocBuffer(AMF_MEMORY_TYPE type, size_t size, AMFBuffer** buffer) = 0;
  virtual AMF_RESULT AllocSurface(AMF_MEMORY_TYPE type, AMF_SURFACE_FORMAT format, int32_t width,
                                  int32_t height, AMFSurface** surface) = 0;
};

class AMFComponent : public AMFPropertyStorage {
 public:
  virtual AMF_RESULT Init(AMF_SURFACE_FORMAT format, int32_t width, int32_t height) = 0;
  virtual AMF_RESULT Terminate() = 0;
  virtual AMF_RESULT Drain() = 0;
  virtual AMF_RESULT Flush() = 0;
  virtual AMF_RESULT SubmitInput(AMFData* data) = 0;
  virtual AMF_RESULT QueryOutput(AMFData** data) = 0;
};

class AMFFactory {
 public:
  virtual AMF_RESULT CreateContext(AMFContext** context) = 0;
  virtual AMF_RESULT CreateComponent(AMFContext* context, const wchar_t* id,
                                     AMFComponent** component) = 0;

 protected:
  ~AMFFactory() = default;
};

// The runtime library's entry points, found by these names.
using AMFInit_Fn = AMF_RESULT (*)(uint64_t version, AMFFactory** factory);
using AMFQueryVersion_Fn = AMF_RESULT (*)(uint64_t* version);

// An owned reference: released when the holder goes.
template <typename T>
class AmfRef {
 public:
  AmfRef() = default;
  ~AmfRef() { reset(); }
  AmfRef(const AmfRef&) = delete;
  AmfRef& operator=(const AmfRef&) = delete;
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // For a function that hands out a referenced object.
  T** out() {
    reset();
    return &p_;
  }
  void reset() {
    if (p_ != nullptr) p_->Release();
    p_ = nullptr;
  }

 private:
  T* p_ = nullptr;
};

}  // namespace amf
