/*
 * Keeps what is known about the cameras between calls: records by device path, and the unique
 * names that lead back to a path. Each List asks the probe which cameras exist, reads those
 * without a record, drops the records of those gone, and copies the rest out. Names outlive
 * records, so a path can still be found for a camera that is unplugged. One mutex guards both maps
 * and stays held during the probe's device queries.
 */
#include "avcore/core/devices/video_device_list.h"

#include <algorithm>
#include <cstring>
#include <set>

#include <linux/videodev2.h>

#include "avcore/core/devices/v4l2_probe.h"
#include "avcore/tracelog/trace_log.h"

namespace avcore {

namespace {

// Colour-space code of a pixel format, compared in the order YUY2, YUYV,
// I420, YV12, NV12, MJPG (V4L2 has one fourcc for YUY2 and YUYV, so YUY2
// wins); -1 for any other.
int ColorSpaceOf(uint32_t subtype) {
  switch (subtype) {
    case V4L2_PIX_FMT_YUYV: return COLORSPACE_YUY2;
    case V4L2_PIX_FMT_YUV420: return COLORSPACE_I420;
    case V4L2_PIX_FMT_YVU420: return COLORSPACE_YV12;
    case V4L2_PIX_FMT_NV12: return COLORSPACE_NV12;
    case V4L2_PIX_FMT_MJPEG: return COLORSPACE_MJPG;
    default: return -1;
  }
}

void CopyName(char (&to)[kVideoDeviceNameBytes], const std::string& from) {
  size_t n = std::min(from.size(), sizeof(to) - 1);
  std::memcpy(to, from.data(), n);
  to[n] = '\0';
}

}  // namespace

// The division cuts off: 1/30 gives 30, 1001/30000 gives 29, and an interval longer than a second
// gives 0. A zero on either side also gives 0, which avoids dividing by zero.
int FpsOfInterval(uint32_t numerator, uint32_t denominator) {
  if (numerator == 0 || denominator == 0) return 0;
  return static_cast<int>(denominator / numerator);
}

// A name counts when it contains `friendly` anywhere, not only at its start. The result cannot be
// in `taken`: it is one character longer than the longest name that contains `friendly`, or no
// such name exists.
std::string MakeUniqueName(const std::vector<std::string>& taken, const std::string& friendly) {
  const std::string* longest = nullptr;
  for (const std::string& name : taken)
    if (name.find(friendly) != std::string::npos && (longest == nullptr || name.size() > longest->size()))
      longest = &name;
  return longest == nullptr ? friendly : *longest + "1";
}

void FillFormats(const std::vector<CameraCapability>& caps, VideoDeviceInfo* info) {
  // Also zeroes the size and rate counts inside each entry, which the second pass counts up from.
  std::memset(info->formats, 0, sizeof(info->formats));
  info->formatCount = 0;
  for (const CameraCapability& cap : caps) {
    int code = ColorSpaceOf(cap.subtype);
    if (code < 0) {
      LogDebug("[Device] : find other COLORSPACE");
      continue;
    }
    // The table of colour spaces is full. Capabilities not reached here are still seen by the
    // second pass, which files those whose colour space has an entry.
    if (info->formatCount == kVideoFormatsMax) break;
    auto* end = info->formats + info->formatCount;
    if (std::find_if(info->formats, end, [&](const VideoColorSpaceInfo& f) { return f.colorSpace == code; }) == end)
      info->formats[info->formatCount++].colorSpace = code;
  }
  for (const CameraCapability& cap : caps) {
    int code = ColorSpaceOf(cap.subtype);
    auto* end = info->formats + info->formatCount;
    auto* entry =
        std::find_if(info->formats, end, [&](const VideoColorSpaceInfo& f) { return f.colorSpace == code; });
    if (code < 0 || entry == end || entry->sizeCount == kVideoCapabilitiesMax) continue;
    // Both counts rise together, so sizes[i] and fps[i] describe the same capability. One size
    // with two rates takes two places.
    entry->sizes[entry->sizeCount++] = VideoFrameSize{cap.width, cap.height};
    entry->fps[entry->fpsCount++] = cap.fps;
  }
}

VideoDeviceList::VideoDeviceList(CameraProbe probe) : probe_(std::move(probe)) {}

int VideoDeviceList::List(VideoDeviceInfoEx* out, int maxNum, int* count) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (out == nullptr || count == nullptr || maxNum <= 0) {
    LogError("[Device] : devInfo is NULL or devicenum is NULL,maxNum[%d] is invalid", maxNum);
    return 1;
  }
  *count = 0;
  std::vector<CameraEntry> cameras;
  if (!probe_.list(&cameras)) {
    LogError("[Device] : GetVideoInputDevices CoCreateInstance Failed.");
    return 1;
  }
  if (cameras.empty()) {
    LogError("[Device] : GetVideoInputDevices CreateClassEnumerator Failed.");
    return 1;
  }
  std::set<std::string> seen;
  for (const CameraEntry& camera : cameras) {
    seen.insert(camera.displayName);
    // A camera with a record is not opened again for its formats.
    if (cache_.count(camera.displayName) != 0) continue;
    auto record = std::make_unique<VideoDeviceInfoEx>();
    std::memset(record.get(), 0, sizeof(VideoDeviceInfoEx));
    auto named = names_.find(camera.displayName);
    if (named == names_.end()) {
      std::vector<std::string> taken;
      for (const auto& [path, cached] : cache_) taken.push_back(cached->info.name);
      named = names_.emplace(camera.displayName, MakeUniqueName(taken, camera.friendlyName)).first;
    }
    CopyName(record->info.name, named->second);
    std::vector<CameraCapability> caps;
    bool complete = true;
    // The name was given before this point and stays. Without a record the camera is tried again
    // on the next List, under the same name.
    if (!probe_.capabilities(camera.displayName, &caps, &complete)) continue;  // cannot be opened
    FillFormats(caps, &record->info);
    if (!complete) LogError("[Device] : EnumAndFillMediaType  Failed.");
    SignalFlags flags = probe_.signal(camera.displayName);
    record->signalOk = flags.signalOk ? 1 : 0;
    record->isAnalog = flags.isAnalog ? 1 : 0;
    cache_.emplace(camera.displayName, std::move(record));
  }
  // Erasing yields the next iterator, so the walk survives removals. names_ is left alone, which
  // is how a returning camera gets its name back.
  for (auto it = cache_.begin(); it != cache_.end();)
    it = seen.count(it->first) != 0 ? std::next(it) : cache_.erase(it);
  for (const auto& [path, record] : cache_) {
    if (*count == maxNum) break;
    VideoDeviceInfoEx& copy = out[(*count)++];
    std::memcpy(&copy, record.get(), sizeof(copy));
    // Signal can come and go while a camera stays plugged in, so it is asked for on each call.
    // Only the copy is updated: the cached isAnalog stays set, and the camera is asked again next
    // time whatever this answer was.
    if (copy.isAnalog) {
      SignalFlags flags = probe_.signal(path);
      copy.signalOk = flags.signalOk ? 1 : 0;
      copy.isAnalog = flags.isAnalog ? 1 : 0;
    }
  }
  return 0;
}

std::string VideoDeviceList::DevicePathOf(const std::string& uniqueName) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& [path, name] : names_)
    if (name == uniqueName) return path;
  return "";
}

// The list is built on the first call; C++ makes that initialisation happen once even when threads
// race to it.
VideoDeviceList& ProcessVideoDevices() {
  static VideoDeviceList list(V4l2CameraProbe());
  return list;
}

}  // namespace avcore
