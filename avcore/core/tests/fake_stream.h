// A stream for the registry tests: records what the registry does to it.
#pragma once

#include <atomic>
#include <cstring>
#include <string>

#include "avcore/core/stream.h"

namespace avtest {

using namespace avcore;  // the framework under test

// Stands in for a stream and for its own synchronisation partner interface, so one object can be
// registered, paired and queried. Start and stop calls are counted in atomics that a test may read
// from another thread, while the plain public fields script the answers and should be set
// beforehand.
class FakeStream : public IIStream, public IAVSyn {
 public:
  explicit FakeStream(std::string synID = "", std::atomic<int>* deleted = nullptr)
      : syn_id_(std::move(synID)), deleted_(deleted) {}
  ~FakeStream() override {
    // The counter belongs to the test and must outlive the stream.
    if (deleted_) ++*deleted_;
  }

  int StartStream() override {
    ++started;
    return 0;
  }
  int StopStream() override {
    ++stopped;
    return stop_result;
  }
  void SetStreamID(int id) override { id_ = id; }
  int GetStreamID() const override { return id_; }
  int GetQos(StreamQosInfo* info, int index) override {
    // A refused index returns before anything is written to the caller's record.
    if (index == 0 && !has_hd) return -1;
    if (index == 1 && !has_sd) return -1;
    *info = qos;
    info->streamID = id_;
    // Index 1 reports half the scripted size, so 1280x720 becomes 640x360.
    if (index == 1) info->width = qos.width / 2, info->height = qos.height / 2;
    return 0;
  }
  const char* GetSynID() const override { return syn_id_.c_str(); }
  IAVSyn* GetAVSyn() override { return this; }
  void SetAVSyn(IAVSyn* partner) override { partner_ = partner; }

  void SetAudioTime(int64_t) override {}
  int GetVideoTimeDiff(int64_t* diff, int64_t, int64_t) override {
    *diff = -1;
    return 0;
  }

  IAVSyn* partner() const { return partner_; }

  std::atomic<int> started{0};
  std::atomic<int> stopped{0};
  int stop_result = 0;
  bool has_hd = true;
  bool has_sd = true;
  StreamQosInfo qos;

 private:
  std::atomic<int> id_{0};
  std::string syn_id_;
  std::atomic<IAVSyn*> partner_{nullptr};
  std::atomic<int>* deleted_;
};

}  // namespace avtest
