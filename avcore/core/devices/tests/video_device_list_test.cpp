// The camera list over a scripted probe, and the exports on this machine,
// which has no camera.
#include <gtest/gtest.h>

#include <linux/videodev2.h>

#include <map>
#include <set>
#include <memory>

#include "avcore/core/devices/video_device_list.h"
#include "avcore/include/avcore_devices.h"

namespace avcore {
namespace {

// Checks how the camera list is built: unique names, frame rates from intervals, format tables,
// and whole listings over a scripted set of cameras. FakeCameras turns its fields into the
// callbacks of a CameraProbe, so a test plugs in, unplugs or breaks a camera by changing a map,
// set or flag between listings. The CameraList fixture keeps one VideoDeviceList for a whole test,
// because names must carry over from one listing to the next. The last test calls the exports on
// the real machine.
TEST(UniqueName, FriendlyNamesContainedInListedNamesGetAOneAppended) {
  struct Case {
    std::vector<std::string> taken;
    const char* friendly;
    const char* unique;
  };
  // On a clash the 1 goes on the last listed name that contains the friendly one, not on the
  // friendly name itself. For "Cam", the list "Cam1", "Web Cam" therefore gives "Web Cam1", and
  // "Cam", "Cam1" gives "Cam11".
  const Case cases[] = {
      {{}, "Cam", "Cam"},
      {{"Cam"}, "Cam", "Cam1"},
      {{"Cam", "Cam1"}, "Cam", "Cam11"},
      {{"Web Cam"}, "Cam", "Web Cam1"},
      {{"Cam"}, "Web Cam", "Web Cam"},  // the new name is longer: no clash
      {{"Cam1", "Web Cam"}, "Cam", "Web Cam1"},
  };
  for (const Case& c : cases) EXPECT_EQ(MakeUniqueName(c.taken, c.friendly), c.unique) << c.friendly;
}

TEST(FpsOfInterval, TruncatesAndNeverDividesByZero) {
  EXPECT_EQ(FpsOfInterval(1, 30), 30);
  // The rate is the second number divided by the first: 10000000 / 333334 is just under 30 and is
  // cut to 29, while 10000000 / 333333 is just over and gives 30.
  EXPECT_EQ(FpsOfInterval(333334, 10000000), 29);
  EXPECT_EQ(FpsOfInterval(333333, 10000000), 30);
  EXPECT_EQ(FpsOfInterval(0, 30), 0);
  EXPECT_EQ(FpsOfInterval(1, 0), 0);
}

TEST(FillFormats, ColourSpacesInFirstAppearanceAndTablesStopAtCapacity) {
  std::vector<CameraCapability> caps = {
      {V4L2_PIX_FMT_MJPEG, 1280, 720, 30}, {V4L2_PIX_FMT_YUYV, 640, 480, 30},
      {V4L2_PIX_FMT_H264, 640, 480, 30},  // not a colour space of ours
      {V4L2_PIX_FMT_MJPEG, 640, 480, 30},  {V4L2_PIX_FMT_MJPEG, 640, 480, 30},  // listed twice
  };
  // More sizes than a table holds, so the entries past the capacity have to be dropped instead of
  // written beyond the arrays.
  for (int k = 0; k < 200; ++k) caps.push_back(CameraCapability{V4L2_PIX_FMT_NV12, 16 + 2 * k, 16, 5});
  auto info = std::make_unique<VideoDeviceInfo>();
  FillFormats(caps, info.get());
  ASSERT_EQ(info->formatCount, 3);
  EXPECT_EQ(info->formats[0].colorSpace, COLORSPACE_MJPG);
  EXPECT_EQ(info->formats[1].colorSpace, COLORSPACE_YUY2);
  EXPECT_EQ(info->formats[2].colorSpace, COLORSPACE_NV12);
  // Repeated capabilities are kept: 1280x720 and 640x480 twice make three entries, and the rates
  // likewise.
  EXPECT_EQ(info->formats[0].sizeCount, 3);
  EXPECT_EQ(info->formats[0].sizes[2].width, 640);
  EXPECT_EQ(info->formats[0].fpsCount, 3);
  EXPECT_EQ(info->formats[2].sizeCount, kVideoCapabilitiesMax);
  EXPECT_EQ(info->formats[2].fpsCount, kVideoCapabilitiesMax);
  // The first 128 sizes are the ones kept, so the last entry has width 16 + 254 = 270.
  EXPECT_EQ(info->formats[2].sizes[kVideoCapabilitiesMax - 1].width, 16 + 2 * 127);
}

// A scripted set of cameras.
struct FakeCameras {
  // The map sorts by path, so the probe reports cameras in path order, whatever order a test adds
  // them in.
  std::map<std::string, std::string> present;  // path -> friendly name
  std::set<std::string> unopenable;
  bool systemUp = true;
  bool analogLocked = true;
  int capabilityReads = 0;

