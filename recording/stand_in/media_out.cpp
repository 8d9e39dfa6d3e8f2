#include "recording/stand_in/media_out.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/mem.h>
}

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "avcore/core/live/url_mask.h"
#include "avcore/tracelog/trace_log.h"
#include "recording/stand_in/nal_scan.h"

namespace recording {
namespace {

constexpr int kAacFrameSamples = 1024;
constexpr size_t kEarlyAudioCap = 256;  // about 6 s of AAC frames
constexpr const char* kNetworkTimeoutUs = "5000000";
// libavformat's codes below this are negated errno values; its own codes
// (AVERROR_EOF, AVERROR_INVALIDDATA, ...) are far beyond it.
constexpr int kLastErrno = 4096;

// The AAC-LC AudioSpecificConfig of a sample rate and channel count; empty
// when the rate has no index.
std::vector<uint8_t> AudioSpecificConfig(int rate, int channels) {
  static const int kRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000, 7350};
  int index = -1;
  for (int k = 0; k < 13; ++k)
    if (kRates[k] == rate) index = k;
  if (index < 0 || channels < 1 || channels > 7) return {};
  const int objectType = 2;  // AAC LC
  return {uint8_t((objectType << 3) | (index >> 1)), uint8_t(((index & 1) << 7) | (channels << 3))};
}

class MuxOutput final : public IMediaOut {
 public:
  // `target` is what libavformat opens; `file` the local file it names
  // (empty for a network address), removed when nothing playable came.
  MuxOutput(const char* format, std::string target, std::string file, std::string shown, const MediaOutVideo& v,
            const MediaOutAudio& a)
      : format_(format),
        target_(std::move(target)),
        file_(std::move(file)),
        shown_(std::move(shown)),
        video_(v),
        audio_(a) {}
  ~MuxOutput() override {
    std::lock_guard<std::mutex> lock(lock_);
    Close(false);
  }

  int32_t Start() override {
    std::lock_guard<std::mutex> lock(lock_);
    if (ctx_ != nullptr) return 0;
    error_ = 0;
    if (avformat_alloc_output_context2(&ctx_, nullptr, format_, target_.c_str()) < 0 || ctx_ == nullptr) {
      LogError("[MediaOut]: no %s muxer for %s", format_, shown_.c_str());
      ctx_ = nullptr;
      return -1;
    }
    // A network target that stops answering fails its calls after a while
    // instead of holding the recorder's encoder threads for good.
    AVDictionary* options = nullptr;
    av_dict_set(&options, "rw_timeout", kNetworkTimeoutUs, 0);
    int rc = avio_open2(&ctx_->pb, target_.c_str(), AVIO_FLAG_WRITE, nullptr, &options);
    av_dict_free(&options);
    if (rc < 0) {
      LogError("[MediaOut]: cannot open %s (%s)", shown_.c_str(), Err(rc).c_str());
      avformat_free_context(ctx_);
      ctx_ = nullptr;
      return -1;
    }
    LogMessage("[MediaOut]: %s opened", shown_.c_str());
    return 0;
  }

  int32_t Stop() override {
    std::lock_guard<std::mutex> lock(lock_);
    if (ctx_ == nullptr) return -1;
    return Close(true) ? 0 : -1;
  }

  int32_t WriteFrame(const uint8_t* data, int32_t length, int32_t mediaType, uint64_t timestamp) override {
    if (data == nullptr || length <= 0) return -1;
    std::lock_guard<std::mutex> lock(lock_);
    if (ctx_ == nullptr || failed_) return -1;
    if (mediaType == 0) return Video(data, size_t(length), int64_t(timestamp)) ? 0 : -1;
    if (mediaType == 1) return Audio(data, size_t(length), int64_t(timestamp)) ? 0 : -1;
    return -1;
  }

  int32_t Failure() override {
    std::lock_guard<std::mutex> lock(lock_);
    return error_;
  }

 private:
  static std::string Err(int rc) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(rc, text, sizeof text);
    return text;
  }

