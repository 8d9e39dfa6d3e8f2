#include "avcore/audio/audio_record_manager.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include <unistd.h>

#include "avcore/audio/audio_packet.h"
#include "avcore/audio/audio_record_source.h"
#include "avcore/core/exports/stream_settings.h"
#include "avcore/core/framework.h"
#include "avcore/core/stream_manager.h"
#include "avcore/tracelog/trace_log.h"
#include "codec/hub/codec_hub.h"

namespace avcore::audio {
namespace {

constexpr uint64_t FileKey(int streamID, int type) {
  return (static_cast<uint64_t>(static_cast<uint32_t>(streamID)) << 32) | static_cast<uint32_t>(type);
}
bool LocalMixed(int id) { return id >= 401 && id <= 500; }
bool RemoteMixed(int id) { return id >= 501 && id <= 600; }

const char* const kSuffix[4] = {"_cap_%dk.sfr", "_aec_%dk.sfr", "_dec_%dk.sfr", "_ren_%dk.sfr"};
const char* const kWhat[4] = {"audio capture file", "audio aec file", "audio decode file", "audio render file"};

}  // namespace

// One output file and its Speex encoder. Frames pushed are encoded on the
// encoder's worker, which writes them while time remains.
class AudioRecordManager::AudioRecord {
 public:
  ~AudioRecord() { Release(); }

  int Init(int sampleRate, const std::string& path, int duration) {
    LogMessage("AudioRecord::Init filename : %s", path.c_str());
    path_ = path;
    file_ = std::fopen(path.c_str(), "wb");
    if (file_ == nullptr) {
      LogError("AudioRecord::Init Open file %s failed", path.c_str());
      return -1;
    }
    opened_ = true;
    remaining_ = duration * 1000;
    AudioCodecParam param{AudioTypeCodeOf(kCodecSpeex), sampleRate, 1, 16, 64000};
    encoder_ = ZRAudioCodecCreate(&param, 1, this);
    if (encoder_ == nullptr) {
      LogError("AudioRecord::Init create audio encoder failed");
      Release();
      return -1;
    }
    if (ZRAudioCodecSetCallBack(encoder_, &AudioRecord::OnEncoded, 0) != 0) {
      LogError("AudioRecord::Init set audio encoder callback failed");
      Release();
      return -1;
    }
    if (ZRAudioCodecInit(encoder_, &param) != 0) {
      LogError("AudioRecord::Init init audio encoder failed");
      Release();
      return -1;
    }
    return 0;
  }

  // 0, or -1 for an end mark or once the duration is used up.
  int Push(const uint8_t* data, int length) {
    if (data == nullptr || remaining_.load() < 1) return -1;
    ACodecBuffer frame{const_cast<uint8_t*>(data), length, 0};
    ZRPushAudioFrame(encoder_, &frame);
    return 0;
  }

  // True once Init made the file (it may have failed after that).
  bool opened() const { return opened_; }
  // True once a write, flush or the close failed.
  bool failed() const { return failed_.load(); }

  void Release() {
    if (encoder_ != nullptr) {
      ZRAudioCodecRelease(encoder_);  // waits for the worker
      ZRAudioCodecDestroy(encoder_);
      encoder_ = nullptr;
      LogMessage("AudioRecord::Release success");
    }
    std::lock_guard<std::mutex> lock(file_mutex_);
    if (file_ != nullptr && std::fclose(file_) != 0) {
      file_ = nullptr;
      Fail(errno);
    }
    file_ = nullptr;
  }

 private:
  static void OnEncoded(void* user, const ACodecBuffer* frame) {
    auto* self = static_cast<AudioRecord*>(user);
    if (self == nullptr || frame == nullptr || frame->data == nullptr || frame->length <= 0) return;
    std::lock_guard<std::mutex> lock(self->file_mutex_);
    if (self->file_ == nullptr || self->remaining_.load() <= 0) return;
    uint8_t head[4];
    auto n = static_cast<uint32_t>(frame->length);
    for (int i = 0; i < 4; ++i) head[i] = static_cast<uint8_t>(n >> (8 * i));
    if (std::fwrite(head, 1, sizeof(head), self->file_) != sizeof(head) ||
        std::fwrite(frame->data, 1, static_cast<size_t>(frame->length), self->file_) !=
            static_cast<size_t>(frame->length) ||
        std::fflush(self->file_) != 0) {
      self->Fail(errno);
      return;
    }
    self->whole_bytes_ += sizeof(head) + static_cast<size_t>(frame->length);
    self->remaining_ -= 20;
  }

