// A session recorder that records what the live stream hands it: layouts
// (copies of the tiles), frames and switches, with scripted answers.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "avcore/core/live/session_rec_factory.h"
#include "avcore/include/session_rec.h"

namespace avtest {

// Everything the bridge sends is appended to lists under one mutex, and the accessors return
// copies made under that mutex, so a test can read while another thread still pushes. Updates pass
// through Tiles and Keep, switches pass through Note, and frames share one list that keeps their
// order. The three public result fields script the answers of Start, FileRecordEnable and
// UpdateLiveStreamPictureInfo; they are read without the lock, so set them before the calls they
// affect.
class FakeSessionRec : public ISessionRec {
 public:
  // Which lists are filled depends on the kind: both for the two video kinds, only ids for
  // "audio", only srcWidths for "picture", neither for "picture2".
  struct Layout {
    std::string kind;  // "video", "video2", "audio", "picture", "picture2"
    std::vector<int> ids;
    std::vector<int> srcWidths;
  };
  struct Frame {
    // PositionBegins adds a third kind, "position", whose other fields are zero.
    std::string kind;  // "video" or "audio"
    int streamID, length, rotation;
    int64_t timestamp;
  };

  int SessionRecInit(const SessionRecParam*) override { return 0; }
  // The call is noted even when the scripted result is a failure, so switches() lists attempts,
  // not successes.
  int Start() override { return Note("Start", start_result); }
  int Stop() override { return Note("Stop", 0); }
  int SetLiveParam(const SessionRecParam* p) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // Only this call feeds param(); what SessionRecInit receives is not kept.
    param_ = *p;
    return 0;
  }
  int GetLiveParam(SessionRecParam*) override { return 0; }
  int FileRecordEnable(const char*) override { return Note("FileRecordEnable", file_result); }
  int FileRecordDisable() override { return Note("FileRecordDisable", 0); }
  int LiveEnable(const char*) override { return Note("LiveEnable", 0); }
  int LiveDisable() override { return Note("LiveDisable", 0); }
  int UpdateLiveStreamVideoInfo(const StreamInfoSet* set) override {
    return Tiles<VideoStreamInfo>("video", set);
  }
  int UpdateLiveStreamVideoInfo2(const StreamInfoSet* set) override {
    return Tiles<VideoStreamInfo2>("video2", set);
  }
  int UpdateLiveStreamPictureInfo(const StreamInfoSet* set) override {
    Layout layout{"picture", {}, {}};
    // A picture tile holds its source width behind a pointer, so each tile's info must be non-null
    // and valid during the call.
    for (int k = 0; k < set->count; ++k) layout.srcWidths.push_back(static_cast<PictureStreamInfo*>(set->info)[k].info->srcWidth);
    Keep(layout);
    // The layout has already been kept, so a scripted failure still shows up in layouts().
    return picture_result;
  }
  int UpdateLiveStreamPictureInfo2(const StreamInfoSet* set) override { return Keep(Layout{"picture2", {}, {}}); }
  int UpdateLiveStreamAudioInfo(const StreamInfoSet* set) override {
    Layout layout{"audio", {}, {}};
    for (int k = 0; k < set->count; ++k) layout.ids.push_back(static_cast<AudioStreamInfo*>(set->info)[k].streamID);
    return Keep(layout);
  }
  int PushVideoFrame(const BlendFrame* f) override {
    std::lock_guard<std::mutex> lock(mutex_);
    frames_.push_back(Frame{"video", f->streamID, f->length, f->rotation, f->timestamp});
    // The bytes are copied so that lastVideo() does not depend on the caller's buffer. A frame
    // without data still counts in frames_ but leaves the earlier bytes in place.
    if (f->data != nullptr && f->length > 0) lastVideo_.assign(f->data, f->data + f->length);
    return 0;
  }
  int PushAudioFrame(const SoundBlendFrame* f) override {
    std::lock_guard<std::mutex> lock(mutex_);
    frames_.push_back(Frame{"audio", f->streamID, f->length, 0, f->timestamp});
    return 0;
  }
  int SetFileFailureCallback(FileFailureCallback callback, void* context) override {
    std::lock_guard<std::mutex> lock(mutex_);
    failureCallback_ = callback;
    failureContext_ = context;
    return 0;
  }
  int SetFileRange(int64_t fromMs, int64_t toMs, int64_t leftMs) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // Three values mark this call and two mark SetFileRangeAfterMark, so a test can tell from the
    // length which one was made.
    ranges_.push_back({fromMs, toMs, leftMs});
    return 0;
  }
  // A range that waits for the mark: {from, to} without a left time.
  int SetFileRangeAfterMark(int64_t fromMs, int64_t toMs) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ranges_.push_back({fromMs, toMs});
    return 0;
  }
  std::vector<std::vector<int64_t>> ranges() {
    std::lock_guard<std::mutex> lock(mutex_);
    return ranges_;
  }
  // A new position's mark, kept in order among the frames.
  int PositionBegins() override {
    std::lock_guard<std::mutex> lock(mutex_);
    // The mark goes into the same list as the frames, because its place between them is what a
    // test compares.
    frames_.push_back(Frame{"position", 0, 0, 0, 0});
    return 0;
  }
  // Tells the failure as the recorder does when a write of its file failed.
  void FailFile(int32_t error) {
    FileFailureCallback callback;
    void* context;
    {
      // The callback is copied under the lock and called after it is released; the mutex is not
      // recursive, so a callback that used this recorder again would otherwise deadlock.
      std::lock_guard<std::mutex> lock(mutex_);
      callback = failureCallback_;
      context = failureContext_;
    }
    if (callback != nullptr) callback(context, error);
  }

  std::vector<Layout> layouts() {
    std::lock_guard<std::mutex> lock(mutex_);
    return layouts_;
  }
  std::vector<Frame> frames() {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_;
  }
  // The bytes of the last video frame (empty before the first).
  std::vector<uint8_t> lastVideo() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lastVideo_;
  }
  std::vector<std::string> switches() {
    std::lock_guard<std::mutex> lock(mutex_);
    return switches_;
  }
  SessionRecParam param() {
    std::lock_guard<std::mutex> lock(mutex_);
    return param_;
  }

  int start_result = 0;
  int file_result = 0;
  int picture_result = 0;

 private:
  // Tile must be the type the set's array was built with, since indexing steps by its size. Only
  // streamID and srcWidth are read, which lets one body serve both video layouts.
  template <class Tile>
  int Tiles(const char* kind, const StreamInfoSet* set) {
    Layout layout{kind, {}, {}};
    for (int k = 0; k < set->count; ++k) {
      const Tile& tile = static_cast<const Tile*>(set->info)[k];
      layout.ids.push_back(tile.streamID);
      layout.srcWidths.push_back(tile.srcWidth);
    }
    return Keep(layout);
  }
  int Keep(const Layout& layout) {
    std::lock_guard<std::mutex> lock(mutex_);
    layouts_.push_back(layout);
    return 0;
  }
  int Note(const char* what, int result) {
    std::lock_guard<std::mutex> lock(mutex_);
    switches_.push_back(what);
    return result;
  }

  std::mutex mutex_;
  std::vector<Layout> layouts_;
  std::vector<Frame> frames_;
  std::vector<uint8_t> lastVideo_;
  std::vector<std::string> switches_;
  SessionRecParam param_{};
  FileFailureCallback failureCallback_ = nullptr;
  void* failureContext_ = nullptr;
  std::vector<std::vector<int64_t>> ranges_;
};

// Installs a recorder factory that makes FakeSessionRecs; `*latest` points
// to the last one made (owned by its live stream).
inline void InstallFakeSessionRec(FakeSessionRec** latest) {
  // The factory stays installed until another replaces it, so the pointer behind latest must
  // outlive every creation. Deleting a recorder does not reset *latest; use it only while its live
  // stream exists.
  avcore::SetSessionRecFactory(avcore::SessionRecFactory{
      [latest](const SessionRecParam*) -> ISessionRec* {
        *latest = new FakeSessionRec();
        return *latest;
      },
      [](ISessionRec* r) { delete r; }});
}

}  // namespace avtest