  CameraProbe probe() {
    // The callbacks hold a pointer to this object, which must therefore stay in place for as long
    // as the probe is used.
    return CameraProbe{
        [this](std::vector<CameraEntry>* cameras) {
          for (const auto& [path, name] : present) cameras->push_back(CameraEntry{path, name});
          // The cameras are filled in even when the system is down, so a list that ignored the
          // return value would be caught.
          return systemUp;
        },
        [this](const std::string& path, std::vector<CameraCapability>* caps, bool* complete) {
          // Counted before the open check, so a failed read counts as well.
          ++capabilityReads;
          if (unopenable.count(path)) return false;
          caps->push_back(CameraCapability{V4L2_PIX_FMT_YUYV, 640, 480, 30});
          *complete = true;
          return true;
        },
        [this](const std::string& path) {
          SignalFlags flags;
          flags.isAnalog = path == "/dev/video9";
          flags.signalOk = !flags.isAnalog || analogLocked;
          return flags;
        }};
  }
};

class CameraList : public ::testing::Test {
 protected:
  std::vector<std::string> Names(int maxNum = 8) {
    std::vector<VideoDeviceInfoEx> out(static_cast<size_t>(maxNum));
    // Starts at -1, so a listing that never sets the count yields no names.
    int count = -1;
    EXPECT_EQ(list_.List(out.data(), maxNum, &count), 0);
    std::vector<std::string> names;
    for (int k = 0; k < count; ++k) names.push_back(out[k].info.name);
    return names;
  }
  // Declared before list_, so it is built before the probe is taken from it and destroyed after
  // the list.
  FakeCameras cameras_;
  VideoDeviceList list_{cameras_.probe()};
};

TEST_F(CameraList, NamesStayWithTheirDevicesAcrossUnplugging) {
  cameras_.present = {{"/dev/video0", "Cam"}, {"/dev/video2", "Cam"}};
  EXPECT_EQ(Names(), (std::vector<std::string>{"Cam", "Cam1"}));
  cameras_.present.erase("/dev/video0");
  EXPECT_EQ(Names(), (std::vector<std::string>{"Cam1"}));
  EXPECT_EQ(list_.DevicePathOf("Cam"), "/dev/video0");  // the name map keeps it
  cameras_.present["/dev/video4"] = "Cam";
  cameras_.present["/dev/video0"] = "Cam";
  // The camera on video0 gets "Cam" back, while "Cam" and "Cam1" both remain taken for the
  // newcomer on video4, which becomes "Cam11".
  EXPECT_EQ(Names(), (std::vector<std::string>{"Cam", "Cam1", "Cam11"}));
  EXPECT_EQ(list_.DevicePathOf("Cam11"), "/dev/video4");
  EXPECT_EQ(list_.DevicePathOf("Nope"), "");
  // Reading the formats in every listing would have taken 2 + 1 + 3 = 6 reads.
  EXPECT_EQ(cameras_.capabilityReads, 4);  // formats are read once per camera
}

TEST_F(CameraList, FailuresAndLimits) {
  std::vector<VideoDeviceInfoEx> out(2);
  // A value other than 0, to show that a listing without cameras resets the count.
  int count = 7;
  EXPECT_EQ(list_.List(out.data(), 2, &count), 1);  // no camera
  EXPECT_EQ(count, 0);
  EXPECT_EQ(list_.List(nullptr, 2, &count), 1);
  EXPECT_EQ(list_.List(out.data(), 0, &count), 1);
  EXPECT_EQ(list_.List(out.data(), 2, nullptr), 1);
  cameras_.systemUp = false;
  cameras_.present = {{"/dev/video0", "A"}};
  EXPECT_EQ(list_.List(out.data(), 2, &count), 1);
  cameras_.systemUp = true;
  cameras_.present = {{"/dev/video0", "A"}, {"/dev/video1", "B"}, {"/dev/video2", "C"}, {"/dev/video3", "D"}};
  cameras_.unopenable = {"/dev/video1"};
  // A camera that cannot be opened uses up no slot: with room for two, "B" is passed over and "C"
  // still gets in.
  EXPECT_EQ(Names(2), (std::vector<std::string>{"A", "C"}));
  EXPECT_EQ(Names(), (std::vector<std::string>{"A", "C", "D"}));
}

TEST_F(CameraList, AnalogueSignalIsReadAgainOnEveryListing) {
  cameras_.present = {{"/dev/video9", "Grabber"}};
  std::vector<VideoDeviceInfoEx> out(1);
  int count = 0;
  ASSERT_EQ(list_.List(out.data(), 1, &count), 0);
  EXPECT_EQ(out[0].isAnalog, 1);
  EXPECT_EQ(out[0].signalOk, 1);
  cameras_.analogLocked = false;
  ASSERT_EQ(list_.List(out.data(), 1, &count), 0);
  EXPECT_EQ(out[0].signalOk, 0);
}

// This machine has no camera (a machine with one skips).
TEST(VideoDeviceExports, WithoutACameraTheListsFail) {
  auto ex = std::make_unique<VideoDeviceInfoEx[]>(4);
  auto plain = std::make_unique<VideoDeviceInfo[]>(4);
  int count = 9;
  int result = GetVideoDeviceListEx(ex.get(), 4, &count);
  if (result == 0 && count > 0) GTEST_SKIP() << "this machine has a camera";
  EXPECT_EQ(result, 1);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(GetVideoDeviceList(plain.get(), 4, &count), -1);
  EXPECT_EQ(GetVideoDeviceList(nullptr, 4, &count), -1);
  EXPECT_EQ(GetVideoDeviceList(plain.get(), 0, &count), -1);
  char name[] = "Cam";
  EXPECT_EQ(GetUniqueName(name), "");
  EXPECT_EQ(GetUniqueName(nullptr), "");
}

}  // namespace
}  // namespace avcore
