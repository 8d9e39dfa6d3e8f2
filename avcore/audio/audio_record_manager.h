// AudioRecordManager: records, on request, the audio of mixed local
// (401-500) and mixed remote (501-600) streams into Speex files (".sfr": a
// 32-bit little-endian length, then one encoded frame, again and again).
// Each stream item gives two files: a local stream its raw capture (kind 0,
// "_cap_<d>k.sfr") and its mix after echo cancellation (kind 1, "_aec_");
// a remote stream its decoded audio (kind 2, "_dec_") and what the receive
// mixer played of it (kind 3, "_ren_"); d is the mix rate in kHz. A file
// holds duration × 50 frames. When every file of a job is complete (or its
// stream stopped), the job thread takes the manager's taps off the streams,
// closes the files and raises framework event 1 (kAudioRecordFinishedEvent)
// with an AudioRecordEvent. When a file cannot be written (a full disk),
// the job ends at its next frame the same way but raises
// kAudioRecordFailedEvent, naming the partial files it leaves.
//
// Thread-safety: RecordAudio may be called from any thread; OnAudioFrame
// runs on the streams' threads under the job lock; each file is written on
// its encoder's worker; the job thread takes the job lock only to take a
// finished job out and removes taps without it (a stream calls
// OnAudioFrame under its own record lock).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "avcore/audio/audio_record_callback.h"
#include "avcore/include/avcore_audio_settings.h"

namespace avcore {
class StreamManager;
}

namespace avcore::audio {

class AudioRecordManager final : public AudioRecordCallback {
 public:
  static constexpr size_t kMaxTextChars = 255;

  // The process-wide manager with its job thread, made on first call; null
  // when it cannot be made.
  static AudioRecordManager* GetInstance();

  // A separate manager (tests) over `registry` (null: the framework's).
  explicit AudioRecordManager(StreamManager* registry = nullptr);
  // Stops the job thread and takes the taps of unfinished jobs off their
  // streams (their files are closed, no event is raised).
  ~AudioRecordManager();
  AudioRecordManager(const AudioRecordManager&) = delete;
  AudioRecordManager& operator=(const AudioRecordManager&) = delete;

  // Starts a job: 0, or -1 (logged) for bad items or key, a key already
  // recording (or whose ended job still has taps on), an unsupported or
  // missing stream or one that does not run, or a file that cannot be
  // made. A failed request leaves no job, no tap and no file behind. The
  // job is listed before its first stream is tapped, so every frame and
  // end mark a tapped stream gives reaches it: a stream stopped after its
  // tap was taken ends its files, also while later items are still being
  // tapped, and an accepted job always ends with its event (on the job
  // thread, never inside this call); a stream stopped before its tap is
  // taken refuses it, and the request with it.
  int RecordAudio(const AudioRecordParam* items, int count, const char* key);

  // Tests only, set before any request: called inside RecordAudio once the
  // job is listed (0) and after the tap of each item is taken (1..count),
  // with no lock of the manager held.
  void SetStepHookForTesting(std::function<void(int taps)> hook) { step_hook_ = std::move(hook); }

  void OnAudioFrame(const char* key, int streamID, int type, const uint8_t* data, int length) override;

  int job_count();

 private:
  class AudioRecord;
  struct Job;

  void Run();
  // Takes this manager's tap `key` off `streamID`: 0, -1 when the stream
  // is missing or refused.
  int RemoveTap(int streamID, const char* key);
  int AddTap(int streamID, const char* key);
  StreamManager* registry();
  void DeleteJob(const std::string& key, std::unique_ptr<Job> job, bool raiseEvent);
  // A request whose tap was refused: takes its job out, its taps off and
  // its files away; -1.
  int Withdraw(const char* key, const std::vector<std::string>& created);
  // Under job_mutex_: the job takes no more frames and goes to the job
  // thread, or, while its request still sets it up, when the request ends.
  void EndJob(const char* key, Job* job);
  void QueueEnded(const char* key);

  StreamManager* const registry_;
  std::mutex job_mutex_;
  std::map<std::string, std::unique_ptr<Job>> jobs_;  // guarded by job_mutex_
  // Keys not in jobs_ that no request may take: those of requests making
  // their files or withdrawing, and of ended jobs whose taps are still
  // being removed (a stream keeps an old tap under its key and would take
  // no new one) or whose files are still being closed. Guarded by
  // job_mutex_.
  std::set<std::string> held_;

  std::mutex queue_mutex_;
  std::condition_variable queue_changed_;
  std::deque<std::string> finished_;  // guarded by queue_mutex_
  bool running_ = true;               // guarded by queue_mutex_
  std::function<void(int)> step_hook_;
  std::thread thread_;
};

}  // namespace avcore::audio
