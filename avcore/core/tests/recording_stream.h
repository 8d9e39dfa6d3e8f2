// A stream for the export tests: every operation the exports can call is
// recorded ("<id>:<Operation>") in a log shared by all streams of a test,
// and answers a scripted code (0 unless scripted). Pushed frames and
// destruction are recorded too.
#pragma once

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "avcore/core/stream.h"

namespace avtest {

using namespace avcore;  // the framework under test

class CallLog {
 public:
  void Add(std::string call) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(std::move(call));
  }
  std::vector<std::string> calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  std::string last() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_.empty() ? "" : calls_.back();
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.clear();
  }
  // Answers scripted for an operation name (all streams).
  void Script(const std::string& op, int result) {
    std::lock_guard<std::mutex> lock(mutex_);
    results_[op] = result;
  }
  int ResultOf(const std::string& op) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = results_.find(op);
    return it == results_.end() ? 0 : it->second;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  std::map<std::string, int> results_;
};

class RecordingStream : public IIStream, public IZRMediaCallback, public IAVSyn {
 public:
  RecordingStream(CallLog* log, std::string synID) : log_(log), syn_id_(std::move(synID)) {}
  ~RecordingStream() override {
    destroyed_ = true;
    Note("Deleted");
  }

  void SetStreamID(int id) override { id_ = id; }
  int GetStreamID() const override { return id_; }
  int StartStream() override {
    running_ = true;
    return Call("StartStream");
  }
  int StopStream() override {
    running_ = false;
    return Call("StopStream");
  }
  int StopStreamEx(bool full) override {
    running_ = false;
    return Call(full ? "StopStreamEx(full)" : "StopStreamEx(capture)");
  }
  int GetQos(StreamQosInfo* info, int encoder) override {
    if (!running_) return -1;
    int scripted = log_->ResultOf(encoder == 0 ? "GetQos0" : "GetQos1");
    if (scripted != 0) return scripted;
    *info = qos;
    info->streamID = id_;
    return 0;
  }
  const char* GetSynID() const override { return syn_id_.c_str(); }
  IAVSyn* GetAVSyn() override { return this; }
  void SetAVSyn(IAVSyn* partner) override { partner_ = partner; }
  IZRMediaCallback* GetMediaCallback() override { return this; }

  // IZRMediaCallback: a push that reaches a destroyed stream is counted.
  void OnMediaFrame(int source, int mediaType, const uint8_t* data, int length) override {
    if (destroyed_) ++late_pushes;
    ++pushes;
    if (record_pushes) Note("OnMediaFrame(" + std::to_string(source) + "," + std::to_string(mediaType) + ")");
  }
  void OnMRMediaFrame(int, int, const uint8_t*, int) override {}
  void SetAudioTime(int64_t) override {}
  int GetVideoTimeDiff(int64_t* diff, int64_t, int64_t) override { return 0; }

