// The tests' AMD runtime: our declarations implemented in memory (see
// fake_amf.h for what its components do).
#include <cstring>
#include <deque>
#include <map>
#include <string>

#include "fake_amf.h"

namespace {

using namespace amf;

// The single record shared by all components, and by the tests through fake_amf_script(). It lives
// in the library's static data, so it disappears when the library is unloaded.
FakeAmfScript script;

// An object starts with one reference, owned by whoever created it, and deletes itself when the
// last is released. Construction and destruction move script.live, which is how the tests detect a
// reference that was not given back.
template <typename Base>
class Object : public Base {
 public:
  Object() { ++script.live; }
  ~Object() override { --script.live; }
  long Acquire() override { return ++references_; }
  long Release() override {
    // The count is copied to a local because `this` no longer exists after the delete.
    long left = --references_;
    if (left == 0) delete this;
    return left;
  }
  AMFSurface* AsSurface() override { return nullptr; }
  AMFBuffer* AsBuffer() override { return nullptr; }

 private:
  long references_ = 1;
};

template <typename Base>
class Storage : public Object<Base> {
 public:
  AMF_RESULT SetProperty(const wchar_t* name, AMFVariant value) override {
    properties_[name] = value;
    return AMF_OK;
  }
  // An unknown name returns AMF_FAIL and leaves *value as the caller had it.
  AMF_RESULT GetProperty(const wchar_t* name, AMFVariant* value) override {
    auto found = properties_.find(name);
    if (found == properties_.end()) return AMF_FAIL;
    *value = found->second;
    return AMF_OK;
  }

 private:
  std::map<std::wstring, AMFVariant> properties_;
};

template <typename Base>
class Data : public Storage<Base> {
 public:
  // All storage here is ordinary memory, so a move between memory types has nothing to do.
  AMF_RESULT Convert(AMF_MEMORY_TYPE) override { return AMF_OK; }
  void SetPts(int64_t pts) override { pts_ = pts; }
  int64_t GetPts() override { return pts_; }

 private:
  int64_t pts_ = 0;
};

class Buffer final : public Data<AMFBuffer> {
 public:
  explicit Buffer(size_t size) : bytes_(size) {}
  size_t GetSize() override { return bytes_.size(); }
  void* GetNative() override { return bytes_.data(); }
  // The returned pointer carries a new reference that the caller must release.
  AMFBuffer* AsBuffer() override {
    Acquire();
    return this;
  }

 private:
  std::vector<uint8_t> bytes_;
};

// A plane is a member of its Surface and is not counted: Acquire and Release return a constant and
// delete nothing, and the pointer is good only as long as the surface lives.
class Plane final : public AMFPlane {
 public:
  Plane(int pixel, int width, int height, int pitch)
      : pixel_(pixel), width_(width), height_(height), pitch_(pitch),
        bytes_(size_t(pitch) * size_t(height)) {}
  long Acquire() override { return 1; }
  long Release() override { return 1; }
  AMFSurface* AsSurface() override { return nullptr; }
  AMFBuffer* AsBuffer() override { return nullptr; }
  void* GetNative() override { return bytes_.data(); }
  int32_t GetPixelSizeInBytes() override { return pixel_; }
  int32_t GetOffsetX() override { return 0; }
  int32_t GetOffsetY() override { return 0; }
  int32_t GetWidth() override { return width_; }
  int32_t GetHeight() override { return height_; }
  int32_t GetHPitch() override { return pitch_; }
  int32_t GetVPitch() override { return height_; }
  std::vector<uint8_t>& bytes() { return bytes_; }
  // The plane's rows without their padding.
  void append_packed(std::vector<uint8_t>& to) const {
    // Skips the padding at the end of each row: for 16 one-byte pixels and a pitch of 48 it takes
    // bytes 0 to 15, then 48 to 63, and so on.
    for (int row = 0; row < height_; ++row)
      to.insert(to.end(), bytes_.begin() + long(row) * pitch_,
                bytes_.begin() + long(row) * pitch_ + long(width_) * pixel_);
  }

