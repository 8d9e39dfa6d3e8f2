// Draw elements and commands of the annotation engine: the hand-over to the
// drawing engine and the queries, with the record fields that let the
// second render of a stream reuse what the first one worked out.
#include <cstring>
#include <vector>

#include "avcore/tracelog/trace_log.h"
#include "platform/clock.h"
#include "plugin/layerpaint/layer_compose.h"
#include "plugin/layerpaint/layer_render.h"

namespace layerpaint {

namespace {

int64_t now_ms() { return static_cast<int64_t>(plat::monotonic_ms()); }

}  // namespace

// The record is both input and output, so a second render given the same one depends on what the
// first left. A first call with result 0 draws as asked and stores the engine's return value, say
// 3; the next call takes 3 as the source id and the trans coordinates as the place, and sets
// transFlag to 1.
int ZRVirtualLayerRender::DrawElement(DrawElementParam* element) {
  if (element == nullptr) return -1;
  // Made after the null check and destroyed on every later return, failures included, so its exit
  // action follows the drawing.
  const plat::SignalOnExit flushed(wake_);
  DrawElementParam& e = *element;
  if (e.layerPos != LAYER_DOWN && e.layerPos != LAYER_UP) {
    LogError("DrawMonitor ZRVirtualLayerRender DrawElement failed, LayerPos(%d) is Invalid. HWND(%p)",
             e.layerPos, window());
    return -1;
  }
  const int64_t start = now_ms();
  // Must be taken before the cases change transFlag. Once that is 1 the record's coordinates have
  // already been replaced, and a further call draws them as they stand.
  const bool carried = e.result != 0 && e.transFlag != 1;
  const int16_t carried_value = e.result;
  int rc = -1;
  switch (e.elementType) {
    case ELEMENT_LINE:
      if (carried) {
        e.sourceId = carried_value;
        e.line.startPt = e.line.transStartPt;
        e.line.endPt = e.line.transEndPt;
      }
      // Set before the engine gets the record, so that it sees the coordinates marked as
      // translated.
      if (e.result != 0) e.transFlag = 1;
      rc = engine_.DrawLine(e);
      // The record keeps only 16 bits of the value, while the caller gets the full int.
      e.result = static_cast<int16_t>(rc);
      break;
    case ELEMENT_CURVE_PATH:
      // Only the source id is carried for a path; its points and transFlag are handed to the
      // engine as they are.
      if (carried) e.sourceId = carried_value;
      rc = engine_.DrawCurvaPath(e);
      e.result = static_cast<int16_t>(rc);
      break;
    case ELEMENT_RECTANGLES:
    case ELEMENT_ELLIPSE:
    case ELEMENT_TEXT:
      if (carried) {
        e.sourceId = carried_value;
        e.ellipse.rect = e.ellipse.transRect;  // the same place in the three layouts
      }
      if (e.result != 0) e.transFlag = 1;
      rc = e.elementType == ELEMENT_RECTANGLES ? engine_.DrawRectangles(e)
           : e.elementType == ELEMENT_ELLIPSE  ? engine_.DrawEllipse(e)
                                               : engine_.DrawMPUText(e);
      e.result = static_cast<int16_t>(rc);
      break;
    case ELEMENT_PICTURE:
      // A picture carries its rectangle but, unlike the shapes above, keeps the source id it came
      // with.
      if (carried) e.picture.rect = e.picture.transRect;
      if (e.result != 0) e.transFlag = 1;
      if (e.picture.chartlet == 0) {
        rc = engine_.DrawPng(e);
      } else {
        LogWarrning("ZRVirtualLayerRender::DrawElement DrawChartlet sourceid(%d) Rect(L%d T%d R%d B%d) "
                    "Image(W%d H%d)",
                    e.sourceId, e.picture.rect.left, e.picture.rect.top, e.picture.rect.right,
                    e.picture.rect.bottom, e.picture.imageWidth, e.picture.imageHeight);
        rc = engine_.DrawChartlet(e);
      }
      e.result = static_cast<int16_t>(rc);
      break;
    case ELEMENT_LASER_POINT:
      // The laser does not use the carried result; transFlag alone decides whether the centre
      // still needs translating. The centre is replaced only after TransCoord succeeded, so a
      // failure leaves the record's point as it was and returns TransCoord's own code.
      if (e.transFlag == 0) {
        GEO_Point p{};
        rc = TransCoord(e.sourceId, e.laser.centerPt, &p);
        if (rc != 0) {
          LogError("ZRVirtualLayerRender::DrawElement DrawLaserPt translatePoint_Lock failed.");
          return rc;
        }
        e.laser.centerPt = p;
      }
      rc = engine_.DrawLaserPt(e);
      LogMessage("ZRVirtualLayerRender::DrawElement DrawLaserPt Param: sourceid(%d)drawFlag(%d), PenWidth(%d) "
                 "CenterPt(X%d, Y%d), transRect(L%d T%d R%d B%d).",
                 e.sourceId, e.drawFlag, e.penWidth, e.laser.centerPt.x, e.laser.centerPt.y,
                 e.laser.laserRect.left, e.laser.laserRect.top, e.laser.laserRect.right,
                 e.laser.laserRect.bottom);
      break;
    default:
      return -1;
  }
  const int64_t used = now_ms() - start;
  if (used > 15)
    LogWarrning("ZRVirtualLayerRender::DrawElement Type(%d) UsedTime too Long: %d.", e.elementType, int(used));
  return rc;
}

// The head carries answers from one render to the next: answerCount tells whether `answer` has
// been filled in, so an answer of 0 can be told from none. How a case uses an earlier answer
// differs, so a new command must choose between reusing it and running again.
int ZRVirtualLayerRender::DrawCommand(DrawCommandParam* command) {
  if (command == nullptr) return -1;
  const plat::SignalOnExit flushed(wake_);
  DrawCommandParam& c = *command;
  DrawCommandHead& head = c.head;
  const int64_t start = now_ms();
  int rc = -1;
  switch (head.cmdType) {
    case CMD_CLEAR_BOARD:
      // The earlier answer becomes the source id, but the board is still cleared here: if the
      // first render answered 7, this one clears source 7.
      if (head.answerCount != 0) head.sourceId = head.answer;
      rc = engine_.ClearBoard(c);
      ++head.answerCount;
      head.answer = static_cast<int16_t>(rc);
      break;
    case CMD_SET_CLIP_REGION:
    case CMD_KEEP_CLIP_REGION:
    case CMD_RELEASE_CLIP_REGION:
      // Clip commands go to the engine on every call and leave the answer fields alone.
      rc = engine_.SetRectanglesClipRegion(c);
      break;
    case CMD_COLLISION_DETECT:
    case CMD_CHECK_SELECT:
    case CMD_BOUND_CHECK:
    case CMD_COORD_TRANSLATE:
      // A query is worked out once. A later render returns the stored answer without running it,
      // and whatever the first run wrote into the command stays in place.
      if (head.answerCount != 0) return head.answer;
      rc = head.cmdType == CMD_COLLISION_DETECT ? CollisionDetect(c)
           : head.cmdType == CMD_CHECK_SELECT   ? CheckSelectObject(c)
           : head.cmdType == CMD_BOUND_CHECK    ? BoundCheck(c)
                                                : CoordTranslate(c);
      ++head.answerCount;
      head.answer = static_cast<int16_t>(rc);
      break;
    case CMD_SYNC_SOURCE:
      // Runs even when an answer exists, as this render has its own layers to bring in line; the
      // newest result replaces the older answer.
      rc = SyncSourceGeo(c);
      ++head.answerCount;
      head.answer = static_cast<int16_t>(rc);
      break;
    case CMD_SAVE_SNAPSHOT:
      rc = snapshot(c);
      break;
    case CMD_REVERSE_POINT:
      rc = engine_.reverPoint(c);
      break;
    default:
      return -1;
  }
  const int64_t used = now_ms() - start;
  if (used > 15)
    LogWarrning("ZRVirtualLayerRender::DrawCommand Type(%u) UsedTime too Long: %d.", head.cmdType, int(used));
  return rc;
}

int ZRVirtualLayerRender::snapshot(const DrawCommandParam& c) {
  LogMessage("DrawMonitor DrawCommand SaveSnapshot Wait for unLock.");
  const size_t length = strnlen(c.path.path, kDrawCommandPathBytes);
  // strnlen stops at the array's size, so reaching it means there is no terminator. Past this
  // check the path can be used as a C string; the log inside it prints at most 64 characters for
  // the same reason.
  if (length >= kDrawCommandPathBytes) {
    LogError("ZRVirtualLayerRender::DrawCommand snapshot failed. Path(%.64s...) Too Len(%d).", c.path.path,
             int(length));
    return -1;
  }
  // What the snapshot needs is copied under the locks (the picture is
  // shared, it never changes); encoding and writing happen outside them, so
  // that neither the decoder's input nor the drawing waits for the file.
  std::shared_ptr<const winrender::I420Picture> frame;
  std::vector<uint8_t> down, up;
  int w = 0, h = 0;
  SnapshotRect mix{};
  {
    // render_mutex_ is taken first and frame_mutex_ inside it. Code that needs both must keep this
    // order, or two threads can block each other.
    std::lock_guard lock(render_mutex_);
    SourceEntry* e = max_entry();
    if (e == nullptr) {
      LogError("DrawMonitor DrawCommand SaveSnapshot failed. not find m_ShowMaxSourceID(%d)", show_max_id_);
      return -1;
    }
    {
      std::lock_guard frames(frame_mutex_);
      // Copies only the pointer; the shared ownership keeps the picture alive after both locks are
      // released, even if last_frame_ moves on.
      frame = last_frame_;
    }
    if (!frame) {
      LogError("ZRVirtualLayerRender::SnapShot_unlock SaveSnapshot not have mLastFrameBlk.");
      return -1;
    }
    // Both layers are needed, as each fills one of the two buffers below.
    if (!e->layers[0].valid() || !e->layers[1].valid()) return -1;
    // A right or bottom of 0 stands for the source's edge: an unclipped 1280x720 source gives L0
    // T0 R1280 B720.
    mix = SnapshotRect{e->info.clipLeft, e->info.clipTop, e->info.clipRight != 0 ? e->info.clipRight : e->info.srcW,
                       e->info.clipBottom != 0 ? e->info.clipBottom : e->info.srcH};
    LogMessage("ZRVirtualLayerRender::SnapShot_unlock SaveSnapshot InParam: Path %s LastFrame(W%d H%d) "
               "mYuvWidth %d mYuvHeight %d mRgbWidth %d mRgbHeight %d. MixRect(L%d T%d R%d B%d).",
               c.path.path, frame->width, frame->height, yuv_width_, yuv_height_, e->info.srcW, e->info.srcH,
               mix.left, mix.top, mix.right, mix.bottom);
    // The record library takes straight alpha.
    w = e->layers[0].width();
    h = e->layers[0].height();
    // Widened to size_t before multiplying, so large layers do not overflow an int. A 1280x720
    // layer takes 3,686,400 bytes in rows of 5120 without padding. Both buffers use layer 0's
    // size, so the two layers of an entry have to match.
    down.resize(size_t(w) * h * 4);
    up.resize(size_t(w) * h * 4);
    e->layers[0].store_straight(down.data(), w * 4);
    e->layers[1].store_straight(up.data(), w * 4);
  }
  // From here on only the copies and `frame` may be used: the entry `e` belongs to the state
  // guarded by render_mutex_, which is no longer held.
  const int rc = SaveSnapshot(c.path.path, frame->y(), frame->width, frame->height, down.data(), up.data(), w, h,
                              mix);
  LogMessage("DrawMonitor ZRVirtualLayerRender DrawCommand Snapshot SourceId %d Path %s.", c.head.sourceId,
             c.path.path);
  return rc;
}

}  // namespace layerpaint