  int SetSource(const StreamSource* s) override { return Call("SetSource"); }
  int GetSource(StreamSource* s) override {
    s->type = log_->ResultOf("SourceType");
    return Call("GetSource");
  }
  int SetSynID(const char* synID) override { return Call("SetSynID"); }
  int SetDisplayWindow(ZRWindowHandle, int, int) override { return Call("SetDisplayWindow"); }
  int GetDisplayWindow(ZRWindowHandle*, int*, int*) override { return Call("GetDisplayWindow"); }
  int RemoveDisplayWindow(ZRWindowHandle, int, int) override { return Call("RemoveDisplayWindow"); }
  int SetAudioRender(const char* device) override {
    device_ = device;
    return Call("SetAudioRender");
  }
  int GetAudioRender(char* device, int capacity) override {
    std::snprintf(device, static_cast<size_t>(capacity), "%s", device_.c_str());
    return Call("GetAudioRender");
  }
  int SetIsTranscode(int) override { return Call("SetIsTranscode"); }
  int GetIsTranscode(int*) override { return Call("GetIsTranscode"); }
  int SetIsRenderVideo(int) override { return Call("SetIsRenderVideo"); }
  int GetIsRenderVideo(int*) override { return Call("GetIsRenderVideo"); }
  int SetIsSendVideo(int) override { return Call("SetIsSendVideo"); }
  int GetIsSendVideo(int*) override { return Call("GetIsSendVideo"); }
  int SetVideoCaptureParam(const VideoCaptureParam*) override { return Call("SetVideoCaptureParam"); }
  int GetVideoCaptureParam(VideoCaptureParam*) override { return Call("GetVideoCaptureParam"); }
  int SetVideoEncodeParam(const VideoEncodeParam*) override { return Call("SetVideoEncodeParam"); }
  int GetVideoEncodeParam(VideoEncodeParam*) override { return Call("GetVideoEncodeParam"); }
  int SetVideoEncodeParam(const MRVideoEncodeParam*, int e) override { return Call("SetVideoEncodeParam" + std::to_string(e)); }
  int GetVideoEncodeParam(MRVideoEncodeParam*, int e) override { return Call("GetVideoEncodeParam" + std::to_string(e)); }
  int SetAudioCaptureParam(const AudioCaptureParam*) override { return Call("SetAudioCaptureParam"); }
  int GetAudioCaptureParam(AudioCaptureParam*) override { return Call("GetAudioCaptureParam"); }
  int SetAudioEncodeParam(const AudioEncodeParam*) override { return Call("SetAudioEncodeParam"); }
  int GetAudioEncodeParam(AudioEncodeParam*) override { return Call("GetAudioEncodeParam"); }
  int SetAudioEffect(int, void*) override { return Call("SetAudioEffect"); }
  int GetAudioEffect(int, void*) override { return Call("GetAudioEffect"); }
  int SetVideoEffect(int, void*) override { return Call("SetVideoEffect"); }
  int GetVideoEffect(int, void*) override { return Call("GetVideoEffect"); }
  int UpdateStream(const StreamParam*) override { return Call("UpdateStream"); }
  int UpdateStream(const MRStreamParam*) override { return Call("UpdateMRStream"); }
  int RegisterFrameSendFunc(FrameSendFunc) override { return Call("RegisterFrameSendFunc"); }
  int UnRegisterFrameSendFunc(FrameSendFunc) override { return Call("UnRegisterFrameSendFunc"); }
  int RegisterFrameSendTypeFunc(FrameSendTypeFunc) override { return Call("RegisterFrameSendTypeFunc"); }
  int UnRegisterFrameSendTypeFunc(FrameSendTypeFunc) override { return Call("UnRegisterFrameSendTypeFunc"); }
  int RegisterMRFrameSendTypeFunc(FrameSendTypeFunc hd, FrameSendTypeFunc sd) override {
    hd_ = hd, sd_ = sd;
    return Call("RegisterMRFrameSendTypeFunc");
  }
  int RegisterRawMediaFrameCallback(RawMediaFrameCallback) override { return Call("RegisterRawMediaFrameCallback"); }
  int UnRegisterRawMediaFrameCallback(RawMediaFrameCallback) override {
    return Call("UnRegisterRawMediaFrameCallback");
  }
  int SetDeviceLostCallback(DeviceLostCallback) override { return Call("SetDeviceLostCallback"); }
  int SetIsMirror(int) override { return Call("SetIsMirror"); }
  int NotifyStopReceiving(int) override { return Call("NotifyStopReceiving"); }
  int SetTimeCallBack(TimePointCallback) override { return Call("SetTimeCallBack"); }
  int RegisterAudioDBCallback(AudioDBCallback) override { return Call("RegisterAudioDBCallback"); }
  int SetToPlayBack(const char*) override { return Call("SetToPlayBack"); }
  int SetIsSend(int) override { return Call("SetIsSend"); }
  int SetBufferCount(int, int, int) override { return Call("SetBufferCount"); }
  int AddMosaicRegion(const MosaicRegionParam*) override { return Call("AddMosaicRegion"); }
  int RemoveMosaicRegion(const MosaicRegionParam*) override { return Call("RemoveMosaicRegion"); }
  int ForcePushIFrame(int) override { return Call("ForcePushIFrame"); }
  int RegisterLiveStreamID(int live) override { return Call("RegisterLiveStreamID(" + std::to_string(live) + ")"); }
  int UnRegisterLiveStreamID(int live) override {
    return Call("UnRegisterLiveStreamID(" + std::to_string(live) + ")");
  }

  // The annotation operations keep the record they were handed.
  int DrawElement(DrawElementParam* p) override {
    last_element = p;
    return Call("DrawElement");
  }
  int DrawCommand(DrawCommandParam* p) override {
    last_command = p;
    return Call("DrawCommand");
  }
  int RegisterLayoutStateCallBack(LayoutCallback) override { return Call("RegisterLayoutStateCallBack"); }
  int RegisterScreenStyleCallBack(ScreenStyleCallback) override { return Call("RegisterScreenStyleCallBack"); }

  IAVSyn* partner() const { return partner_; }
  FrameSendTypeFunc hd() const { return hd_; }
  FrameSendTypeFunc sd() const { return sd_; }

  StreamQosInfo qos;
  std::atomic<DrawElementParam*> last_element{nullptr};
  std::atomic<DrawCommandParam*> last_command{nullptr};
  std::atomic<int> pushes{0};
  std::atomic<int> late_pushes{0};
  std::atomic<bool> record_pushes{true};

 private:
  // Records "<id>:<op>" and answers the code scripted for `op`.
  int Call(const std::string& op) {
    Note(op);
    return log_->ResultOf(op);
  }
  void Note(const std::string& what) { log_->Add(std::to_string(id_.load()) + ":" + what); }

  CallLog* log_;
  std::string syn_id_;
  std::atomic<int> id_{0};
  std::atomic<bool> running_{false};
  std::atomic<bool> destroyed_{false};
  std::atomic<IAVSyn*> partner_{nullptr};
  std::string device_;
  FrameSendTypeFunc hd_ = nullptr;
  FrameSendTypeFunc sd_ = nullptr;
};

}  // namespace avtest