  bool Video(const uint8_t* data, size_t length, int64_t ts) {
    if (!pending_.empty() && ts != pendingTs_ && !FlushAccessUnit()) return false;
    for (const NalUnit& unit : ScanAnnexB(data, length, &kind_)) {
      // A picture ends where the next one's first slice or leading units
      // begin, also under the same stamp: two pictures composed within one
      // millisecond in one packet would make the second undecodable and
      // every picture after it until the next key picture.
      if (pendingSlice_ && (unit.firstSlice || unit.leadsPicture) && !FlushAccessUnit()) return false;
      pendingTs_ = ts;
      if (unit.parameterSet && !headerWritten_) {
        paramSets_.insert(paramSets_.end(), unit.withStartCode, unit.withStartCode + unit.withStartCodeLength);
      }
      if (unit.key) pendingKey_ = true;
      if (unit.slice) pendingSlice_ = true;
      pending_.insert(pending_.end(), unit.withStartCode, unit.withStartCode + unit.withStartCodeLength);
    }
    return true;
  }

  bool FlushAccessUnit() {
    std::vector<uint8_t> unit;
    unit.swap(pending_);
    const bool key = pendingKey_;
    pendingKey_ = false;
    pendingSlice_ = false;
    if (!headerWritten_) {
      if (!key || paramSets_.empty() || kind_ == VideoKind::kUnknown) {
        paramSets_.clear();  // held back; the key unit brings its own sets
        return true;
      }
      if (!WriteHeader()) return false;
      base_ = pendingTs_;
      std::deque<EarlyAudio> early;
      early.swap(early_);
      for (const EarlyAudio& a : early)
        if (!Audio(a.bytes.data(), a.bytes.size(), a.ts)) return false;
    }
    int64_t ms = pendingTs_ - base_;
    if (ms <= lastVideoMs_) ms = lastVideoMs_ + 1;
    lastVideoMs_ = ms;
    AVPacket* pkt = av_packet_alloc();
    if (pkt == nullptr || av_new_packet(pkt, int(unit.size())) < 0) {
      av_packet_free(&pkt);
      return Fail("no memory for a video packet", AVERROR(ENOMEM));
    }
    std::memcpy(pkt->data, unit.data(), unit.size());
    pkt->stream_index = videoStream_->index;
    pkt->pts = pkt->dts = av_rescale_q(ms, AVRational{1, 1000}, videoStream_->time_base);
    pkt->duration = av_rescale_q(1000 / std::max(video_.fps, 1), AVRational{1, 1000}, videoStream_->time_base);
    if (key) pkt->flags |= AV_PKT_FLAG_KEY;
    int rc = av_interleaved_write_frame(ctx_, pkt);
    av_packet_free(&pkt);
    if (rc < 0) return Fail(("video write: " + Err(rc)).c_str(), rc);
    return true;
  }

  bool Audio(const uint8_t* data, size_t length, int64_t ts) {
    if (!headerWritten_) {
      // Kept until the first key picture sets the time base; what came
      // before it is dropped then.
      if (early_.size() >= kEarlyAudioCap) early_.pop_front();
      early_.push_back({ts, std::vector<uint8_t>(data, data + length)});
      return true;
    }
    // A frame that ends before the first picture is not the file's. The one
    // the first picture falls in is: it is placed before the file's start,
    // which the muxer's edit list cuts off, so the sound begins with the
    // pictures instead of up to a frame (128 ms at 8 kHz) after them.
    if (audioStream_ == nullptr || ts + FrameMs() <= base_) return true;
    size_t at = 0;
    while (at < length) {
      const uint8_t* frame = data + at;
      size_t rest = length - at, header = 0, size = rest;
      if (rest >= 7 && frame[0] == 0xFF && (frame[1] & 0xF6) == 0xF0) {
        header = (frame[1] & 1) ? 7 : 9;
        size = (size_t(frame[3] & 3) << 11) | (size_t(frame[4]) << 3) | (frame[5] >> 5);
        if (size < header || size > rest) {
          // One bad frame is refused; the output goes on with the next.
          LogError("[MediaOut]: %s: damaged ADTS frame of %zu bytes dropped", shown_.c_str(), rest);
          return false;
        }
      }
      if (audioSamples_ < 0) audioSamples_ = av_rescale(ts - base_, audio_.samplerate, 1000);
      AVPacket* pkt = av_packet_alloc();
      if (pkt == nullptr || av_new_packet(pkt, int(size - header)) < 0) {
        av_packet_free(&pkt);
        return Fail("no memory for an audio packet", AVERROR(ENOMEM));
      }
      std::memcpy(pkt->data, frame + header, size - header);
      pkt->stream_index = audioStream_->index;
      pkt->pts = pkt->dts = av_rescale_q(audioSamples_, AVRational{1, audio_.samplerate}, audioStream_->time_base);
      pkt->duration = av_rescale_q(kAacFrameSamples, AVRational{1, audio_.samplerate}, audioStream_->time_base);
      audioSamples_ += kAacFrameSamples;
      int rc = av_interleaved_write_frame(ctx_, pkt);
      av_packet_free(&pkt);
      if (rc < 0) return Fail(("audio write: " + Err(rc)).c_str(), rc);
      at += size;
    }
    return true;
  }

