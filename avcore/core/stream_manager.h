// StreamManager: the registry of every stream of AvCore.
//
// It numbers streams in blocks of 100 identifiers per type code (see
// stream_type_code.h; lowest free identifier first), keeps one list per code
// with one reader-writer lock each, finds a stream by identifier and keeps it
// alive for the length of one exported call (LockStream/UnlockStream), pairs
// received audio with received video of the same synchronisation text, and
// stops and deletes everything on Release.
//
// Thread-safety: every member may be called from any thread.
// Locking rules (no thread ever waits for a second list lock while holding
// one in write mode):
//   - a thread holds at most one list lock at a time, in either mode, with
//     one exception: a live stream's layout updates run with the live list
//     held shared and take a source's list shared (never the other way
//     round: sources hand frames to live streams without holding a list
//     lock), and writers never wait for a second list lock;
//   - pair_mutex_ is a leaf taken after (inside) at most one list lock; it
//     also guards the membership of the three receive lists that take part
//     in pairing (video, audio and mixed audio receive), so pairing walks
//     them under pair_mutex_ alone and never takes a list lock;
//   - the plug-in factories' locks are never taken while a list lock is held.
// Streams are stopped and deleted outside every registry lock.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "avcore/core/pthread_lock.h"
#include "avcore/core/stream.h"
#include "avcore/core/stream_type_code.h"

namespace avcore {

// What a stream factory gets: the type code, the synchronisation text (may
// be null) and the creation record of that type (may be null).
struct StreamCreateRequest {
  int code = 0;
  const char* synID = nullptr;
  const void* param = nullptr;
};

// Makes one stream of a type; null when it cannot.
using StreamFactory = std::function<std::unique_ptr<IIStream>(const StreamCreateRequest&)>;

class StreamManager {
 public:
  // The process-wide registry, made on first call and never destroyed; null
  // (logged) without memory. Thread-safe.
  static StreamManager* GetInstance();

  // A separate registry (tests); the process's exports use GetInstance().
  StreamManager();
  ~StreamManager();
  StreamManager(const StreamManager&) = delete;
  StreamManager& operator=(const StreamManager&) = delete;

  int Init();  // logs, 0

  // Takes every stream off every list (all eleven), stops it (a failure is
  // logged) and deletes it, list by list; then empties the render and
  // capture plug-in tables so that the next creation loads them again.
  // Returns 0. The registry stays usable.
  int Release();

  // Registers `stream` under `code` with the lowest free identifier of the
  // code's block, tells the stream its identifier and returns it. Failures
  // register nothing and destroy the stream: -10001 null stream, -1 a code
  // without a list, -10000 a full block.
  int AddStream(int code, std::unique_ptr<IIStream> stream);

  // Unlinks the stream with `id`, frees the identifier, undoes its pairing
  // and hands it back unstopped (the caller stops and deletes it). Null
  // (logged) when no stream has the id; null without a log for an id
  // outside every block.
  std::unique_ptr<IIStream> RemoveStream(int id);

  // For an id inside a block: takes that list's lock shared, writes the
  // code to *code and returns the stream with that id, or null (logged);
  // the lock stays held in both cases until UnlockStream(id), which the
  // caller must call exactly once. For 1000 and 1001 *code becomes 8 or 9;
  // for those and any other id outside the blocks no lock is taken and null
  // is returned. Allocates nothing on success.
  IIStream* LockStream(int id, int* code);
  // Releases what LockStream(id) took; nothing for ids outside the blocks.
  void UnlockStream(int id);
  // The identifiers registered under `code` now (empty for a code without
  // a list); a stream may be gone by the time one is locked.
  std::vector<int> StreamIds(int code);

  // Pairs a starting receive stream (id 101-200, 301-400, 501-600 or
  // 1301-1400) with the partners of the same synchronisation text: a video
  // or document stream gives its IAVSyn to every audio and mixed audio
  // receive stream; an audio stream takes the IAVSyn of the last matching
  // video receive stream (document streams are found only when they start
  // after their audio). The caller
  // holds the stream through LockStream. Always 0.
  int SetAVSyn(int id, IIStream* stream);
  // Undoes the pairing of `stream`: codes 2 and 12 clear the partner of every
  // audio and mixed audio receive stream of the same text, codes 4 and 6 clear the
  // stream's own partner. Always 0.
  int CancelAVSyn(IIStream* stream, int code);

  // For codes 1-6 and 10-12: takes the list's lock shared and returns a copy
  // of its streams; UnlockStreamList(code) releases it. Empty with no lock
  // held for other codes.
  std::vector<IIStream*> LockStreamList(int code);
  void UnlockStreamList(int code);

  // The factory seam: the stream classes install their factories; MakeStream
  // makes one stream without registering it (null without a factory or when
  // the factory gives nothing); CreateStream makes and registers one stream. CreateStream: the
  // identifier, -1 without a factory for the code, -10000 when the factory
  // gives nothing, or AddStream's failure.
  void SetStreamFactory(int code, StreamFactory factory);
  std::unique_ptr<IIStream> MakeStream(const StreamCreateRequest& request);
  bool HasStreamFactory(int code);
  int CreateStream(const StreamCreateRequest& request);

 private:
  struct Entry {
    int id;
    std::unique_ptr<IIStream> stream;
  };
  struct StreamList {
    PthreadRWLock lock;
    std::vector<Entry> entries;  // guarded by lock (and pair_mutex_ for receive lists)
  };
  static constexpr int kCodes = 14;     // index by code; 0, 8 and 9 unused
  static constexpr int kIdSlots = 1600;

  static bool TakesPartInPairing(int code);
  // Video and document receive streams: their start pairs the audio streams
  // of the same text, their stop or removal unpairs them.
  static bool PairsAsVideo(int code);
  StreamList* ListOf(int code);
  int GenerateStreamID(int code);  // under the code's write lock
  void CancelPartnersLocked(const char* synID);
  std::unique_ptr<IIStream> TakeFirst(int code, int* id);

  std::array<StreamList, kCodes> lists_;
  std::array<bool, kIdSlots> taken_{};  // entry id-1; guarded by the block's list lock
  std::mutex pair_mutex_;
  std::mutex factories_mutex_;
  std::array<StreamFactory, kCodes> factories_;  // guarded by factories_mutex_
};

}  // namespace avcore
