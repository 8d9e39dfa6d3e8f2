/*
 * Records one capture into a WAV file and passes the same PCM to a callback. StartAudioTest()
 * checks its arguments, ends the previous test and opens a new one; from then on the capture's
 * thread drives OnMediaFrame() until StopAudioTest() or another start destroys the object. The
 * running test is held in one global pointer behind a mutex, which the frame path does not take.
 */
#include "avcore/core/devices/audio_capture_test.h"

#include <cstdio>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "avcore/core/capture_factory.h"
#include "avcore/core/devices/wav_writer.h"
#include "avcore/include/zr_media_capture.h"
#include "avcore/tracelog/trace_log.h"

namespace avcore {

namespace {

constexpr int kTrailerBytes = 8;  // the block's millisecond timestamp
constexpr int kCaptureStreamId = 1;

void IgnoreDeviceLost(int, const char*, int) {}

class AudioCaptureTest final : public IZRMediaCallback {
 public:
  explicit AudioCaptureTest(AudioTestPcmCallback callback) : callback_(callback) {}
  ~AudioCaptureTest() { Close(); }

  // 0, or 5 with nothing left running (a created file is finished empty).
  int Open(const WavFormat& format, const char* deviceName, const char* wavPath) {
    std::string why;
    wav_ = WavWriter::Create(wavPath, format, &why);
    if (!wav_) {
      LogError("[Device] : AudioCaptureTest cannot write %s: %s", wavPath, why.c_str());
      return 5;
    }
    AudioCaptureCreateParam param{};
    param.sampleRate = format.sampleRate;
    param.bitsPerSample = format.bitsPerSample;
    param.channels = format.channels;
    // snprintf() cuts a longer name to fit the array and still ends it with a zero byte.
    std::snprintf(param.deviceName, sizeof(param.deviceName), "%s", deviceName);
    param.deviceLostCallback = &IgnoreDeviceLost;
    param.streamID = kCaptureStreamId;
    capture_ = ZRMediaCaptureFactory::CreateAudioCapture(&param);
    if (capture_ == nullptr) {
      LogError("[Device] : AudioCaptureTest CreateAudioCapture failed, device[%s]", deviceName);
      // The file is still open here; the destructor's Close() finishes it when StartAudioTest()
      // drops the object.
      return 5;
    }
    // Set before Start(), so that the first block already has a receiver.
    capture_->SetMediaCallback(this);
    if (capture_->Start() != 0) {
      LogError("[Device] : AudioCaptureTest capture Start failed, device[%s]", deviceName);
      Close();
      return 5;
    }
    started_ = true;
    return 0;
  }

  // May run twice, after a failed Start() and again from the destructor; the cleared pointers make
  // the second run do nothing. The capture goes first because OnMediaFrame() uses wav_ without a
  // lock.
  void Close() {
    if (capture_ != nullptr) {
      if (started_) capture_->Stop();
      ZRMediaCaptureFactory::DestroyAudioCapture(capture_);
      capture_ = nullptr;
    }
    if (wav_ && !wav_->Finish()) LogError("[Device] : AudioCaptureTest cannot finish the WAV file");
    wav_.reset();
  }

  // On the capture's thread; the file is not touched elsewhere while the
  // capture runs.
  void OnMediaFrame(int source, int type, const uint8_t* data, int length) override {
    if (source != 0 || type != 2 || data == nullptr) return;
    if (length < kTrailerBytes) {
      if (!shortLogged_) {
        LogWarrning("[Device] : AudioCaptureTest drops a block of %d bytes, shorter than its timestamp", length);
        shortLogged_ = true;
      }
      return;
    }
    // A block of 1928 bytes holds 1920 bytes of PCM. One of exactly 8 bytes holds none, yet still
    // reaches the callback with length 0.
    const size_t pcm = static_cast<size_t>(length - kTrailerBytes);
    // A short write is logged once and does not end the test: the callback below still gets the
    // whole block.
    if (wav_->Append(data, pcm) < pcm && !writeLogged_) {
      LogError("[Device] : AudioCaptureTest cannot write all the PCM; the file keeps %u bytes", wav_->dataBytes());
      writeLogged_ = true;
    }
    if (callback_ != nullptr) callback_(reinterpret_cast<const char*>(data), static_cast<int>(pcm));
  }

  void OnMRMediaFrame(int, int, const uint8_t*, int) override {}

 private:
  const AudioTestPcmCallback callback_;
  IZRMediaCapture* capture_ = nullptr;
  bool started_ = false;  // only a started capture is stopped
  std::unique_ptr<WavWriter> wav_;  // set before the capture starts, finished after it stops
  // The capture's thread only.
  bool shortLogged_ = false;
  bool writeLogged_ = false;
};

std::mutex g_mutex;
std::unique_ptr<AudioCaptureTest> g_test;  // guarded by g_mutex

}  // namespace

int StartAudioTest(int sampleRate, int channels, int bitsPerSample, const char* deviceName,
                   AudioTestPcmCallback callback, const char* wavPath) {
  const WavFormat format{sampleRate, channels, bitsPerSample};
  if (!WavFormatWritable(format)) {
    LogError("[Device] : AudioCaptureTest invalid format: rate %d, channels %d, bits %d", sampleRate, channels,
             bitsPerSample);
    return 1;
  }
  if (deviceName == nullptr || deviceName[0] == '\0') {
    LogError("[Device] : AudioCaptureTest deviceName is empty");
    return 2;
  }
  if (wavPath == nullptr || wavPath[0] == '\0') {
    LogError("[Device] : AudioCaptureTest wavPath is empty");
    return 3;
  }
  std::lock_guard<std::mutex> lock(g_mutex);
  // Bad arguments return before this point and leave a running test alone. From here on the old
  // test is gone, even when the new one fails to open. Ending it first also finishes its file
  // before the new one is created, which matters when both use the same path.
  g_test.reset();
  auto test = std::unique_ptr<AudioCaptureTest>(new (std::nothrow) AudioCaptureTest(callback));
  if (!test) return 4;
  int result = test->Open(format, deviceName, wavPath);
  if (result == 0) g_test = std::move(test);
  return result;
}

int StopAudioTest() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_test.reset();
  return 0;
}

}  // namespace avcore