 private:
  int pixel_, width_, height_, pitch_;
  std::vector<uint8_t> bytes_;
};

class Surface final : public Data<AMFSurface> {
 public:
  // The 32 extra bytes per row make the pitch differ from the width, so code that ignores the
  // pitch reads wrong data. At width 16 both planes have a pitch of 48, since 8 chroma pixels of 2
  // bytes also fill 16 bytes.
  Surface(int width, int height)
      : luma_(1, width, height, width + 32), chroma_(2, width / 2, height / 2, width + 32) {}
  AMFPlane* GetPlane(AMF_PLANE_TYPE type) override {
    return type == AMF_PLANE_Y ? &luma_ : type == AMF_PLANE_UV ? &chroma_ : nullptr;
  }
  AMFPlane* GetPlaneAt(size_t index) override {
    return index == 0 ? &luma_ : index == 1 ? &chroma_ : nullptr;
  }
  AMFSurface* AsSurface() override {
    Acquire();
    return this;
  }
  Plane luma_, chroma_;
};

class Component final : public Storage<AMFComponent> {
 public:
  explicit Component(bool decoder) : decoder_(decoder) {}
  // Outputs that nobody queried still hold their reference from the queue; without this loop they
  // would remain in script.live.
  ~Component() override {
    for (AMFData* data : queue_) data->Release();
  }
  AMF_RESULT SetProperty(const wchar_t* name, AMFVariant value) override {
    {
      // The block ends the lock before the base class stores the value, which touches only this
      // component's own map.
      std::lock_guard lock(script.mutex);
      script.properties.emplace_back(name, value);
      if (std::wstring(name) == L"ExtraData" && value.object != nullptr) {
        // AsBuffer adds a reference, paired with the Release below. The bytes are copied so the
        // record stays valid after the codec frees its buffer.
        AMFBuffer* buffer = value.object->AsBuffer();
        auto* bytes = static_cast<uint8_t*>(buffer->GetNative());
        script.extra_data.assign(bytes, bytes + buffer->GetSize());
        buffer->Release();
      }
    }
    return Storage<AMFComponent>::SetProperty(name, value);
  }
  AMF_RESULT Init(AMF_SURFACE_FORMAT, int32_t width, int32_t height) override {
    std::lock_guard lock(script.mutex);
    width_ = width;
    height_ = height;
    ++script.component_inits;
    return AMF_OK;
  }
  AMF_RESULT Terminate() override { return AMF_OK; }
  AMF_RESULT Drain() override { return AMF_OK; }
  // Discards outputs not yet fetched, but leaves script.submitted alone, so picture numbers
  // continue after a flush.
  AMF_RESULT Flush() override {
    std::lock_guard lock(script.mutex);
    ++script.flushes;
    for (AMFData* data : queue_) data->Release();
    queue_.clear();
    return AMF_OK;
  }
  AMF_RESULT SubmitInput(AMFData* input) override {
    std::lock_guard lock(script.mutex);
    // Numbers start at 0 and run across all components until the script is reset.
    const int number = script.submitted++;
    AMFVariant stamp;
    // The result is not checked: if the input has no such property, the stamp keeps its default
    // value and is passed on like that.
    input->GetProperty(L"StartTimeProperty", &stamp);
    if (decoder_) {
      // A size in the script overrides the one given to Init: plane_width 14 on a 16 x 8 component
      // yields 14 x 8.
      int width = script.plane_width > 0 ? script.plane_width : width_;
      int height = script.plane_height > 0 ? script.plane_height : height_;
      auto* surface = new Surface(width, height);
      std::memset(surface->luma_.bytes().data(), 0x10 + number, surface->luma_.bytes().size());
      std::memset(surface->chroma_.bytes().data(), 0x80, surface->chroma_.bytes().size());
      surface->SetProperty(L"StartTimeProperty", stamp);
      // The queue takes over the reference the surface was created with; QueryOutput later passes
      // it to the caller.
      queue_.push_back(surface);
      return AMF_OK;
    }
    AMFSurface* surface = input->AsSurface();
    if (surface != nullptr) {
      std::vector<uint8_t> packed;
      // append_packed is not part of the AMFPlane interface, hence the cast; it holds because this
      // runtime's surfaces contain only its own Plane type. Luma then chroma gives packed NV12,
      // 192 bytes for 16 x 8.
      static_cast<Plane*>(surface->GetPlaneAt(0))->append_packed(packed);
      static_cast<Plane*>(surface->GetPlaneAt(1))->append_packed(packed);
      script.encoder_inputs.push_back(std::move(packed));
      surface->Release();
    }
    // Scripted outputs repeat: with two entries, picture 2 gets entry 0 again. An empty script
    // still queues a buffer, of length zero.
    const std::vector<uint8_t> bytes =
        script.encoded.empty() ? std::vector<uint8_t>{}
                               : script.encoded[size_t(number) % script.encoded.size()];
    auto* buffer = new Buffer(bytes.size());
    if (!bytes.empty()) std::memcpy(buffer->GetNative(), bytes.data(), bytes.size());
    buffer->SetProperty(L"StartTimeProperty", stamp);
    // Both the H.264 and the HEVC name are set, so one component class serves either encoder.
    buffer->SetProperty(L"OutputDataType", AMFVariant::integer(number == 0 ? 0 : 2));
    buffer->SetProperty(L"HevcOutputDataType", AMFVariant::integer(number == 0 ? 0 : 2));
    queue_.push_back(buffer);
    return AMF_OK;
  }
  AMF_RESULT QueryOutput(AMFData** data) override {
    std::lock_guard lock(script.mutex);
    *data = nullptr;
    // An empty queue also returns AMF_OK, so a caller must test the pointer and not just the
    // result.
    if (queue_.empty()) return AMF_OK;
    *data = queue_.front();
    queue_.pop_front();
    return AMF_OK;
  }

