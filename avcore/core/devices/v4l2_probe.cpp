/*
 * Answers three questions about V4L2 cameras (which exist, what they offer, whether an input has
 * signal) with free functions handed out together as one CameraProbe. Each query opens the node
 * itself and closes it on return, so the device path is all that links a listed camera to later
 * queries. Formats, sizes and intervals are nested enumerations, each walked by rising index until
 * the driver refuses one; that refusal is the normal end of a list.
 */
#include "avcore/core/devices/v4l2_probe.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <linux/videodev2.h>

namespace avcore {

namespace {

// An open device node, closed on every way out.
class Node {
 public:
  explicit Node(const std::string& path) : fd_(::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC)) {}
  ~Node() {
    if (fd_ >= 0) ::close(fd_);
  }
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;
  bool ok() const { return fd_ >= 0; }
  // Repeats the ioctl when a signal interrupts it. Any other failure is false, be it a real error
  // or the end of an enumeration; callers cannot tell the two apart.
  template <class T>
  bool Ask(unsigned long request, T* arg) const {
    int r;
    do r = ::ioctl(fd_, request, arg);
    while (r < 0 && errno == EINTR);
    return r == 0;
  }

 private:
  int fd_;
};

bool IsCaptureNode(const Node& node, std::string* card) {
  v4l2_capability cap{};
  if (!node.Ask(VIDIOC_QUERYCAP, &cap)) return false;
  // The capabilities field covers the whole physical device, device_caps only the node that was
  // opened. Preferring the latter keeps out a camera's sibling nodes, such as those for metadata,
  // that capture no video themselves.
  uint32_t caps = (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
  if (!(caps & V4L2_CAP_VIDEO_CAPTURE)) return false;
  *card = std::string(reinterpret_cast<const char*>(cap.card), strnlen(reinterpret_cast<const char*>(cap.card), sizeof(cap.card)));
  return true;
}

bool ListCameras(std::vector<CameraEntry>* cameras) {
  DIR* dir = ::opendir("/dev");
  if (dir == nullptr) return false;
  std::vector<std::string> paths;
  while (dirent* e = ::readdir(dir))
    if (std::strncmp(e->d_name, "video", 5) == 0) paths.push_back(std::string("/dev/") + e->d_name);
  ::closedir(dir);
  // readdir promises no order. The sort is by text, so /dev/video10 comes before /dev/video2.
  std::sort(paths.begin(), paths.end());
  for (const std::string& path : paths) {
    Node node(path);
    std::string card;
    if (node.ok() && IsCaptureNode(node, &card)) cameras->push_back(CameraEntry{path, card});
  }
  return true;
}

void IntervalsOf(const Node& node, uint32_t format, uint32_t width, uint32_t height,
                 std::vector<CameraCapability>* caps) {
  v4l2_frmivalenum ival{};
  ival.pixel_format = format;
  ival.width = width;
  ival.height = height;
  bool any = false;
  for (ival.index = 0; node.Ask(VIDIOC_ENUM_FRAMEINTERVALS, &ival); ++ival.index) {
    // An interval is seconds per frame, so the smallest one of a range gives its highest rate:
    // 1/30 becomes 30.
    const v4l2_fract& f = ival.type == V4L2_FRMIVAL_TYPE_DISCRETE ? ival.discrete : ival.stepwise.min;
    caps->push_back(CameraCapability{format, static_cast<int>(width), static_cast<int>(height),
                                     FpsOfInterval(f.numerator, f.denominator)});
    any = true;
    // A range is described in full by index 0, so there is nothing more to ask.
    if (ival.type != V4L2_FRMIVAL_TYPE_DISCRETE) break;
  }
  // A size whose intervals cannot be read is still reported, with rate 0.
  if (!any) caps->push_back(CameraCapability{format, static_cast<int>(width), static_cast<int>(height), 0});
}

bool Capabilities(const std::string& path, std::vector<CameraCapability>* caps, bool* complete) {
  Node node(path);
  if (!node.ok()) return false;
  *complete = true;
  v4l2_fmtdesc fmt{};
  fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  for (fmt.index = 0; node.Ask(VIDIOC_ENUM_FMT, &fmt); ++fmt.index) {
    v4l2_frmsizeenum size{};
    size.pixel_format = fmt.pixelformat;
    for (size.index = 0; node.Ask(VIDIOC_ENUM_FRAMESIZES, &size); ++size.index) {
      if (size.type == V4L2_FRMSIZE_TYPE_DISCRETE) {
        IntervalsOf(node, fmt.pixelformat, size.discrete.width, size.discrete.height, caps);
      } else {
        IntervalsOf(node, fmt.pixelformat, size.stepwise.max_width, size.stepwise.max_height, caps);
        break;
      }
    }
  }
  if (fmt.index == 0) *complete = false;  // not even one format could be read
  return true;
}

SignalFlags Signal(const std::string& path) {
  SignalFlags flags;
  Node node(path);
  int index = 0;
  if (!node.ok() || !node.Ask(VIDIOC_G_INPUT, &index)) return flags;
  v4l2_input input{};
  input.index = static_cast<uint32_t>(index);
  if (!node.Ask(VIDIOC_ENUMINPUT, &input)) {
    flags.isAnalog = true;  // cannot tell: as a failed query, no signal
    flags.signalOk = false;
    return flags;
  }
  if (input.std == 0) return flags;  // digital: no decoder
  flags.isAnalog = true;
  flags.signalOk = (input.status & V4L2_IN_ST_NO_H_LOCK) == 0;
  return flags;
}

}  // namespace

CameraProbe V4l2CameraProbe() { return CameraProbe{&ListCameras, &Capabilities, &Signal}; }

}  // namespace avcore
