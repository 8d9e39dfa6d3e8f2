// Fuzz target for the document layout records: any bytes as a packet
// extension. A layout that reads must be one the writer can carry and read
// back the same (sizes never turn negative), and what renders are told of it
// must keep the entry count; a refusal writes nothing.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "avcore/layer/layer_layout.h"
#include "cmake/fuzz/fuzz_seeds.h"

using namespace avcore;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1024) return 0;
  LayerItem items[kMaxLayoutItems];
  int count = -7;
  if (ReadLayout(data, static_cast<int>(size), items, &count) != 0) {
    if (count != -7) abort();
    return 0;
  }
  if (count < 0 || count > kMaxLayoutItems) abort();
  for (int i = 0; i < count; ++i) {
    const LayerItem& item = items[i];
    if (item.srcW < 0 || item.srcH < 0 || item.x < 0 || item.y < 0 || item.dstW < 0 || item.dstH < 0) abort();
  }
  uint8_t out[LayoutBytes(kMaxLayoutItems) + kLayoutCountOffset] = {};
  if (WriteLayout(items, count, out + kLayoutCountOffset, LayoutBytes(kMaxLayoutItems)) != LayoutBytes(count))
    abort();
  LayerItem again[kMaxLayoutItems];
  int again_count = 0;
  if (ReadLayout(out, kLayoutCountOffset + LayoutBytes(count), again, &again_count) != 0 || again_count != count)
    abort();
  for (int i = 0; i < count; ++i)
    if (!(again[i] == items[i])) abort();
  VirtualLayerInfo infos[kMaxLayoutItems] = {};
  MakeLayerInfos(items, count, infos);
  for (int i = 0; i < count; ++i)
    if (infos[i].order != i + 1 || infos[i].srcW < 0 || infos[i].dstH < 0) abort();
  const ScreenStyle style = CheckScreenStyle(items, count);
  if (style.style != 0 && style.style != 1) abort();
  return 0;
}
