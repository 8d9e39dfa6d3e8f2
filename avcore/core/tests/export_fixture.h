// The framework initialised in fresh directories, with a recording fake
// stream class installed for every registry code but LIVE (the real live
// stream) and a fake session recorder; everything is put back afterwards.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "avcore/core/exports/stream_settings.h"
#include "avcore/core/framework.h"
#include "avcore/core/live/session_rec_factory.h"
#include "avcore/core/stream_manager.h"
#include "avcore/core/tests/recording_stream.h"
#include "avcore/testing/temp_dir.h"

namespace avtest {

using namespace avcore;  // the framework under test

inline void IgnoreReport(int, const char*) {}

class ExportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    AvCoreInitParam param{};
    std::snprintf(param.RozidovConfigPath, sizeof(param.RozidovConfigPath), "%s", config_.path().c_str());
    std::snprintf(param.TraceLogPath, sizeof(param.TraceLogPath), "%s", logs_.path().c_str());
    param.reportFunCallBack = &IgnoreReport;
    ASSERT_EQ(InitFramework(&param, InitEnvironment{program_.path()}), 0);
    registry_ = FrameworkRegistry();
    for (int code : kFakeCodes) {
      registry_->SetStreamFactory(code, [this](const StreamCreateRequest& request) -> std::unique_ptr<IIStream> {
        if (refuse_creation_) return nullptr;
        auto stream = std::make_unique<RecordingStream>(&log_, request.synID ? request.synID : "");
        last_made_ = stream.get();
        return stream;
      });
    }
  }

  void TearDown() override {
    ReleaseFramework();
    for (int code : kFakeCodes) registry_->SetStreamFactory(code, nullptr);
    avcore::ResetStreamSettings();
    avcore::SetSessionRecFactory({});
  }

  // The stream registered under `id` (the test keeps it registered).
  RecordingStream* Stream(int id) {
    int code = 0;
    IIStream* s = registry_->LockStream(id, &code);
    registry_->UnlockStream(id);
    return static_cast<RecordingStream*>(s);
  }

  // Registers a fake stream under `code` without any export.
  int Add(int code, const std::string& synID = "") {
    return registry_->AddStream(code, std::make_unique<RecordingStream>(&log_, synID));
  }

  std::string logs() const { return read_logs(logs_.path()); }

  static constexpr int kFakeCodes[] = {VIDEO_SEND,   VIDEO_RECV,         AUDIO_SEND,         AUDIO_RECV,
                                       SOUND_BLEND_SEND, SOUND_BLEND_RECV, VIDEO_SENDMR, VIRTUAL_LAYER_SEND,
                                       VIRTUAL_LAYER_RECV, WHITE_BOARD};

  TempDir config_;
  TempDir logs_;
  TempDir program_;
  StreamManager* registry_ = nullptr;
  CallLog log_;
  bool refuse_creation_ = false;
  RecordingStream* last_made_ = nullptr;
};

}  // namespace avtest