 private:
  const bool decoder_;
  int width_ = 0, height_ = 0;
  std::deque<AMFData*> queue_;  // guarded by script.mutex
};

class Context final : public Storage<AMFContext> {
 public:
  AMF_RESULT Terminate() override { return AMF_OK; }
  AMF_RESULT InitDX9(void*) override { return script.dx9_fails ? AMF_FAIL : AMF_OK; }
  AMF_RESULT InitDX11(void*, AMF_DX_VERSION) override {
    return script.dx11_fails ? AMF_FAIL : AMF_OK;
  }
  AMF_RESULT AllocBuffer(AMF_MEMORY_TYPE, size_t size, AMFBuffer** buffer) override {
    *buffer = new Buffer(size);
    return AMF_OK;
  }
  AMF_RESULT AllocSurface(AMF_MEMORY_TYPE, AMF_SURFACE_FORMAT, int32_t width, int32_t height,
                          AMFSurface** surface) override {
    *surface = new Surface(width, height);
    return AMF_OK;
  }
};

class Factory final : public AMFFactory {
 public:
  AMF_RESULT CreateContext(AMFContext** context) override {
    *context = new Context;
    return AMF_OK;
  }
  // The id alone selects the behaviour: a name containing "Decoder" makes a decoder and any other
  // name an encoder. It is recorded first, so tests can check which component was asked for.
  AMF_RESULT CreateComponent(AMFContext*, const wchar_t* id, AMFComponent** component) override {
    const std::wstring name(id);
    {
      std::lock_guard lock(script.mutex);
      script.components.push_back(name);
    }
    *component = new Component(name.find(L"Decoder") != std::wstring::npos);
    return AMF_OK;
  }
};

Factory factory;

}  // namespace

// C linkage keeps the names unmangled for dlsym, and default visibility exports them even if the
// library is built with hidden symbols.
#define FAKE_AMF_EXPORT extern "C" __attribute__((visibility("default")))

FAKE_AMF_EXPORT AMF_RESULT AMFInit(uint64_t version, AMFFactory** out) {
  // A caller built for another version is refused, and *out is left unset.
  if (version != kAmfFullVersion) return AMF_FAIL;
  *out = &factory;
  return AMF_OK;
}

FAKE_AMF_EXPORT AMF_RESULT AMFQueryVersion(uint64_t* version) {
  *version = kAmfFullVersion;
  return AMF_OK;
}

FAKE_AMF_EXPORT FakeAmfScript* fake_amf_script() { return &script; }