  int64_t FrameMs() const { return audio_.samplerate > 0 ? kAacFrameSamples * 1000 / audio_.samplerate : 0; }

  bool WriteHeader() {
    videoStream_ = avformat_new_stream(ctx_, nullptr);
    if (videoStream_ == nullptr) return Fail("no video stream", AVERROR(ENOMEM));
    AVCodecParameters* vp = videoStream_->codecpar;
    vp->codec_type = AVMEDIA_TYPE_VIDEO;
    vp->codec_id = kind_ == VideoKind::kHevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264;
    vp->width = video_.width;
    vp->height = video_.height;
    vp->bit_rate = video_.bitrate;
    if (!SetExtradata(vp, paramSets_)) return Fail("no memory for extradata", AVERROR(ENOMEM));
    videoStream_->time_base = AVRational{1, 1000};
    videoStream_->avg_frame_rate = AVRational{std::max(video_.fps, 1), 1};

    std::vector<uint8_t> asc = AudioSpecificConfig(audio_.samplerate, audio_.channels);
    if (!asc.empty()) {
      audioStream_ = avformat_new_stream(ctx_, nullptr);
      if (audioStream_ == nullptr) return Fail("no audio stream", AVERROR(ENOMEM));
      AVCodecParameters* ap = audioStream_->codecpar;
      ap->codec_type = AVMEDIA_TYPE_AUDIO;
      ap->codec_id = AV_CODEC_ID_AAC;
      ap->sample_rate = audio_.samplerate;
      av_channel_layout_default(&ap->ch_layout, audio_.channels);
      ap->bit_rate = audio_.bitrate;
      ap->frame_size = kAacFrameSamples;
      if (!SetExtradata(ap, asc)) return Fail("no memory for extradata", AVERROR(ENOMEM));
      audioStream_->time_base = AVRational{1, audio_.samplerate};
    } else {
      LogWarrning("[MediaOut]: %s: audio of %d Hz, %d channels is not written", shown_.c_str(), audio_.samplerate,
                  audio_.channels);
    }
    // The muxer may replace the time bases here; packets are rescaled to
    // whatever the streams carry afterwards.
    if (int rc = avformat_write_header(ctx_, nullptr); rc < 0) return Fail(("header: " + Err(rc)).c_str(), rc);
    headerWritten_ = true;
    return true;
  }

