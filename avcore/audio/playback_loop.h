// PlaybackLoop: carries blocks of captured local audio from a local audio
// stream to a mixer, for users who want to hear their own microphone. Two
// process-wide instances: the receive side (drained by the receive mixer's
// tick) and the send side (drained by the send mixer's tick).
//
// Thread-safety: every member may be called from any thread. Put takes
// buffers from the instance's pool outside the loop lock and is meant for
// one capture thread per instance at a time (the pool is unlocked); buffers
// go back to the pool through their reference counts.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <vector>

#include "avcore/core/media_buffer.h"

namespace avcore::audio {

class PlaybackLoop {
 public:
  static PlaybackLoop* GetInstance();      // receive side; made on first call
  static PlaybackLoop* GetSendInstance();  // send side; made on first call

  PlaybackLoop() = default;
  PlaybackLoop(const PlaybackLoop&) = delete;
  PlaybackLoop& operator=(const PlaybackLoop&) = delete;

  // Adds the stream with an empty list (an existing one keeps its list); 0.
  int AddKey(int streamID);
  // Drops the stream and its waiting blocks, if present; 0.
  int RemoveKey(int streamID);
  // Queues a copy of `length` bytes for the stream: 0 (also when the stream
  // was never added: the block is dropped), 1 without a buffer or for bad
  // data.
  int Put(int streamID, const uint8_t* data, int length);
  // Moves the oldest block of every non-empty list, in ascending stream
  // order, to the end of `out`: at most one block per stream per call.
  void Drain(std::vector<MediaBufferPtr>* out);

 private:
  std::mutex pool_mutex_;  // serialises takers of the pool
  MediaBufferPool pool_;   // guarded by pool_mutex_
  std::mutex mutex_;
  std::map<int, std::list<MediaBufferPtr>> blocks_;  // guarded by mutex_
};

}  // namespace avcore::audio
