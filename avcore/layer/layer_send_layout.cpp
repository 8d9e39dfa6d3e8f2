// The picture layout of VirtualLayerSendStream: read from each virtual-camera
// frame (or the fixed picture-under-board layout of the other captures),
// handed to the local renders when it changes, checked for its screen style,
// and the render-ready notice; and the annotation draws passed to the
// renders.
#include <algorithm>
#include <cstring>

#include "avcore/layer/layer_send_stream.h"
#include "avcore/tracelog/trace_log.h"

namespace avcore {
namespace {

int32_t ReadI32(const uint8_t* p) {
  uint32_t v = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
  return static_cast<int32_t>(v);
}

// One 52-byte frame item: source id, source width and height, clip (four),
// format, destination x, y, width, height, order.
void ConvertItem(const uint8_t* raw, int j, VirtualLayerInfo* info, LayerItem* item) {
  int32_t v[13];
  for (int k = 0; k < 13; ++k) v[k] = ReadI32(raw + 4 * k);
  // The clip is taken within the source (a right or bottom of 0 still
  // meaning its edge; a negative one, before any left or top, showing
  // nothing, as a right equal to the left does, at the source's far edge):
  // the renders and the packets never see a clip value beyond the 16-bit
  // sizes they work in.
  const int32_t w = std::max<int32_t>(static_cast<int16_t>(v[1]), 0);
  const int32_t h = std::max<int32_t>(static_cast<int16_t>(v[2]), 0);
  auto take = [](int32_t* from, int32_t* to, int32_t size) {
    if (*to < 0) {
      *from = *to = size;
    } else {
      *from = std::clamp(*from, 0, size);
      *to = std::clamp(*to, 0, size);
    }
  };
  take(&v[3], &v[5], w);
  take(&v[4], &v[6], h);
  *info = VirtualLayerInfo{};
  info->sourceid = static_cast<int16_t>(v[0]);
  info->srcW = static_cast<int16_t>(v[1]);
  info->srcH = static_cast<int16_t>(v[2]);
  info->clipLeft = v[3];
  info->clipTop = v[4];
  info->clipRight = v[5];
  info->clipBottom = v[6];
  info->fmt = j == 0 ? 0 : 5;
  info->xPos = static_cast<int16_t>(v[8]);
  info->yPos = static_cast<int16_t>(v[9]);
  info->dstW = static_cast<int16_t>(v[10]);
  info->dstH = static_cast<int16_t>(v[11]);
  info->order = j + 1;
  *item = LayerItem{};
  item->sourceId = static_cast<int16_t>(v[0]);
  item->srcW = info->srcW;
  item->srcH = info->srcH;
  item->format = static_cast<int16_t>(v[7]);
  item->clipLeft = v[3];
  item->clipTop = v[4];
  item->clipRight = v[5];
  item->clipBottom = v[6];
  item->x = info->xPos;
  item->y = info->yPos;
  item->dstW = info->dstW;
  item->dstH = info->dstH;
  item->order = static_cast<int16_t>(j + 1);
}

}  // namespace

// The layout of a capture without its own: the picture under the board
// layer, unclipped; packets would carry the whole picture as source 1.
void VirtualLayerSendStream::PictureUnderBoardLayout(int width, int height, Layout* layout) {
  DefaultLayerInfos(width, height, layout->infos);
  for (int k = 0; k < 2; ++k)
    layout->infos[k].clipLeft = layout->infos[k].clipTop = layout->infos[k].clipRight = layout->infos[k].clipBottom = 0;
  layout->count = 1;
  layout->items[0] = LayerItem{};
  layout->items[0].sourceId = 1;
  layout->items[0].srcW = static_cast<int16_t>(width);
  layout->items[0].srcH = static_cast<int16_t>(height);
  layout->items[0].dstW = static_cast<int16_t>(width);
  layout->items[0].dstH = static_cast<int16_t>(height);
  layout->items[0].order = 1;
}

// Capture thread, before the renders get the picture. -1 refuses the frame.
int VirtualLayerSendStream::ParseFrameLayout(const uint8_t* frame, int length) {
  if (frame == nullptr || length <= 0) {
    LogError("[VirtualLayerSendStream]:ParseFrameLayout Param is invalid.");
    return -1;
  }
  const uint64_t size = captureSize_.load();
  const int width = int(size >> 32), height = int(size & 0xffffffffu);
  const int64_t picture = int64_t(width) * height * 3 / 2;
  const bool virtualCam = kind_.load() == CaptureKind::kVirtualCam;

  // A virtual camera's layout is checked against what arrived before use.
  int count = 0;
  const uint8_t* raw = nullptr;
  if (virtualCam) {
    if (length < picture + 10) {
      LogError("[VirtualLayerSendStream]:ParseFrameLayout frame of %d bytes has no layout", length);
      return -1;
    }
    int16_t declared;
    std::memcpy(&declared, frame + picture + 8, sizeof(declared));
    if (declared < 0 || declared > kMaxLayoutItems ||
        length < picture + 10 + int64_t(declared) * kFrameLayoutItemBytes) {
      LogError("[VirtualLayerSendStream]:ParseFrameLayout layout count %d does not fit a frame of %d bytes", declared,
               length);
      return -1;
    }
    count = declared;
    raw = frame + picture + 10;
    std::lock_guard<std::mutex> lock(packetLayoutMutex_);
    VirtualLayerInfo unused;
    for (int j = 0; j < count; ++j) ConvertItem(raw + j * kFrameLayoutItemBytes, j, &unused, &packetLayout_[j]);
    packetLayoutCount_ = count;
  }

  const int handled = handledSlots_.load();
  // Each started render of the first `handled` slots, under its slot's
  // mutex; a render that refuses the layout refuses the frame.
  return slots_.Each(
      RenderSlots::Walk::kStarted,
      [&](int i, IZRMediaRender* render) {
        Layout& layout = layouts_[i];
        int infosCount = 0;
        VirtualLayerInfo infos[kMaxLayoutItems];
        bool tell = false;
        {
          std::lock_guard<std::mutex> layoutLock(layout.mutex);
          if (virtualCam) {
            const size_t bytes = size_t(count) * kFrameLayoutItemBytes;
            tell = !layout.sent || count != layout.count || std::memcmp(layout.raw, raw, bytes) != 0;
            if (tell) {
              layout.count = count;
              if (bytes != 0) std::memcpy(layout.raw, raw, bytes);
              for (int j = 0; j < count; ++j)
                ConvertItem(raw + j * kFrameLayoutItemBytes, j, &layout.infos[j], &layout.items[j]);
            }
            infosCount = layout.count;
          } else {
            tell = !layout.sent || layout.infos[0].srcW != width || layout.infos[0].srcH != height;
            if (tell) PictureUnderBoardLayout(width, height, &layout);
            infosCount = 2;
          }
          std::memcpy(infos, layout.infos, sizeof(VirtualLayerInfo) * size_t(infosCount));
        }
        if (tell) {
          if (render->SetVirtualLayerInfo(width, height, infos, infosCount) != 0) {
            LogError("[VirtualLayerSendStream] : ParseFrameLayout VideoRender InputMediaFrame Failed !");
            return -1;
          }
          LogMessage("[VirtualLayerSendStream] : ParseFrameLayout VideoRender[%d] SetInputInfo Success ! RenderNum: %d.",
                     i, handled);
          layout.sent = true;
        }
        if (!virtualCam) {
          ReportScreenStyle(7, 1);
        } else if (i == 0 && count > 0) {
          LayerItem items[kMaxLayoutItems];
          {
            std::lock_guard<std::mutex> layoutLock(layout.mutex);
            std::memcpy(items, layout.items, sizeof(LayerItem) * size_t(count));
          }
          const ScreenStyle style = CheckScreenStyle(items, count);
          ReportScreenStyle(style.sourceId, style.style);
        }
        if (!layout.ready) NotifyReady(i);
        return 0;
      },
      handled);
}

void VirtualLayerSendStream::ReportScreenStyle(int sourceId, int style) {
  ScreenStyleCallback cb = screenStyleCB_.load();
  if (cb == nullptr) return;
  cb(sourceId, style);
}

// The slot's mutex held.
void VirtualLayerSendStream::NotifyReady(int slot) {
  LayoutCallback cb = layoutCB_.load();
  if (cb == nullptr) return;
  const LayoutState state{0, 0};
  cb(slot + 1, &state, 1);
  LogMessage("[VirtualLayerSendStream][%d]Notify GEO module render ready : %d", streamID_.load(), slot + 1);
  layouts_[slot].ready = true;
}

int VirtualLayerSendStream::RegisterLayoutStateCallBack(LayoutCallback cb) {
  if (cb == nullptr) {
    LogError("[VirtualLayerSendStream]:RegisterLayoutStateCallBack LyoutCB is NULL.");
    return -1;
  }
  layoutCB_.store(cb);
  return 0;
}

int VirtualLayerSendStream::RegisterScreenStyleCallBack(ScreenStyleCallback cb) {
  if (cb == nullptr) {
    LogError("[VirtualLayerSendStream]:RegisterScreenStyleCallBack failed, ScreenStyleCallBack: NULL.");
    return 0;
  }
  screenStyleCB_.store(cb);
  LogMessage("[VirtualLayerSendStream]:RegisterScreenStyleCallBack Success, ScreenStyleCallBack: %p.",
             reinterpret_cast<void*>(cb));
  return 0;
}

int VirtualLayerSendStream::DrawElement(DrawElementParam* param) { return slots_.DrawElement(param); }

int VirtualLayerSendStream::DrawCommand(DrawCommandParam* param) { return slots_.DrawCommand(param); }

}  // namespace avcore
