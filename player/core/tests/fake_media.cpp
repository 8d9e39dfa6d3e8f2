/*
 * Plays the media framework and the annotation engine for the tests without rendering anything.
 * Code under test calls through the table from api(); an entry logs its line and answers from the
 * knobs or with a fixed result. A test sets knobs and clock, lets the coordinator act, then takes
 * the log or waits for a line from another thread. One mutex guards the log and most other shared
 * state, and log() takes it itself, so no entry may hold it while logging. reset() comes between
 * cases.
 */
#include "player/core/tests/fake_media.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <utility>

#include "avcore/include/stream_params.h"

namespace fake_media {
namespace {

std::mutex g_mutex;
Knobs g_knobs;                   // guarded by g_mutex
std::vector<std::string> g_log;  // guarded by g_mutex
std::vector<uint8_t> g_last_frame;  // guarded by g_mutex
// Signalled after each logged line and each clock read; wait_for_call and wait_for_clock_reads
// both sleep on it.
std::condition_variable g_logged;
// Kept apart from g_log because take_calls empties that one: a wait must still find a call whose
// line was already taken.
std::vector<std::string> g_seen;  // guarded by g_mutex; every call since the reset
bool g_clock_running = false;     // guarded by g_mutex
bool g_clock_held = false;        // guarded by g_mutex
// Not set back by reset(), so a test notes the count first and waits for a higher one.
std::atomic<uint64_t> g_clock_reads{0};
RecordClockTime g_clock{};        // guarded by g_mutex
Mp4SinkCallback g_mp4_callback = nullptr;  // guarded by g_mutex
int g_next_video = 101, g_next_audio = 501, g_next_doc = 1301, g_next_board = 1401, g_next_live = 601;

std::function<void(const std::string&)> g_after_call;  // guarded by g_mutex

// The hook is copied under the lock and run without it, so it may itself call functions that lock,
// such as set_clock or take_calls.
void log(const std::string& line) {
  std::function<void(const std::string&)> hook;
  {
    std::lock_guard lock(g_mutex);
    g_log.push_back(line);
    g_seen.push_back(line);
    hook = g_after_call;
  }
  g_logged.notify_all();
  if (hook) hook(line);
}
// Joins the name and the values with colons: line("StopStream", 501) gives "StopStream:501".
template <typename... T>
std::string line(const char* name, T... values) {
  std::ostringstream out;
  out << name;
  ((out << ':' << values), ...);
  return out.str();
}
// Hands out a copy, so an entry can use the knobs, during_init included, without holding the lock.
Knobs knob() {
  std::lock_guard lock(g_mutex);
  return g_knobs;
}

// Logged before during_init runs, so a test can see the call while it holds the set-up there. The
// answer comes from the copy taken before the hook.
int AvCoreInit(const AvCoreInitParam* param) {
  log(line("AvCoreInit", param->RozidovConfigPath, param->TraceLogPath));
  const Knobs k = knob();
  if (k.during_init) k.during_init();
  return k.av_init;
}
int AvCoreRelease() {
  log("AvCoreRelease");
  return 0;
}
int32_t GEO_InkGeometryInit(const AvCoreInitParam*, GEO_DataCallBack, int32_t user) {
  log(line("GEO_InkGeometryInit", user));
  return knob().geo_init;
}
void GEO_InkGeometryUninit() { log("GEO_InkGeometryUninit"); }
int GetAudioRenderDeviceList(char** names, int size, int* count) {
  log(line("GetAudioRenderDeviceList", size));
  const Knobs k = knob();
  // A failure leaves the count and the names untouched.
  if (k.device_list != 0) return k.device_list;
  *count = k.device_count;
  // Only the first name is filled in, whatever the count says. With a count of 0 the list is not
  // written to at all.
  if (k.device_count > 0) std::strcpy(names[0], "null output");
  return 0;
}
int CreateStream(int type, const char* sync, const StreamParam*) {
  const Knobs k = knob();
  // A non-zero knob is answered as it is, for a failure or a fixed id, and uses up no number of
  // the counters.
  int id = k.create_stream;
  if (id == 0) {
    std::lock_guard lock(g_mutex);
    // Each type counts in its own range, so an id in a log line tells its kind: the first video is
    // 101, the first audio 501. Types not named here share the board counter.
    id = type == STREAM_TYPE_VIDEO_RECV ? g_next_video++
         : type == STREAM_TYPE_AUDIO_RECV ? g_next_audio++
         : type == STREAM_TYPE_VIRTUAL_LAYER_RECV ? g_next_doc++
         : type == STREAM_TYPE_LIVE                 ? g_next_live++
                                                   : g_next_board++;
  }
  // Logged after the id is chosen, since the line ends in it, and after the lock is released. A
  // null sync shows as "-".
  log(line("CreateStream", type, sync != nullptr ? sync : "-", id));
  return id;
}
int DeleteStream(int id) {
  log(line("DeleteStream", id));
  return 0;
}
int StartStream(int id) {
  log(line("StartStream", id));
  return knob().start_stream;
}
int StopStream(int id) {
  log(line("StopStream", id));
  return 0;
}
int SetDisplayWindow(int id, ZRWindowHandle window, int aspx, int aspy) {
  log(line("SetDisplayWindow", id, window, aspx, aspy));
  return knob().set_display;
}
int RemoveDisplayWindow(int id, ZRWindowHandle window, int, int) {
  log(line("RemoveDisplayWindow", id, window));
  return 0;
}
int SetAudioRender(int id, const char* device) {
  log(line("SetAudioRender", id, device));
  return knob().set_audio_render;
}
int SetDeviceLostCallback(int id, DeviceLostCallback) {
  log(line("SetDeviceLostCallback", id));
  return 0;
}
// The bytes are copied after the line is logged, so a hook run by that line still sees the
// previous frame.
void PushFrame(int id, int type, const uint8_t* frame, int length) {
  log(line("PushFrame", id, type, length));
  std::lock_guard lock(g_mutex);
  g_last_frame.assign(frame, frame + length);
}
int GetQos(char* text, int) {
  log("GetQos");
  std::strcpy(text, "{}");
  return 2;
}
int GetSoundBlendRecvQueueSize(int id, int* size) {
  log(line("GetSoundBlendRecvQueueSize", id));
  *size = 0;
  return 0;
}
int SetAVSyncRegion(int left, int right) {
  log(line("SetAVSyncRegion", left, right));
  return 0;
}
int32_t GEO_AddStreamInfo(const GEO_StreamInfo* info, int32_t count) {
  log(line("GEO_AddStreamInfo", info->hwnd, info->userId, info->streamId, count));
  return 0;
}
int32_t GEO_RemoveStreamInfo(const GEO_StreamInfo* info, int32_t count) {
  log(line("GEO_RemoveStreamInfo", info->hwnd, info->userId, info->streamId, count));
  return 0;
}
int32_t GEO_SetGraphicManagerActor(int32_t actor) {
  log(line("GEO_SetGraphicManagerActor", actor));
  return 0;
}
int32_t GEO_PushCmdData(const char*, int32_t length) {
  log(line("GEO_PushCmdData", length));
  return 0;
}
// The time is filled in even while the clock does not run; only the result tells them apart, 0 for
// running and 1 for not.
int GetRecordClockTime(RecordClockTime* time) {
  bool running = false;
  {
    // Counted under the lock, so a waiter cannot miss the notify.
    std::lock_guard lock(g_mutex);
    ++g_clock_reads;
    *time = g_clock;
    running = g_clock_running;
  }
  g_logged.notify_all();
  return running ? 0 : 1;
}

// The state is stored before the call is logged, so a test woken by the line already reads the new
// value from clock_held().
int SetRecordClockHeld(int held) {
  {
    std::lock_guard lock(g_mutex);
    g_clock_held = held != 0;
  }
  log(line("SetRecordClockHeld", held));
  return 0;
}

int LeavePlayPosition() {
  log("LeavePlayPosition");
  return 0;
}

int PlayPositionBegins() {
  log("PlayPositionBegins");
  return 0;
}

// The callback is kept even when the knob makes the call answer a failure.
int SetMp4SinkCallback(int id, Mp4SinkCallback callback) {
  log(line("SetMp4SinkCallback", id));
  std::lock_guard lock(g_mutex);
  g_mp4_callback = callback;
  return g_knobs.set_mp4_callback;
}
// A started sink writes "recorded" into its file, as the recorder would
// write its pictures.
int StartMp4Sink(int id, const char* path) {
  log(line("StartMp4Sink", id, path));
  // The file is written, replacing an earlier one, only when the knob lets the start succeed; a
  // failed start leaves the path alone.
  if (knob().start_mp4_sink == 0) std::ofstream(path, std::ios::binary | std::ios::trunc) << "recorded";
  return knob().start_mp4_sink;
}
int SetMp4SinkRangeAfterMark(int id, int64_t from_ms, int64_t to_ms) {
  log(line("SetMp4SinkRangeAfterMark", id, from_ms, to_ms));
  return 0;
}
int StopMp4Sink(int id) {
  log(line("StopMp4Sink", id));
  return knob().stop_mp4_sink;
}
// One line per entry: "UpdateLiveStreamVideoInfo:601:x:y:w:h:stream:kind".
int UpdateLiveStreamVideoInfo(int id, const LiveStreamVideoInfo* info, int count) {
  for (int i = 0; i < count; ++i) {
    const LiveStreamVideoInfo& v = info[i];
    log(line("UpdateLiveStreamVideoInfo", id, v.xPos, v.yPos, v.width, v.height, v.streamID, v.keepAspect));
  }
  return knob().update_video;
}
int UpdateLiveStreamAudioInfo(int id, const LiveStreamAudioInfo* info, int count) {
  for (int i = 0; i < count; ++i) {
    const LiveStreamAudioInfo& a = info[i];
    log(line("UpdateLiveStreamAudioInfo", id, a.samplerate, a.channels, a.bitspersample, a.streamID));
  }
  return 0;
}

}  // namespace

void set_after_call(std::function<void(const std::string&)> hook) {
  std::lock_guard lock(g_mutex);
  g_after_call = std::move(hook);
}

// The clock read count and the last frame's bytes survive this. Stream ids start over, so a case
// can expect fixed numbers such as 101 and 501.
void reset() {
  std::lock_guard lock(g_mutex);
  g_knobs = Knobs{};
  g_after_call = nullptr;
  g_log.clear();
  g_seen.clear();
  g_clock_running = false;
  g_clock_held = false;
  g_clock = RecordClockTime{};
  g_next_video = 101;
  g_next_audio = 501;
  g_next_doc = 1301;
  g_next_board = 1401;
  g_next_live = 601;
  g_mp4_callback = nullptr;
}

Mp4SinkCallback mp4_callback() {
  std::lock_guard lock(g_mutex);
  return g_mp4_callback;
}

// Refers to the live knobs: a change counts for the calls that read them afterwards, until reset()
// puts the defaults back.
Knobs& knobs() { return g_knobs; }

// Also starts the clock; only reset() stops it again.
void set_clock(int64_t record_ms, int32_t master, uint32_t anchorings) {
  std::lock_guard lock(g_mutex);
  g_clock_running = true;
  g_clock = RecordClockTime{record_ms, master, anchorings};
}

bool clock_held() {
  std::lock_guard lock(g_mutex);
  return g_clock_held;
}

uint64_t clock_reads() { return g_clock_reads.load(); }

bool wait_for_clock_reads(uint64_t count) {
  std::unique_lock lock(g_mutex);
  return g_logged.wait_for(lock, std::chrono::minutes(1), [&] { return g_clock_reads.load() >= count; });
}

// Compares the whole line with its arguments, so "StopStream" does not match "StopStream:501". A
// call made earlier since the last reset() counts and ends the wait at once.
bool wait_for_call(const std::string& call) {
  std::unique_lock lock(g_mutex);
  return g_logged.wait_for(lock, std::chrono::minutes(1),
                           [&] { return std::find(g_seen.begin(), g_seen.end(), call) != g_seen.end(); });
}

std::vector<uint8_t> last_frame() {
  std::lock_guard lock(g_mutex);
  return g_last_frame;
}

std::vector<std::string> take_calls() {
  std::lock_guard lock(g_mutex);
  return std::exchange(g_log, {});
}

// Takes the whole log: lines with other names are dropped, not kept for a later take. Names are
// split at commas and compared as they stand, so a space after a comma would prevent a match.
std::vector<std::string> take_calls(const std::string& names) {
  std::vector<std::string> wanted;
  std::istringstream in(names);
  for (std::string name; std::getline(in, name, ',');) wanted.push_back(name);
  std::vector<std::string> out;
  for (const std::string& call : take_calls()) {
    // The part before the first colon is the name, so "PushFrame:101:1:16" is compared as
    // "PushFrame". A line without a colon is compared whole.
    const std::string head = call.substr(0, call.find(':'));
    for (const std::string& name : wanted) {
      if (head == name) out.push_back(call);
    }
  }
  return out;
}

const MediaApi& api() {
  // Filled by position, so the order here must follow the members of MediaApi; two entries of the
  // same signature could be swapped without a compile error.
  static const MediaApi table = {
      AvCoreInit,        AvCoreRelease,        GEO_InkGeometryInit,       GEO_InkGeometryUninit,
      GetAudioRenderDeviceList, CreateStream,  DeleteStream,              StartStream,
      StopStream,        SetDisplayWindow,     RemoveDisplayWindow,       SetAudioRender,
      SetDeviceLostCallback, PushFrame,        GetQos,                    GetSoundBlendRecvQueueSize,
      GEO_AddStreamInfo, GEO_RemoveStreamInfo, GEO_SetGraphicManagerActor, GEO_PushCmdData,
      SetMp4SinkCallback, StartMp4Sink,       StopMp4Sink,               UpdateLiveStreamVideoInfo,
      UpdateLiveStreamAudioInfo, SetAVSyncRegion, GetRecordClockTime, SetRecordClockHeld,
      LeavePlayPosition,
      PlayPositionBegins,
      SetMp4SinkRangeAfterMark,
  };
  return table;
}

}  // namespace fake_media
