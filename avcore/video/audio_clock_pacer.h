// AudioClockPacer: holds video frames back against the paired audio's play
// time (the video half of lip sync; the audio half is audio/lip_sync.h).
//
// The decode thread asks it about the frame at the head of its queue each
// time it looks; a frame waits while its time stamp is ahead of the audio
// time by more than the right margin. Audio that has not moved for a
// second counts as gone (the pairing's audio time is reset to unset), so a
// stalled audio stream cannot freeze the picture. In player mode a backward
// jump of the audio time (a seek back) lets the first frame examined after
// it through when it is not older than the last frame pushed. When the last
// pushed frame was still in step with the audio before the jump, the frames
// queued behind it belong to the old position too: they all go on unpaced
// (an audio clock seconds behind them would hold them, and the new
// position's pictures queued after them, for as long as the seek went
// back) until the first frame older than the last pushed one, the new
// position's, takes up the pacing again. Also in player mode, a frame more
// than a second away from the last pushed one is the first picture of a new
// position (a seek): it goes on at once, and the frames after it wait for
// the audio again.
//
// Used by the decode thread only; the audio time itself is written by the
// audio partner's thread.
#pragma once

#include <atomic>
#include <cstdint>

namespace avcore {

// The unset audio time.
constexpr int64_t kNoAudioTime = INT64_MIN;

class AudioClockPacer {
 public:
  // How long an unchanged audio time is trusted.
  static constexpr int64_t kAudioStaleMs = 1000;
  // A larger step between two frames' time stamps starts a new position.
  static constexpr int64_t kNewPositionMs = 1000;
  // Whether `later` starts a new position after `earlier`.
  static bool NewPosition(int64_t earlier, int64_t later);

  enum class Decision { kGo, kWait };

  struct Settings {
    int64_t rightMarginMs = 100;
    bool isPlayer = false;
    int streamID = 0;  // for the log
    const char* name = "VideoRecvStream";  // the stream's class word, for the log
    // The player's shared record clock stands in for the audio time: it
    // never goes stale (its master hands over), and it steps back a little
    // when it re-anchors after a stall, which is no seek. With it, only a
    // step back of more than kNewPositionMs counts as a seek back.
    bool sharedClock = false;
  };

  // `audioTime` is the pairing's audio time (kNoAudioTime when none); it
  // must outlive the pacer.
  explicit AudioClockPacer(std::atomic<int64_t>* audioTime);

  // A new run of the decode thread: the last seen audio time takes the
  // audio time's value, the stale timer stops and no old position drains.
  // The last pushed time stamp stays.
  void Restart();

  // One examination of the head frame at stream clock `nowMs`. May reset
  // the audio time to kNoAudioTime when it has gone stale (only if the
  // partner has not changed it meanwhile).
  Decision Examine(int64_t frameTimestamp, int64_t nowMs, const Settings& settings);

  // The head frame left the queue for decoding.
  void FrameTaken(int64_t frameTimestamp) { lastPushed_ = frameTimestamp; }
  int64_t LastPushed() const { return lastPushed_; }

 private:
  std::atomic<int64_t>* audioTime_;
  int64_t lastSeen_;
  int64_t staleSince_ = 0;
  bool staleTimerRunning_ = false;
  bool wentBack_ = false;
  // Frames of the position before a seek back are draining: frames not
  // older than drainFrom_ go on unpaced.
  bool draining_ = false;
  int64_t drainFrom_ = 0;
  int64_t lastPushed_ = -1;
};

}  // namespace avcore