  static bool SetExtradata(AVCodecParameters* par, const std::vector<uint8_t>& bytes) {
    par->extradata = static_cast<uint8_t*>(av_mallocz(bytes.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    if (par->extradata == nullptr) return false;
    std::memcpy(par->extradata, bytes.data(), bytes.size());
    par->extradata_size = int(bytes.size());
    return true;
  }

  // `rc` is libavformat's code of the failure: a system error keeps its
  // errno, anything else reads as EIO. The first failure is the one kept.
  bool Fail(const char* what, int rc) {
    LogError("[MediaOut]: %s: %s", shown_.c_str(), what);
    failed_ = true;
    if (error_ == 0) error_ = rc < 0 && -rc < kLastErrno ? -rc : EIO;
    return false;
  }

  // Writes the pending access unit and the trailer when asked; frees all.
  bool Close(bool finish) {
    if (ctx_ == nullptr) return true;
    bool ok = !(finish && failed_);
    if (finish && !failed_) {
      if (!pending_.empty()) ok = FlushAccessUnit();
      if (headerWritten_) {
        if (int rc = av_write_trailer(ctx_); rc < 0) ok = Fail(("trailer: " + Err(rc)).c_str(), rc);
      }
    }
    const bool nothing = !headerWritten_;
    // The last buffered bytes go out here: a full disk may refuse them.
    if (int rc = avio_closep(&ctx_->pb); rc < 0 && finish && ok) ok = Fail(("close: " + Err(rc)).c_str(), rc);
    if (nothing && finish) {
      // No key picture ever came: the file would hold no playable stream,
      // so it is removed and the stop says it failed.
      LogError("[MediaOut]: %s: closed before any key frame arrived, nothing was written", shown_.c_str());
      if (!file_.empty()) std::remove(file_.c_str());
      ok = false;
    }
    avformat_free_context(ctx_);
    ctx_ = nullptr;
    videoStream_ = audioStream_ = nullptr;
    headerWritten_ = failed_ = false;
    pending_.clear();
    pendingKey_ = pendingSlice_ = false;
    paramSets_.clear();
    early_.clear();
    kind_ = VideoKind::kUnknown;
    lastVideoMs_ = -1;
    audioSamples_ = -1;
    LogMessage("[MediaOut]: %s closed", shown_.c_str());
    return ok;
  }

  const char* format_;
  const std::string target_;
  const std::string file_;
  const std::string shown_;  // the target as it may be logged
  const MediaOutVideo video_;
  const MediaOutAudio audio_;

  std::mutex lock_;  // guards everything below
  AVFormatContext* ctx_ = nullptr;
  AVStream* videoStream_ = nullptr;
  AVStream* audioStream_ = nullptr;
  bool headerWritten_ = false;
  bool failed_ = false;
  int32_t error_ = 0;  // errno of the first failed write since Start
  VideoKind kind_ = VideoKind::kUnknown;
  std::vector<uint8_t> paramSets_;
  std::vector<uint8_t> pending_;
  int64_t pendingTs_ = 0;
  bool pendingKey_ = false;
  bool pendingSlice_ = false;  // the pending unit holds a slice
  int64_t base_ = 0;
  int64_t lastVideoMs_ = -1;
  int64_t audioSamples_ = -1;
  struct EarlyAudio {
    int64_t ts;
    std::vector<uint8_t> bytes;
  };
  std::deque<EarlyAudio> early_;  // audio before the header, bounded
};

bool Usable(const char* target, const MediaOutVideo* v, const MediaOutAudio* a) {
  return target != nullptr && target[0] != '\0' && v != nullptr && a != nullptr && v->width > 0 && v->height > 0;
}

}  // namespace

IMediaOut* CreateRecord(const char* path, const MediaOutVideo* video, const MediaOutAudio* audio) {
  if (!Usable(path, video, audio)) return nullptr;
  // A record is a local file whatever its name looks like: "tcp://h:1/x.mp4"
  // names a folder "tcp:", never a network address.
  return new (std::nothrow) MuxOutput("mp4", std::string("file:") + path, path, path, *video, *audio);
}
void DestroyRecord(IMediaOut* record) { delete record; }

IMediaOut* CreateLive(const char* url, const MediaOutVideo* video, const MediaOutAudio* audio) {
  if (!Usable(url, video, audio)) return nullptr;
  return new (std::nothrow) MuxOutput("flv", url, "", avcore::MaskUrl(url), *video, *audio);
}
void DestroyLive(IMediaOut* live) { delete live; }

}  // namespace recording
