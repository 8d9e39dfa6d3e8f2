/*
 * Cancels echo in captured audio with a WebRTC module and one byte ring that serves two purposes
 * in turn. After a send-side open, WriteBuffer fills the ring with kRingFrames recorded frames;
 * AecDelay parses them, and ApplyDelay clears the ring and sets near_record_count_ to -1, which
 * turns WriteBuffer into a circular writer of played frames. ReadBuffer hands those frames back,
 * shift_bytes_ behind, and ZRAecGetCleanNearend tells WebRTC the rest of the delay. The modules
 * exist only while both sides have an open counted.
 */
#include "avcore/audio/aec_model.h"

#include <webrtc/modules/audio_processing/include/audio_processing.h>
#include <webrtc/modules/interface/module_common_types.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "avcore/audio/echo_delay.h"
#include "avcore/tracelog/trace_log.h"

namespace avcore::audio {

AecModel::AecModel(int frameBytes) : frame_bytes_(frameBytes) {
  // The ring keeps this size for good, a whole number of frames, so positions that step by one
  // frame wrap exactly to 0. Frames of 640 bytes give 19200.
  played_.assign(static_cast<size_t>(frameBytes) * kRingFrames, 0);
}

AecModel::~AecModel() = default;

int AecModel::AecOpen(Side side, int sampleRate) {
  if (sampleRate < 0) {
    LogError("[AecModel] : AecOpen Invalid samplerate.");
    return -9975;
  }
  sample_rate_ = sampleRate;
  if (side == Side::kSend) {
    ++send_opens_;
    far_probe_count_ = kProbeFrames;
    near_record_count_ = kRingFrames;
  } else {
    ++recv_opens_;
  }
  // The first side to open gets 0 without any modules; the open that completes the pair makes
  // them.
  if (send_opens_ <= 0 || recv_opens_ <= 0) return 0;
  std::lock_guard<std::mutex> lock(model_mutex_);
  if (!aec_) {
    aec_.reset(webrtc::AudioProcessing::Create());
    webrtc::EchoCancellation* ec = aec_ ? aec_->echo_cancellation() : nullptr;
    if (ec == nullptr || ec->Enable(true) != webrtc::AudioProcessing::kNoError) {
      LogError("[AecModel] : AecOpen WebRtcAec_Create error.");
      aec_.reset();
      return -9975;
    }
    if (ec->set_suppression_level(webrtc::EchoCancellation::kHighSuppression) != webrtc::AudioProcessing::kNoError ||
        ec->enable_drift_compensation(false) != webrtc::AudioProcessing::kNoError ||
        ec->enable_metrics(false) != webrtc::AudioProcessing::kNoError ||
        ec->enable_delay_logging(false) != webrtc::AudioProcessing::kNoError) {
      LogError("[AecModel] : AecOpen WebRtcAec_set_config error.");
      // Dropping the half-configured module lets the next AecOpen start afresh, as creation
      // depends on aec_ being null.
      aec_.reset();
      return -9975;
    }
    LogMessage("[AecModel] : AecOpen WebRtcAec_Init Success.");
    read_pos_ = write_pos_ = read_count_ = write_count_ = 0;
    shift_ms_ = shift_bytes_ = 0;
    // Set here too because the open that completes the pair may be the receive side's, which does
    // not touch these counts above.
    far_probe_count_ = kProbeFrames;
    near_record_count_ = kRingFrames;
  }
  // A failure here keeps aec_, so IsOpen stays false and a later AecOpen retries this part alone.
  if (!ns_) {
    ns_.reset(webrtc::AudioProcessing::Create());
    if (!ns_ || ns_->noise_suppression()->Enable(true) != webrtc::AudioProcessing::kNoError ||
        ns_->noise_suppression()->set_level(webrtc::NoiseSuppression::kHigh) != webrtc::AudioProcessing::kNoError) {
      LogError("[AecModel] : AecOpen WebRtcNs_Create Failed!");
      ns_.reset();
      return -9975;
    }
    LogMessage("[AecModel] : AecOpen Success!");
  }
  return 0;
}

void AecModel::FreeModules() {
  if (aec_) LogMessage("AecClose WebRtcAec_Free Success");
  if (ns_) LogMessage("[AecModel] : AecClose WebRtcNs_Free Success");
  aec_.reset();
  ns_.reset();
}

int AecModel::AecClose(Side side) {
  if (side == Side::kSend)
    --send_opens_;
  else
    --recv_opens_;
  if (send_opens_ <= 0 || recv_opens_ <= 0) {
    std::lock_guard<std::mutex> lock(model_mutex_);
    FreeModules();
  }
  LogMessage("[AecModel] : AecClose Success");
  return 0;
}

bool AecModel::IsOpen() {
  std::lock_guard<std::mutex> lock(model_mutex_);
  return aec_ && ns_;
}

int AecModel::WriteBuffer(const uint8_t* data, int length) {
  if (data == nullptr || length <= 0 || length != frame_bytes_) {
    LogError("[AecModel] : WriteBuffer Invalid param");
    return -10001;
  }
  // The slot rises as the count falls: 30 left writes slot 0, 1 left writes slot 29. At 0 neither
  // branch runs, and frames are dropped until ApplyDelay sets -1.
  if (near_record_count_ > 0) {
    std::memcpy(played_.data() + static_cast<size_t>(kRingFrames - near_record_count_) * frame_bytes_, data,
                static_cast<size_t>(length));
    --near_record_count_;
    return 0;
  }
  if (near_record_count_ == -1) {
    std::memcpy(played_.data() + write_pos_, data, static_cast<size_t>(length));
    write_pos_ = (write_pos_ + frame_bytes_) % static_cast<int>(played_.size());
    ++write_count_;
  }
  return 0;
}

const uint8_t* AecModel::ReadBuffer() {
  int ring = static_cast<int>(played_.size());
  if (ring == 0) return nullptr;
  // C++ % keeps the sign of the dividend, hence the second wrap: position 0, shift 1280 and ring
  // 19200 give -1280, then 17920.
  int pos = ((read_pos_ - shift_bytes_) % ring + ring) % ring;
  // A reader level with the writer stays where it is and gets the same frame again. The result
  // points into the ring, so a later WriteBuffer can overwrite it.
  if (read_count_ < write_count_) {
    read_pos_ = (read_pos_ + frame_bytes_) % ring;
    ++read_count_;
  }
  return played_.data() + pos;
}

int AecModel::AecDelay() {
  if (played_.empty()) return -10001;
  if (FILE* f = std::fopen("di.pcm", "wb")) {
    std::fwrite(played_.data(), 1, played_.size(), f);
    std::fclose(f);
  }
  ApplyDelay(ParseEchoDelay(played_.data(), static_cast<int>(played_.size())));
  return 0;
}

void AecModel::ApplyDelay(int parsed) {
  if (parsed < 0) {
    delay_ms_ = 100;
    LogMessage("[AecModel] : AecDelay parse delay error");
  } else {
    if (sample_rate_ == 8000) delay_ms_ = parsed;
    else if (sample_rate_ == 16000) delay_ms_ = parsed / 2;
    LogMessage("[AecModel] : AecDelay parse delay = %d", delay_ms_);
  }
  // The ring still holds recorded near frames, which ReadBuffer would otherwise hand out as played
  // audio.
  std::fill(played_.begin(), played_.end(), 0);
  near_record_count_ = -1;
  shift_ms_ = 0;
  shift_bytes_ = 0;
  // WebRTC limits the stream delay to 500 ms, so the excess becomes whole 20 ms frames of ring
  // shift, leaving 480 to 499 ms to report. A delay of 560 gives k = 4, a shift of 80 ms and a
  // rest of 480.
  if (delay_ms_ > 500) {
    int k = (delay_ms_ - 500) / 20 + 1;
    shift_ms_ = 20 * k;
    shift_bytes_ = k * frame_bytes_;
  }
}

int AecModel::ZRAecGetCleanNearend(int16_t* near, const int16_t* far, int sampleRate, int lengthBytes) {
  if (near == nullptr || far == nullptr || sampleRate <= 0 || lengthBytes <= 0) {
    LogError("[ZRAecGetCleanNearend] : Invalid params");
    return -10001;
  }
  std::lock_guard<std::mutex> lock(model_mutex_);
  if (!aec_ || !ns_ || (sampleRate != 8000 && sampleRate != 16000)) return 0;
  // AudioProcessing works on 10 ms pieces, 80 samples at 8000 Hz and 160 at 16000, so a 20 ms
  // block takes two rounds.
  int piece = sampleRate / 100;
  int samples = lengthBytes / 2;
  webrtc::AudioFrame frame;
  for (int offset = 0; offset + piece <= samples; offset += piece) {
    frame.sample_rate_hz_ = sampleRate;
    frame.num_channels_ = 1;
    frame.samples_per_channel_ = static_cast<size_t>(piece);
    std::memcpy(frame.data_, far + offset, static_cast<size_t>(piece) * 2);
    if (aec_->AnalyzeReverseStream(&frame) != webrtc::AudioProcessing::kNoError) {
      LogError("ZRAecGetCleanNearend WebRtcAec_BufferFarend Failed !");
      return -9972;
    }
    std::memcpy(frame.data_, near + offset, static_cast<size_t>(piece) * 2);
    // WebRTC wants the delay set anew before each ProcessStream while echo cancellation is on, and
    // the far piece analyzed first.
    aec_->set_stream_delay_ms(delay_ms_ - shift_ms_);
    if (aec_->ProcessStream(&frame) != webrtc::AudioProcessing::kNoError) {
      LogError("ZRAecGetCleanNearend WebRtcAec_Process Failed !");
      return -9972;
    }
    std::memcpy(near + offset, frame.data_, static_cast<size_t>(piece) * 2);
  }
  return 0;
}

}  // namespace avcore::audio
