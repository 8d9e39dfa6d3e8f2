// A whiteboard render plug-in for the end-to-end tests, built as
// "BoardPaint.so" in a test plug-in folder: it records every draw element
// and draw command it is handed (with the points behind a path), answers a
// draw in source coordinates on source 1 with the source id, as the real
// render does, and lets the test read the records through FakeBoardRecords.
#include <mutex>
#include <vector>

#include "avcore/include/zr_media_render.h"
#include "inkgeo/testing/fake_board_records.h"

#define PLUGIN_API extern "C" __attribute__((visibility("default")))

namespace {

constexpr int32_t kSource = 1;

std::mutex g_mutex;
std::vector<FakeBoardRecord> g_records;  // guarded by g_mutex

class FakeBoardRender final : public IZRMediaRender {
 public:
  explicit FakeBoardRender(int index) : index_(index) {}
  int InputNewestMediaFrame(const uint8_t*, int, int64_t, int, int) override { return 0; }
  int InputMediaFrame(const uint8_t*, int, int, int, int16_t, int16_t, int16_t) override { return 0; }
  int InputMediaFrame(const uint8_t*, int, int64_t, int, int) override { return 0; }
  int InputMediaFrame(const uint8_t* data, int, int, int) override { return data ? 0 : -1; }
  int Start() override { return 0; }
  int Stop() override { return 0; }
  void SetAudioTimeStamp(int64_t) override {}
  int SetVideoOrientation(int, int) override { return 0; }
  int SetTimePointCallback(TimePointCallback, int) override { return 0; }

  int DrawElement(DrawElementParam* e) override {
    FakeBoardRecord r{};
    r.render = index_;
    r.isElement = 1;
    r.element = *e;
    if (e->elementType == ELEMENT_CURVE_PATH && e->curve.points != nullptr)
      for (int32_t i = 0; i < e->curve.pointCount && i < FakeBoardRecord::kMaxPoints; ++i)
        r.points[r.pointCount++] = e->curve.points[i];
    Keep(r);
    if (e->transFlag != 1 || e->sourceId != kSource) return -1;
    return kSource;
  }
  int DrawCommand(DrawCommandParam* c) override {
    FakeBoardRecord r{};
    r.render = index_;
    r.command = c->head;
    Keep(r);
    return 0;
  }

 private:
  static void Keep(const FakeBoardRecord& r) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_records.push_back(r);
  }
  int index_;
};

int g_made = 0;  // guarded by g_mutex

}  // namespace

PLUGIN_API IZRMediaRender* CreateVideoRender(const VideoRenderCreateParam* param) {
  if (param == nullptr) return nullptr;
  std::lock_guard<std::mutex> lock(g_mutex);
  return new FakeBoardRender(g_made++);
}

PLUGIN_API void DestroyVideoRender(IZRMediaRender* render) { delete static_cast<FakeBoardRender*>(render); }

PLUGIN_API int FakeBoardRecords(FakeBoardRecord* out, int max) {
  std::lock_guard<std::mutex> lock(g_mutex);
  int n = static_cast<int>(g_records.size());
  for (int i = 0; i < n && i < max; ++i) out[i] = g_records[static_cast<size_t>(i)];
  return n;
}
