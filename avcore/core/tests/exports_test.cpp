// libAvCore.so shows its exports and nothing else.
#include <dlfcn.h>
#include <gtest/gtest.h>

namespace {

TEST(AvCoreExports, OnlyTheExportsAreVisible) {
  void* avcore = dlopen(AVCORE_TEST_LIBAVCORE, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(avcore, nullptr) << dlerror();
  for (const char* name : {"AvCoreInit", "AvCoreRelease", "GetStreamQos", "CreateStream", "DeleteStream",
                           "PushFrame", "GetQos", "SetIsMirror", "SetAVSyncRegion", "GetVideoCodecInfo",
                           "GetRecordClockTime"})
    EXPECT_NE(dlsym(avcore, name), nullptr) << name;
  // Internal classes stay hidden (dlsym on the handle also searches the
  // library's dependencies, so only names of AvCore's own are asked).
  for (const char* name : {"_ZN13StreamManager11GetInstanceEv", "_Z13InitFrameworkPK15AvCoreInitParamRK15InitEnvironment"}) {
    EXPECT_EQ(dlsym(avcore, name), nullptr) << name;
  }

  auto release = reinterpret_cast<int (*)()>(dlsym(avcore, "AvCoreRelease"));
  auto qos = reinterpret_cast<int (*)(int, char*, int)>(dlsym(avcore, "GetStreamQos"));
  auto init = reinterpret_cast<int (*)(const void*)>(dlsym(avcore, "AvCoreInit"));
  EXPECT_EQ(release(), 0);  // before any init
  char buffer[64] = "unchanged";
  EXPECT_EQ(qos(101, buffer, sizeof(buffer)), -1);  // no registry yet
  EXPECT_STREQ(buffer, "unchanged");
  EXPECT_EQ(init(nullptr), -10001);
  // The stream exports before any registry exists.
  using IdFn = int (*)(int);
  auto symbol = [&](const char* name) { return dlsym(avcore, name); };
  EXPECT_EQ(reinterpret_cast<IdFn>(symbol("DeleteStream"))(150), -9975);
  EXPECT_EQ(reinterpret_cast<IdFn>(symbol("StartStream"))(150), -9975);
  EXPECT_EQ(reinterpret_cast<int (*)(int, int)>(symbol("SetIsMirror"))(150, 1), -9975);
  EXPECT_EQ(reinterpret_cast<int (*)(int, const char*, const void*)>(symbol("CreateStream"))(1, "1", nullptr), -9975);
  EXPECT_EQ(reinterpret_cast<int (*)(int, int)>(symbol("NotifyStopReceiving"))(150, 0), 1);
  EXPECT_EQ(reinterpret_cast<int (*)(int, const void*)>(symbol("AddMosaicRegion"))(5, "region"), -1);
  char report[32];
  EXPECT_EQ(reinterpret_cast<int (*)(char*, int)>(symbol("GetQos"))(report, sizeof(report)), 18);
  // Modules stay loaded for the life of the process: no dlclose.
}

}  // namespace
