/*
 * Owns the streams: makes them through registered factories, gives each an identifier from its
 * type's block of 100, lends them out under a read lock, and stops and deletes them in Release.
 * Each type has its own list and lock; pair_mutex_ also guards the receive lists whose streams are
 * paired for audio and video. Where both are needed, the list lock is taken first. CreateStream
 * leads through MakeStream to AddStream; LockStream and LockStreamList leave the lock held until
 * the matching unlock call.
 */
#include "avcore/core/stream_manager.h"

#include <cstring>
#include <new>
#include <utility>

#include "avcore/core/capture_factory.h"
#include "avcore/core/render_factory.h"
#include "avcore/tracelog/trace_log.h"

namespace avcore {

namespace {

struct ListWords {
  const char* stream;    // RemoveStream, LockStream, Release lines
  const char* list;      // the empty-list line; null: no such test
  const char* generate;  // GenerateStreamID lines
};

// Indexed by code; 0, 8 and 9 have no list.
constexpr ListWords kWords[] = {
    {nullptr, nullptr, nullptr},
    {"VideoSendStream", "mVSendList", "VIDEO_SEND"},
    {"VideoRecvStream", "mVRecvList", "VIDEO_RECV"},
    {"AudioSendStream", "mASendList", "AUDIO_SEND"},
    {"AudioRecvStream", "mARecvList", "AUDIO_RECV"},
    {"SoundBlendSendStream", "mSBSendList", "SOUND_BLEND_SEND"},
    {"SoundBlendRecvStream", "mSBRecvList", "SOUND_BLEND_RECV"},
    {"LiveStream", "mLiveStreamList", "LIVE"},
    {nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr},
    {"VideoSendMRStream", "mVSendMRList", "VIDEO_SENDMR"},
    {"Virtual layer send stream", "Virtual layer send stream list", "Virtual layer send stream"},
    {"Virtual layer recv stream", "Virtual layer recv stream list", "Virtual layer recv stream"},
    {"white board stream", nullptr, "white board stream"},
};

// Release drains the lists in this order: the streams that feed others
// first, then their consumers, then the lists the host normally empties.
constexpr int kReleaseOrder[] = {VIDEO_SEND,       AUDIO_SEND,       VIDEO_RECV,   AUDIO_RECV,
                                 SOUND_BLEND_SEND, SOUND_BLEND_RECV, LIVE,         WHITE_BOARD,
                                 VIDEO_SENDMR,     VIRTUAL_LAYER_SEND, VIRTUAL_LAYER_RECV};

// Two null texts match, so receive streams that both lack a text are taken as partners; null never
// reaches strcmp.
bool SameSynID(const char* a, const char* b) {
  return std::strcmp(a ? a : "", b ? b : "") == 0;
}

}  // namespace

// The initialiser runs once even with several first callers. A failed allocation is remembered
// too: callers then get null for the rest of the process.
StreamManager* StreamManager::GetInstance() {
  static StreamManager* instance = [] {
    auto* made = new (std::nothrow) StreamManager();
    if (made == nullptr) LogError("[StreamManager] : StreamManager GetInstance Failed !");
    return made;
  }();
  return instance;
}

StreamManager::StreamManager() {
  // A block holds 100 identifiers, so a list never outgrows this and AddStream's push_back needs
  // no new memory for the vector.
  for (StreamList& list : lists_) list.entries.reserve(100);
}

StreamManager::~StreamManager() = default;

int StreamManager::Init() {
  LogMessage("[StreamManager] : Init Success!");
  return 0;
}

bool StreamManager::TakesPartInPairing(int code) {
  return code == VIDEO_RECV || code == VIRTUAL_LAYER_RECV || code == AUDIO_RECV || code == SOUND_BLEND_RECV;
}

bool StreamManager::PairsAsVideo(int code) { return code == VIDEO_RECV || code == VIRTUAL_LAYER_RECV; }

StreamManager::StreamList* StreamManager::ListOf(int code) {
  return CodeHasList(code) ? &lists_[code] : nullptr;
}

// The caller holds the list's write lock, so two threads cannot take the same number. The lowest
// free one is chosen, so a removed stream's number may soon be reused. Identifiers start at 1 and
// taken_ at 0: live streams have 601 to 700, and 601 is taken_[600]. Answers 0 when all 100 are
// taken.
int StreamManager::GenerateStreamID(int code) {
  int first = FirstIdOfCode(code);
  for (int id = first; id < first + 100; ++id) {
    if (!taken_[id - 1]) {
      taken_[id - 1] = true;
      LogMessage("[StreamManager] : StreamManager %s GenerateStreamID[%d]", kWords[code].generate, id);
      return id;
    }
  }
  LogError("[StreamManager] : StreamManager %s GenerateStreamID Failed", kWords[code].generate);
  return 0;
}

// Answers the identifier, or -10001 for a null stream, -1 for a code without a list and -10000
// when no identifier or memory is left. The caller gives the stream up even on failure.
int StreamManager::AddStream(int code, std::unique_ptr<IIStream> stream) {
  if (!stream) {
    LogError("[StreamManager] : AddStream stream is NULL!");
    return -10001;
  }
  StreamList* list = ListOf(code);
  if (list == nullptr) {
    LogError("[StreamManager] : AddStream invalid stream type %d", code);
    return -1;
  }
  IIStream* raw = stream.get();
  int id = 0;
  {
    PthreadWriteGuard guard(&list->lock);
    id = GenerateStreamID(code);
    if (id != 0) {
      try {
        raw->SetStreamID(id);
        std::unique_lock<std::mutex> pairing(pair_mutex_, std::defer_lock);
        // A list that takes part in pairing changes only under both its write lock and
        // pair_mutex_. SetAVSyn can therefore walk it with pair_mutex_ alone, and needs no second
        // list lock while its caller may hold one.
        if (TakesPartInPairing(code)) pairing.lock();
        list->entries.push_back(Entry{id, std::move(stream)});
      } catch (const std::bad_alloc&) {
        taken_[id - 1] = false;
        id = 0;
      }
    }
  }
  // A full block (or no memory) registers nothing; the stream dies here,
  // outside the lock.
  return id != 0 ? id : -10000;
}

// The caller holds pair_mutex_. Clears the partner of every audio stream with this text, so that
// none keeps the IAVSyn of a video about to go.
void StreamManager::CancelPartnersLocked(const char* synID) {
  for (int code : {AUDIO_RECV, SOUND_BLEND_RECV}) {
    for (Entry& entry : lists_[code].entries) {
      if (!SameSynID(entry.stream->GetSynID(), synID)) continue;
      entry.stream->SetAVSyn(nullptr);
      LogMessage("[StreamManager] : StreamManager Cancel SynID in %s Success!",
                 code == AUDIO_RECV ? "AudioRecvStreamList" : "SoundBlendRecvStreamList");
    }
  }
}

// The write lock waits for every LockStream user of this list, so a thread must unlock before it
// removes a stream of the same type. The stream is handed back so that its destructor runs after
// the locks are released.
std::unique_ptr<IIStream> StreamManager::RemoveStream(int id) {
  int code = StreamCodeOfId(id);
  StreamList* list = ListOf(code);
  if (list == nullptr) return nullptr;
  std::unique_ptr<IIStream> removed;
  {
    PthreadWriteGuard guard(&list->lock);
    std::unique_lock<std::mutex> pairing(pair_mutex_, std::defer_lock);
    if (TakesPartInPairing(code)) pairing.lock();
    for (auto it = list->entries.begin(); it != list->entries.end(); ++it) {
      if (it->id != id) continue;
      removed = std::move(it->stream);
      list->entries.erase(it);
      taken_[id - 1] = false;
      break;
    }
    if (removed) {
      if (PairsAsVideo(code)) CancelPartnersLocked(removed->GetSynID());
      if (code == AUDIO_RECV || code == SOUND_BLEND_RECV) removed->SetAVSyn(nullptr);
    }
  }
  if (removed)
    LogMessage("[StreamManager] : StreamManager RemoveStream %s streamID[%d] Success!", kWords[code].stream, id);
  else
    LogError("[StreamManager] : StreamManager RemoveStream %s streamID[%d] Failed!", kWords[code].stream, id);
  return removed;
}

// When the code has a list, its read lock stays held on return, even if the result is null because
// the identifier was not found. Without a list nothing is locked, and UnlockStream does nothing.
// Calling UnlockStream with the same id after each LockStream therefore keeps the two balanced;
// the pointer is good until then.
IIStream* StreamManager::LockStream(int id, int* code) {
  int list_code = StreamCodeOfId(id);
  StreamList* list = ListOf(list_code);
  if (list == nullptr) {
    if ((list_code == RESERVED_1000 || list_code == RESERVED_1001) && code != nullptr) *code = list_code;
    LogMessage("[StreamManager] : StreamManager LockStream streamID[%d] Failed ", id);
    return nullptr;
  }
  list->lock.ReadLock();
  if (code != nullptr) *code = list_code;
  for (const Entry& entry : list->entries)
    if (entry.id == id) return entry.stream.get();
  const ListWords& words = kWords[list_code];
  if (list->entries.empty() && words.list != nullptr) {
    LogMessage("[StreamManager]: %s is empty lock stream %d error", words.list, id);
  } else if (list_code == WHITE_BOARD) {
    LogError("[StreamManager] : StreamManager LockStream white board stream with streamID[%d] could not be found ", id);
  } else {
    LogError("[StreamManager] : StreamManager %s LockStream streamID[%d] Failed ", words.stream, id);
  }
  return nullptr;
}

void StreamManager::UnlockStream(int id) {
  StreamList* list = ListOf(StreamCodeOfId(id));
  if (list != nullptr) list->lock.Unlock();
}

// Only the code is taken from id. The caller must keep the stream alive, for instance through
// LockStream. Answers 0 whether or not a partner was found.
int StreamManager::SetAVSyn(int id, IIStream* stream) {
  int code = StreamCodeOfId(id);
  if (stream == nullptr || !TakesPartInPairing(code)) {
    LogMessage("[StreamManager] : StreamManager not find AVSyn List!");
    return 0;
  }
  const char* synID = stream->GetSynID();
  std::lock_guard<std::mutex> pairing(pair_mutex_);
  if (PairsAsVideo(code)) {
    IAVSyn* syn = stream->GetAVSyn();
    for (int partner_code : {AUDIO_RECV, SOUND_BLEND_RECV}) {
      for (Entry& entry : lists_[partner_code].entries) {
        if (!SameSynID(entry.stream->GetSynID(), synID)) continue;
        entry.stream->SetAVSyn(syn);
        LogMessage("[StreamManager] : StreamManager find SynID in %s Success!",
                   partner_code == AUDIO_RECV ? "AudioRecvStreamList" : "SoundBlendRecvStreamList");
      }
    }
  } else {
    for (Entry& entry : lists_[VIDEO_RECV].entries) {
      if (!SameSynID(entry.stream->GetSynID(), synID)) continue;
      stream->SetAVSyn(entry.stream->GetAVSyn());
      LogMessage("[StreamManager] : StreamManager find SynID in VideoRecvStreamList Success!");
    }
  }
  LogMessage("[StreamManager] : StreamManager Set AVSyn Success!");
  return 0;
}

int StreamManager::CancelAVSyn(IIStream* stream, int code) {
  if (stream == nullptr) return 0;
  std::lock_guard<std::mutex> pairing(pair_mutex_);
  if (PairsAsVideo(code)) {
    CancelPartnersLocked(stream->GetSynID());
    LogMessage("[StreamManager] : StreamManager Cancel AVSyn in AudioStreamList or SoundBlendStreamList!");
  } else if (code == AUDIO_RECV) {
    stream->SetAVSyn(nullptr);
    LogMessage("[StreamManager] : StreamManager Cancel AVSyn in AudioStreamList!");
  } else if (code == SOUND_BLEND_RECV) {
    stream->SetAVSyn(nullptr);
    LogMessage("[StreamManager] : StreamManager Cancel AVSyn in SoundBlendStreamList!");
  }
  return 0;
}

// A snapshot: the lock is released on return, so a stream may be gone by the time its identifier
// is used. Running out of memory looks like an empty list.
std::vector<int> StreamManager::StreamIds(int code) {
  std::vector<int> ids;
  StreamList* list = ListOf(code);
  if (list == nullptr) return ids;
  PthreadReadGuard guard(&list->lock);
  try {
    ids.reserve(list->entries.size());
    for (const Entry& entry : list->entries) ids.push_back(entry.id);
  } catch (const std::bad_alloc&) {
    ids.clear();
  }
  return ids;
}

// The read lock stays held on return, even when the result is empty, until UnlockStreamList gets
// the same code. LIVE and WHITE_BOARD are refused here and skipped there, so the two stay
// balanced.
std::vector<IIStream*> StreamManager::LockStreamList(int code) {
  std::vector<IIStream*> copy;
  if (code == LIVE || code == WHITE_BOARD) return copy;
  StreamList* list = ListOf(code);
  if (list == nullptr) return copy;
  list->lock.ReadLock();
  try {
    copy.reserve(list->entries.size());
    for (const Entry& entry : list->entries) copy.push_back(entry.stream.get());
  } catch (const std::bad_alloc&) {
    copy.clear();
  }
  return copy;
}

void StreamManager::UnlockStreamList(int code) {
  if (code == LIVE || code == WHITE_BOARD) return;
  StreamList* list = ListOf(code);
  if (list != nullptr) list->lock.Unlock();
}

// Detaches the first entry and frees its number; *id is left alone when the list is empty. Indexes
// lists_ directly, so code must have a list, as those in kReleaseOrder do.
std::unique_ptr<IIStream> StreamManager::TakeFirst(int code, int* id) {
  StreamList& list = lists_[code];
  PthreadWriteGuard guard(&list.lock);
  if (list.entries.empty()) return nullptr;
  std::unique_lock<std::mutex> pairing(pair_mutex_, std::defer_lock);
  if (TakesPartInPairing(code)) pairing.lock();
  Entry entry = std::move(list.entries.front());
  list.entries.erase(list.entries.begin());
  taken_[entry.id - 1] = false;
  if (code == VIDEO_RECV) CancelPartnersLocked(entry.stream->GetSynID());
  if (code == AUDIO_RECV || code == SOUND_BLEND_RECV) entry.stream->SetAVSyn(nullptr);
  *id = entry.id;
  return std::move(entry.stream);
}

int StreamManager::Release() {
  for (int code : kReleaseOrder) {
    int id = 0;
    // Each round takes the lock afresh, while StopStream and the deletion run without it, so a
    // stream's threads can still use the registry as it stops. A stream added to this list
    // meanwhile is drained too.
    while (std::unique_ptr<IIStream> stream = TakeFirst(code, &id)) {
      int ret = stream->StopStream();
      if (ret != 0 && code != WHITE_BOARD)
        LogError("[StreamManager] : StreamManager %s StopStream Failed,ret=%d", kWords[code].stream, ret);
      stream.reset();
      LogMessage("[StreamManager] : streamID[%d] %s Delete Success !", id, kWords[code].stream);
    }
  }
  // Plug-in modules are never unloaded; emptying the tables only makes the
  // next creation look them up (and load them) again.
  ZRMediaCaptureFactory::ResetTables();
  ZRMediaRenderFactory::ResetTables();
  LogMessage("[StreamManager] : Release Success !");
  return 0;
}

// An empty factory takes the type out of use again, as HasStreamFactory then answers false. Codes
// out of range are ignored.
void StreamManager::SetStreamFactory(int code, StreamFactory factory) {
  if (code <= 0 || code >= kCodes) return;
  std::lock_guard<std::mutex> lock(factories_mutex_);
  factories_[code] = std::move(factory);
}

bool StreamManager::HasStreamFactory(int code) {
  std::lock_guard<std::mutex> lock(factories_mutex_);
  return code > 0 && code < kCodes && static_cast<bool>(factories_[code]);
}

std::unique_ptr<IIStream> StreamManager::MakeStream(const StreamCreateRequest& request) {
  StreamFactory factory;
  {
    std::lock_guard<std::mutex> lock(factories_mutex_);
    // Copied so that the factory runs without the mutex: it may take long, or call
    // SetStreamFactory itself, without a deadlock.
    if (request.code > 0 && request.code < kCodes) factory = factories_[request.code];
  }
  if (!factory) {
    LogError("[StreamManager] : CreateStream no stream class for type %d", request.code);
    return nullptr;
  }
  return factory(request);
}

// Answers -1 without a factory, -10000 when the factory gives null or was taken away after the
// first test, and otherwise what AddStream answers.
int StreamManager::CreateStream(const StreamCreateRequest& request) {
  if (!HasStreamFactory(request.code)) {
    LogError("[StreamManager] : CreateStream no stream class for type %d", request.code);
    return -1;
  }
  std::unique_ptr<IIStream> stream = MakeStream(request);
  if (!stream) return -10000;
  return AddStream(request.code, std::move(stream));
}

}  // namespace avcore
