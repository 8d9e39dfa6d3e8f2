// Writes a whole recording into a local directory: for 1 to 9 participants
// a big and a small camera video stream and an audio stream (AAC or G.711),
// a shared document from the first participant, and the draw-command stream
// (document annotations while the document is shared, whiteboard drawing
// later). Who joins and leaves when, which audio codec each participant
// uses and where FEC parity is added all follow from the seed: the same
// seed and media give the same bytes.
//
// Layout written (under root): "/<version>/<meeting id % 512>/<meeting id>/"
// with one "<user>_<media>_<resource>" directory per stream holding
// "N.data" and "N.idx" pairs (a new pair after max_data_bytes). Stream ids:
// big video (u, 1, 100), small video (u, 1, 101), audio (u, 2, 200),
// document (u, 3, 300), draw commands (0, 4, 0).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "recfeed/recording_name.h"
#include "tools/recwriter/media_cutter.h"

namespace recwriter {

struct MediaSources {
  std::vector<MediaFrame> big_video;    // 25 frames/s
  std::vector<MediaFrame> small_video;  // 25 frames/s
  std::vector<MediaFrame> doc_video;    // 5 frames/s, KP units with the document layout
  PictureSize doc_size{640, 360};       // the document's page, where its annotations lie
  std::vector<MediaFrame> aac;
  uint32_t aac_rate = 16000;
  std::vector<MediaFrame> g711;  // 20 ms frames
};

struct MediaPaths {
  std::string big_h264;
  std::string small_h264;
  std::string doc_units;  // KP units (kpunits), the shared document
  std::string aac;
  std::string g711;
  // The picture sizes the units' extensions carry: those of the build's
  // media (tools/recwriter/CMakeLists.txt).
  PictureSize big_size{320, 240};
  PictureSize small_size{160, 120};
  PictureSize doc_size{640, 360};
};

bool load_media(const MediaPaths& paths, MediaSources& media, std::string& error);
// The layout a presenter's document carries: the picture (source 1) with
// the annotation board (source 7) over it, both filling the canvas.
std::vector<avcore::LayerItem> document_layout(PictureSize canvas);
// The media files the build makes in `dir` (big.h264, small.h264, doc.kpu,
// voice.aac, voice.ulaw).
MediaPaths media_paths_in(const std::string& dir);

struct RecordingPlan {
  uint64_t seed = 1;
  int participants = 2;  // 1 to 9
  uint32_t duration_ms = 60000;
  int32_t meeting_id = 123456;
  std::string version = "V2.0";
  uint64_t begin_time_ms = 0;  // 0: derived from the seed
  uint32_t user_base = 0;      // first user id less 1; 0: derived from the seed
  uint64_t max_data_bytes = 4u << 20;
  bool document = true;
  bool whiteboard = true;
  // What the camera pictures carry as their time stamp: 0, or their record
  // time (the clock of the audio packets' stamps, as a sender writes both),
  // which the player's lip sync needs.
  enum class PictureStamps { zero, record_time };
  PictureStamps picture_stamps = PictureStamps::zero;
  // Participants after the first join on a multiple of this (ms from the
  // beginning); 0: anywhere in the first fifth. With media that repeat
  // every second, a step of 1000 puts every participant's events at the
  // same record times.
  uint32_t join_step_ms = 0;
  // How far each participant's own clock, the one its media stamps (sound
  // packets, stamped pictures) are in, lies from the recorder's (ms; the
  // i-th participant takes the i-th value, those beyond the list 0). Record
  // times stay the recorder's.
  std::vector<int64_t> sender_offsets_ms;
  // Every participant's sound stops for sound_gap_ms from sound_gap_from_ms
  // (ms from the beginning) while its pictures go on: a muted microphone,
  // a sender quiet while silent. 0: no gap.
  uint32_t sound_gap_from_ms = 0;
  uint32_t sound_gap_ms = 0;
};

struct WrittenStream {
  recfeed::StreamKey key;
  uint32_t files = 0;
  uint64_t records = 0;
  uint64_t first_time = 0;  // record times (ms)
  uint64_t last_time = 0;
};

struct WrittenRecording {
  std::string directory;  // the recording directory's name, "/V2.0/64/123456"
  std::string local_dir;  // root + directory
  std::string address;    // "V2.0/127.0.0.1:0/123456" style, host left to the caller
  uint64_t begin = 0;
  uint64_t end = 0;
  std::vector<WrittenStream> streams;
};

// False with `error` on a bad plan or an I/O failure (what was written stays).
bool write_recording(const std::string& root, const RecordingPlan& plan, const MediaSources& media,
                     WrittenRecording& out, std::string& error);

// The recording directory's name for a version and a meeting id.
std::string recording_directory(const std::string& version, int32_t meeting_id);

}  // namespace recwriter