  // Under file_mutex_. The file takes nothing more: the job ends with it.
  // What a failed write left of its record (a length without its frame,
  // part of a frame, or bytes still buffered) is cut off, so that the
  // partial file ends with its last whole record.
  void Fail(int error) {
    if (!failed_.exchange(true)) LogError("AudioRecord write %s failed: %s", path_.c_str(), std::strerror(error));
    remaining_ = 0;
    // Closed first: a close would write the buffered rest behind the cut.
    if (file_ != nullptr) std::fclose(file_);
    file_ = nullptr;
    if (::truncate(path_.c_str(), static_cast<off_t>(whole_bytes_)) != 0)
      LogError("AudioRecord cut %s back to its last whole record failed: %s", path_.c_str(), std::strerror(errno));
  }

  std::mutex file_mutex_;
  FILE* file_ = nullptr;  // guarded by file_mutex_
  size_t whole_bytes_ = 0;  // the file's whole records; guarded by file_mutex_
  std::string path_;
  std::atomic<bool> failed_{false};
  std::atomic<int> remaining_{0};
  IAudioCodec* encoder_ = nullptr;
  bool opened_ = false;
};

struct AudioRecordManager::Job {
  std::vector<std::string> names;                         // without directory, in file order
  std::map<uint64_t, std::unique_ptr<AudioRecord>> records;
  std::map<uint64_t, int> finished;
  std::vector<int> tapped;                                // streams holding our tap
  bool ending = false;      // wants no more frames; queued for the job thread once set up
  bool setting_up = false;  // its request is still taking taps
};

AudioRecordManager* AudioRecordManager::GetInstance() {
  static AudioRecordManager* instance = new (std::nothrow) AudioRecordManager();
  return instance;
}

AudioRecordManager::AudioRecordManager(StreamManager* registry)
    : registry_(registry), thread_([this] { Run(); }) {}

AudioRecordManager::~AudioRecordManager() {
  {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    running_ = false;
  }
  queue_changed_.notify_all();
  thread_.join();
  std::map<std::string, std::unique_ptr<Job>> left;
  {
    std::lock_guard<std::mutex> lock(job_mutex_);
    left.swap(jobs_);
  }
  for (auto& [key, job] : left) DeleteJob(key, std::move(job), false);
}

StreamManager* AudioRecordManager::registry() { return registry_ != nullptr ? registry_ : FrameworkRegistry(); }

int AudioRecordManager::job_count() {
  std::lock_guard<std::mutex> lock(job_mutex_);
  return static_cast<int>(jobs_.size());
}

int AudioRecordManager::AddTap(int streamID, const char* key) {
  const char* kind = LocalMixed(streamID) ? "SoundBlendSendStream" : "SoundBlendRecvStream";
  StreamManager* sm = registry();
  if (sm == nullptr) {
    LogError("AudioRecordManager::RecordAudio %s g_sm is NULL", kind);
    return -1;
  }
  int code = 0;
  IIStream* stream = sm->LockStream(streamID, &code);
  auto* source = dynamic_cast<AudioRecordSource*>(stream);
  int ret = -1;
  if (source == nullptr) {
    LogError("AudioRecordManager::RecordAudio %s streamID[%d] is not exist", kind, streamID);
  } else {
    ret = source->AddAudioRecordCallback(key, this);
    if (ret != 0)
      LogError("AudioRecordManager::RecordAudio %s streamID[%d] register audio callback Failed, ret[%d]", kind,
               streamID, ret);
    else
      LogMessage("AudioRecordManager::RecordAudio %s streamID[%d] register audio callback Success!", kind, streamID);
  }
  sm->UnlockStream(streamID);
  return ret == 0 ? 0 : -1;
}

int AudioRecordManager::RemoveTap(int streamID, const char* key) {
  const char* kind = LocalMixed(streamID) ? "SoundBlendSendStream" : "SoundBlendRecvStream";
  StreamManager* sm = registry();
  if (sm == nullptr) return -1;
  int code = 0;
  IIStream* stream = sm->LockStream(streamID, &code);
  auto* source = dynamic_cast<AudioRecordSource*>(stream);
  int ret = -1;
  if (source == nullptr) {
    LogError("AudioRecordManager::OnAudioFrame %s streamID[%d] is not exist", kind, streamID);
  } else {
    ret = source->RemoveAudioRecordCallback(key);
    if (ret == 0)
      LogMessage("AudioRecordManager::OnAudioFrame %s streamID[%d] remove audio callback Success!", kind, streamID);
    else
      LogError("AudioRecordManager::OnAudioFrame %s streamID[%d] remove audio callback Failed, ret[%d]", kind,
               streamID, ret);
  }
  sm->UnlockStream(streamID);
  return ret;
}

int AudioRecordManager::RecordAudio(const AudioRecordParam* items, int count, const char* key) {
  if (items == nullptr || count <= 0) {
    LogError("AudioRecordManager::RecordAudio invalid record param[%p, %d]", static_cast<const void*>(items), count);
    return -1;
  }
  if (key == nullptr || key[0] == '\0' || std::strlen(key) > kMaxTextChars) {
    LogError("AudioRecordManager::RecordAudio invalid key : %s", key == nullptr ? "NULL" : key);
    return -1;
  }
  // The key is held from here, so that a request racing this one with the
  // same key is refused before it makes (and would overwrite) any file.
  {
    std::lock_guard<std::mutex> lock(job_mutex_);
    if (jobs_.count(key) != 0 || !held_.insert(key).second) {
      LogError("AudioRecordManager::RecordAudio Audio record job with key [%s] is already exist", key);
      return -1;
    }
  }
  struct KeyHold {
    AudioRecordManager* self;
    const char* key;
    ~KeyHold() {
      if (key == nullptr) return;  // handed over to the job
      std::lock_guard<std::mutex> lock(self->job_mutex_);
      self->held_.erase(key);
    }
  } hold{this, key};
  auto job = std::unique_ptr<Job>(new (std::nothrow) Job);
  if (!job) {
    LogError("AudioRecordManager::RecordAudio create record job failed, out of memory");
    return -1;
  }
  const int mixRate = Settings().mixSampleRate.load();
  // Every item is checked before any file is made, so that a refused
  // request overwrites no file.
  for (int i = 0; i < count; ++i) {
    const AudioRecordParam& item = items[i];
    size_t nameLength = strnlen(item.fileName, sizeof(item.fileName));
    if (nameLength == 0 || nameLength == sizeof(item.fileName)) {
      LogError("AudioRecordManager::RecordAudio invalid filename : %.*s", static_cast<int>(nameLength),
               item.fileName);
      return -1;
    }
    if (item.duration <= 0) {
      LogError("AudioRecordManager::RecordAudio invalid duration : %d", item.duration);
      return -1;
    }
    if (!LocalMixed(item.streamID) && !RemoteMixed(item.streamID)) {
      LogError("AudioRecordManager::RecordAudio unsupported stream : %d", item.streamID);
      return -1;
    }
  }
  // Every file is made before any stream is tapped; a failure closes them
  // and removes what this request made.
  std::vector<std::string> created;
  auto unmake = [&](Job* made) {
    made->records.clear();
    for (const std::string& path : created) std::remove(path.c_str());
    return -1;
  };
  for (int i = 0; i < count; ++i) {
    const AudioRecordParam& item = items[i];
    const size_t nameLength = strnlen(item.fileName, sizeof(item.fileName));
    const int firstType = LocalMixed(item.streamID) ? 0 : 2;
    const std::string fileName(item.fileName, nameLength);
    const size_t slash = fileName.rfind('/');
    const std::string dir = slash == std::string::npos ? "" : fileName.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? fileName : fileName.substr(slash + 1);
    for (int type = firstType; type < firstType + 2; ++type) {
      char suffix[32];
      std::snprintf(suffix, sizeof(suffix), kSuffix[type], mixRate / 1000);
      std::string name = base + suffix;
      if (name.size() > kMaxTextChars) {
        LogError("AudioRecordManager::RecordAudio invalid filename : %s", name.c_str());
        return unmake(job.get());
      }
      LogMessage("AudioRecordManager::RecordAudio stream %d %s : %s", item.streamID, kWhat[type],
                 (dir + name).c_str());
      auto record = std::unique_ptr<AudioRecord>(new (std::nothrow) AudioRecord);
      if (!record) {
        LogError("AudioRecordManager::RecordAudio create audio record failed, out of memory");
        return unmake(job.get());
      }
      const int ret = record->Init(mixRate, dir + name, item.duration);
      if (record->opened()) created.push_back(dir + name);
      if (ret != 0) {
        LogError("AudioRecordManager::RecordAudio init audio record failed");
        return unmake(job.get());
      }
      job->names.push_back(name);
      job->records[FileKey(item.streamID, type)] = std::move(record);
      job->finished[FileKey(item.streamID, type)] = 0;
    }
  }
  // The job is listed before the first tap is taken: from then on a tapped
  // stream may deliver, and may stop, and its frames and end marks must
  // find the job. While it is being set up the job thread leaves it alone;
  // a job that completes meanwhile is handed over once it is set up.
  Job* const listed = job.get();
  listed->setting_up = true;
  {
    std::lock_guard<std::mutex> lock(job_mutex_);
    jobs_.emplace(key, std::move(job));
    held_.erase(key);
    hold.key = nullptr;
  }
  if (step_hook_) step_hook_(0);
  for (int i = 0; i < count; ++i) {
    if (AddTap(items[i].streamID, key) != 0) return Withdraw(key, created);
    listed->tapped.push_back(items[i].streamID);
    if (step_hook_) step_hook_(i + 1);
  }
  std::lock_guard<std::mutex> lock(job_mutex_);
  listed->setting_up = false;
  if (listed->ending) QueueEnded(key);
  return 0;
}

int AudioRecordManager::Withdraw(const char* key, const std::vector<std::string>& created) {
  std::unique_ptr<Job> job;
  {
    // Out of the map, so that no frame reaches its files any more; the key
    // stays taken until its taps are off the streams.
    std::lock_guard<std::mutex> lock(job_mutex_);
    auto it = jobs_.find(key);
    job = std::move(it->second);
    jobs_.erase(it);
    held_.insert(key);
  }
  for (int id : job->tapped) RemoveTap(id, key);
  job->records.clear();
  for (const std::string& path : created) std::remove(path.c_str());
  std::lock_guard<std::mutex> lock(job_mutex_);
  held_.erase(key);
  return -1;
}

void AudioRecordManager::EndJob(const char* key, Job* job) {
  job->ending = true;
  if (!job->setting_up) QueueEnded(key);
}

void AudioRecordManager::QueueEnded(const char* key) {
  {
    std::lock_guard<std::mutex> queue(queue_mutex_);
    finished_.push_back(key);
  }
  queue_changed_.notify_one();
}

void AudioRecordManager::OnAudioFrame(const char* key, int streamID, int type, const uint8_t* data, int length) {
  if (key == nullptr) return;
  std::lock_guard<std::mutex> lock(job_mutex_);
  auto it = jobs_.find(key);
  Job* job = it == jobs_.end() ? nullptr : it->second.get();
  auto record = job == nullptr ? decltype(job->records)::iterator{} : job->records.find(FileKey(streamID, type));
  if (job == nullptr || record == job->records.end()) {
    LogWarrning("AudioRecordManager::OnAudioFrame discard");
    return;
  }
  if (job->ending) return;
  if (record->second->failed()) {
    // A file that cannot be written ends its whole job now, with the
    // failure event, rather than after the other files' time.
    LogError("[%s] Stream %d record failed, the job ends", key, streamID);
    EndJob(key, job);
    return;
  }
  if (record->second->Push(data, length) != -1) return;
  int& flag = job->finished[FileKey(streamID, type)];
  if (flag != 0) return;
  LogMessage("[%s] Stream %d record finish", key, streamID);
  flag = 1;
  size_t done = 0;
  for (auto& [fileKey, f] : job->finished) done += static_cast<size_t>(f);
  if (done == job->finished.size()) {
    LogMessage("AudioRecordManager::OnAudioFrame record finish");
    EndJob(key, job);
  }
}

void AudioRecordManager::DeleteJob(const std::string& key, std::unique_ptr<Job> job, bool raiseEvent) {
  for (int id : job->tapped) RemoveTap(id, key.c_str());
  LogMessage("DeleteJob");
  bool failed = false;
  for (auto& [fileKey, record] : job->records) {
    record->Release();  // closes the encoder, then the file
    failed = failed || record->failed();
  }
  job->records.clear();
  {
    // The taps are off and the files closed: the key is free again, also
    // for a request made on the event below.
    std::lock_guard<std::mutex> lock(job_mutex_);
    held_.erase(key);
  }
  if (failed) LogError("AudioRecordManager job [%s] ended early: a file could not be written", key.c_str());
  FrameworkEventCallback callback = Settings().eventCallback.load();
  if (!raiseEvent || callback == nullptr) return;
  AudioRecordEvent event{};
  std::snprintf(event.key, sizeof(event.key), "%s", key.c_str());
  std::vector<const char*> names;
  for (const std::string& n : job->names) names.push_back(n.c_str());
  event.fileNames = names.data();
  event.count = static_cast<int32_t>(names.size());
  callback(failed ? kAudioRecordFailedEvent : kAudioRecordFinishedEvent, &event);
}

void AudioRecordManager::Run() {
  for (;;) {
    std::string key;
    {
      std::unique_lock<std::mutex> lock(queue_mutex_);
      queue_changed_.wait(lock, [&] { return !running_ || !finished_.empty(); });
      if (!running_) return;
      key = std::move(finished_.front());
      finished_.pop_front();
    }
    std::unique_ptr<Job> job;
    {
      std::lock_guard<std::mutex> lock(job_mutex_);
      auto it = jobs_.find(key);
      // A later copy of a key already done, or a job still being set up
      // (its request hands it over when it is).
      if (it == jobs_.end() || it->second->setting_up) continue;
      job = std::move(it->second);
      jobs_.erase(it);
      held_.insert(key);
    }
    DeleteJob(key, std::move(job), true);
  }
}

}  // namespace avcore::audio
