/*
 * Writes a synthetic meeting recording to disk from a plan and a set of media files. load_media
 * cuts the files into frames; write_recording checks the plan, creates the directory and hands
 * over to a Writer, which lays down one stream after another: two video streams and one audio
 * stream per participant, then the document and the drawing commands. Source frames are repeated
 * in a loop to fill each stream's span. Plan times count from the start of the recording, and
 * begin_ is added when a record is written. Each media stream ends with a stop mark before it is
 * closed and listed in the result.
 */
#include "tools/recwriter/recording_writer.h"

#include <algorithm>
#include <cstdio>
#include <memory>

#include "avcore/audio/audio_packet.h"
#include "tools/recwriter/media_packets.h"
#include "tools/recwriter/stream_writer.h"

namespace recwriter {
namespace {

using recfeed::DataRecordHeader;
using recfeed::StreamKey;

constexpr uint32_t kMsgStop = 22;  // carried by the end-of-stream mark
// Spacing of frames in play time: 25 pictures a second for the cameras, 5 for the document.
constexpr uint32_t kVideoFrameMs = 40;
constexpr uint32_t kDocFrameMs = 200;
// Where annotations land: on the document, the board over the picture (the
// topmost source of document_layout, the one under the presenter's pen);
// on the whiteboard, its one board.
constexpr uint8_t kDocumentBoardSource = 7;
constexpr uint8_t kWhiteboardSource = 1;
// Source coordinates are the pixels of the source: the document's picture,
// or the whiteboard's fixed board.
constexpr PictureSize kWhiteboardPage{1920, 1080};
// The pen: owner 1, 6 pixels wide (width code 5), dark purple (palette
// index 16), a colour the test pictures of the media never show.
constexpr uint8_t kOwner = 1;
constexpr uint8_t kPenWidthCode = 5;
constexpr uint8_t kPenColour = 16;

// splitmix64: the same numbers on every platform.
class Random {
 public:
  explicit Random(uint64_t seed) : state_(seed) {}
  uint64_t next() {
    uint64_t z = (state_ += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }
  // In [low, high].
  uint64_t range(uint64_t low, uint64_t high) {
    // An empty or single-value range returns low without drawing, so the generator's state does
    // not move. The span must stay below the full 64 bits, or the divisor would wrap to zero.
    return high <= low ? low : low + next() % (high - low + 1);
  }

 private:
  uint64_t state_;
};

struct Participant {
  uint32_t user = 0;
  uint64_t join = 0;   // play ms
  uint64_t leave = 0;  // play ms
  bool aac = true;
  int64_t clock_offset = 0;  // the sender's clock less the recorder's (ms)
};

// Good for one run. It keeps references to the plan, the media and the result, which must outlive
// it. One generator serves all the streams, so adding, dropping or moving a draw shifts the random
// choices that follow it.
class Writer {
 public:
  Writer(const std::string& local_dir, const RecordingPlan& plan, const MediaSources& media,
         WrittenRecording& out)
      : dir_(local_dir), plan_(plan), media_(media), out_(out), rng_(plan.seed) {}

  bool run(std::string& error) {
    // Without a given start the seed picks one: seed 42 starts at 1700000042000 ms.
    begin_ = plan_.begin_time_ms != 0 ? plan_.begin_time_ms
                                      : 1700000000000ull + (plan_.seed % 100000) * 1000;
    std::vector<Participant> people(static_cast<size_t>(plan_.participants));
    // Participants carry eight-digit user ids, as the conference system
    // gives them (the player opens windows for no others).
    uint32_t base = 10000000 + static_cast<uint32_t>(rng_.range(0, 96)) * 10;
    // The draw above is made even when this replaces it, so setting user_base does not shift the
    // later random choices.
    if (plan_.user_base != 0) base = plan_.user_base;
    for (size_t i = 0; i < people.size(); ++i) {
      Participant& p = people[i];
      // Ids go up in steps of 3: base 10000000 gives 10000001, 10000004, 10000007 and so on.
      p.user = base + static_cast<uint32_t>(i) * 3 + 1;
      // The first participant is there from start to end, because the document and the drawings
      // are written in that name. The others join within the first fifth.
      p.join = i == 0 ? 0 : rng_.range(0, plan_.duration_ms / 5);
      // Rounds down to a multiple of the step: a join at 1234 with a step of 500 becomes 1000.
      if (plan_.join_step_ms != 0) p.join -= p.join % plan_.join_step_ms;
      // About one in four of the others leaves early, somewhere in the last quarter, so leaving
      // always comes after joining in a recording of some length.
      p.leave = (i != 0 && rng_.range(0, 3) == 0)
                    ? rng_.range(plan_.duration_ms * 3 / 4, plan_.duration_ms)
                    : plan_.duration_ms;
      if (i < plan_.sender_offsets_ms.size()) p.clock_offset = plan_.sender_offsets_ms[i];
      // With a single audio source everyone uses it. With both, the codec alternates: under an
      // even seed participants 0, 2 and 4 speak AAC, and 1 and 3 G.711.
      p.aac = media_.g711.empty() || (media_.aac.empty() ? false : ((i + plan_.seed) % 2 == 0));
    }
    for (const Participant& p : people) {
      // The same camera goes out twice under different resource numbers, big_video as 100 and
      // small_video as 101. The first failure stops the run with its error kept.
      if (!video(p, StreamKey{p.user, recfeed::kMediaVideo, 100}, media_.big_video,
                 kCodeCameraVideo, p.join, p.leave, kVideoFrameMs, error) ||
          !video(p, StreamKey{p.user, recfeed::kMediaVideo, 101}, media_.small_video,
                 kCodeCameraVideo, p.join, p.leave, kVideoFrameMs, error) ||
          !audio(p, error)) {
        return false;
      }
    }
    const Participant& presenter = people.front();
    // The document fills 30 to 60 percent of the recording, 18000 to 36000 ms of a minute, and is
    // dropped when that leaves 2000 ms or less.
    uint64_t doc_begin = plan_.duration_ms * 3 / 10;
    uint64_t doc_end = plan_.duration_ms * 6 / 10;
    if (plan_.document && !media_.doc_video.empty() && doc_end - doc_begin > 2000) {
      if (!video(presenter, StreamKey{presenter.user, recfeed::kMediaDocument, 300},
                 media_.doc_video, kCodeDocVideo, doc_begin, doc_end, kDocFrameMs, error)) {
        return false;
      }
    }
    if (plan_.whiteboard && !draw_commands(presenter, doc_begin, doc_end, error)) return false;
    out_.begin = begin_;
    out_.end = end_;
    return true;
  }

 private:
  // What `p`'s clock read at record time `time` (write_recording keeps it
  // positive).
  static uint64_t sender_time(const Participant& p, uint64_t time) {
    return static_cast<uint64_t>(static_cast<int64_t>(time) + p.clock_offset);
  }

  std::unique_ptr<StreamWriter> open_stream(const StreamKey& key) {
    return std::make_unique<StreamWriter>(dir_, key, plan_.max_data_bytes);
  }

  // Closing comes first, so a stream that fails to close is not listed. The latest end seen here
  // becomes the end of the whole recording.
  bool finish(StreamWriter& w, uint64_t first, uint64_t last, std::string& error) {
    if (!w.close(error)) return false;
    out_.streams.push_back(WrittenStream{w.key(), w.file_id(), w.records(), first, last});
    end_ = std::max(end_, last);
    return true;
  }

  // The mark is a message head without payload. It takes the stream's own identity, so its head
  // matches those of the packets before it.
  bool stop_mark(StreamWriter& w, const StreamIdentity& id, uint64_t time, std::string& error) {
    Message head;
    put_meet_head(head, id);
    DataRecordHeader h;
    h.resource_id = id.resid;
    h.message_id = kMsgStop;
    h.record_time = time;
    h.user_id = id.SpeakUser;
    IndexFlags flags;
    flags.end = true;
    return w.append(h, head.data(), head.size(), flags, error);
  }

  // Draws a fresh word1 at each call, so a stream calls this once and uses the result for its
  // packets and its stop mark.
  StreamIdentity identity(uint32_t user, const StreamKey& key, uint8_t code) {
    StreamIdentity id;
    id.SpeakUser = user;
    id.meetid = static_cast<uint32_t>(plan_.meeting_id);
    id.word1 = static_cast<uint32_t>(rng_.next());
    id.word2 = 1;
    id.resid = static_cast<uint16_t>(key.resource_id);
    id.media_type = code;
    return id;
  }

  bool video(const Participant& p, const StreamKey& key, const std::vector<MediaFrame>& frames,
             uint8_t code, uint64_t from, uint64_t to, uint32_t frame_ms, std::string& error) {
    // Nothing to write counts as success: no stream is opened and no random number is drawn.
    if (frames.empty() || to <= from) return true;
    auto w = open_stream(key);
    StreamIdentity id = identity(p.user, key, code);
    VideoPacketizer packetizer(id, static_cast<uint8_t>(rng_.range(0, 1)),
                               static_cast<uint16_t>(rng_.next()));
    uint64_t first = begin_ + from;
    uint64_t last = first;
    std::vector<bool> is_data;
    size_t n = 0;
    for (uint64_t t = from; t < to; t += frame_ms, ++n) {
      // A copy, because stamping changes the bytes and the source frames are shared by the
      // participants and replayed in a loop.
      MediaFrame frame = frames[n % frames.size()];
      // Rotation is offered only ahead of a key frame, so that a cut does not part a picture from
      // the key frame it builds on.
      if (frame.key && !w->maybe_rotate(error)) return false;
      uint64_t time = begin_ + t;
      if (code == kCodeCameraVideo && plan_.picture_stamps == RecordingPlan::PictureStamps::record_time)
        stamp_picture(frame, sender_time(p, time));
      auto messages = packetizer.packetize(frame, &is_data);
      for (size_t m = 0; m < messages.size(); ++m) {
        DataRecordHeader h;
        h.byte0 = (frame.key && m == 0) ? 1 : 0;
        h.resource_id = static_cast<uint16_t>(key.resource_id);
        h.message_id = kMsgVideo;
        h.record_time = time;
        h.user_id = p.user;
        // Every packet of a key frame is a key point (the first one starts
        // the chain): a reader that joins the stream later fetches them all
        // to rebuild the picture.
        IndexFlags flags;
        // Other frames are indexed by their first packet alone. A key frame of 3 pieces with one
        // parity packet gets 4 index entries, any other frame of that size gets 1.
        flags.indexed = m == 0 || frame.key;
        flags.key_point = frame.key;
        flags.first = frame.key && m == 0;
        if (!w->append(h, messages[m].data(), messages[m].size(), flags, error)) return false;
      }
      last = time;
    }
    // The mark stands at the end of the span, not at the last frame: a span from 0 to 100 has
    // frames at 0, 40 and 80 and its mark at 100.
    last = begin_ + to;
    if (!stop_mark(*w, id, last, error)) return false;
    return finish(*w, first, last, error);
  }

  // A frame in the packet form the receive streams take: its format
  // (rate, sample size, channels, codec) and time stamp behind it.
  MediaFrame audio_packet(bool aac, const MediaFrame& frame, uint64_t time_ms) const {
    avcore::audio::AudioPacketFormat format;
    format.sampleRate = aac ? static_cast<int>(media_.aac_rate) : 8000;
    format.bitsPerSample = 16;
    format.channels = 1;
    format.codecIndex = aac ? kAacIndex : kUlawIndex;
    MediaFrame packet;
    // Sized for the frame plus the fixed overhead, then trimmed to what was written. If writing
    // fails the packet is empty, and the packetizer still sends a message for it, with length 0.
    packet.bytes.resize(frame.bytes.size() + avcore::audio::kAudioPacketOverheadBytes);
    const int written = avcore::audio::WriteAudioPacket(frame.bytes.data(), static_cast<int>(frame.bytes.size()),
                                                        time_ms, format, packet.bytes.data(),
                                                        static_cast<int>(packet.bytes.size()));
    packet.bytes.resize(written > 0 ? static_cast<size_t>(written) : 0);
    return packet;
  }
  // Indexes of the packet's codec table.
  static constexpr int kUlawIndex = 1;
  static constexpr int kAacIndex = 4;
  // Ties the two numbers to the codec table: reordering the table stops the build instead of
  // mislabelling the sound.
  static_assert(avcore::audio::AudioFormatTables::kCodecTypes[kUlawIndex] == avcore::audio::kCodecUlaw &&
                avcore::audio::AudioFormatTables::kCodecTypes[kAacIndex] == avcore::audio::kCodecAac);

  bool audio(const Participant& p, std::string& error) {
    const auto& frames = p.aac ? media_.aac : media_.g711;
    if (frames.empty()) return true;
    StreamKey key{p.user, recfeed::kMediaAudio, 200};
    auto w = open_stream(key);
    StreamIdentity id = identity(p.user, key, kCodeCameraAudio);
    AudioPacketizer packetizer(id, static_cast<uint8_t>(rng_.range(0, 1)),
                               static_cast<uint16_t>(rng_.next()));
    const uint64_t samples = p.aac ? 1024 : 160;
    // Used as a divisor below, so a source with AAC frames must come with a non-zero rate.
    const uint64_t rate = p.aac ? media_.aac_rate : 8000;
    uint64_t first = begin_ + p.join;
    for (uint64_t n = 0;; ++n) {
      // Worked out from the frame count each time, so rounding does not add up. At 44100 Hz an AAC
      // frame lasts 23.2 ms: frame 100 lands at 2321 ms, where adding 23 each time would give
      // 2300.
      uint64_t t = p.join + n * samples * 1000 / rate;
      if (t >= p.leave) break;
      // The count goes on through the gap, so sound resumes on time and further along in the
      // source. A gap from 5000 lasting 1000 drops 5000 to 5999; a length of 0 drops nothing. The
      // first test keeps the unsigned subtraction from wrapping.
      if (t >= plan_.sound_gap_from_ms && t - plan_.sound_gap_from_ms < plan_.sound_gap_ms) continue;
      // Sound has no key frames to wait for, so rotation is offered before each frame.
      if (!w->maybe_rotate(error)) return false;
      auto messages = packetizer.packetize(audio_packet(p.aac, frames[n % frames.size()], sender_time(p, begin_ + t)));
      for (size_t m = 0; m < messages.size(); ++m) {
        DataRecordHeader h;
        h.resource_id = static_cast<uint16_t>(key.resource_id);
        h.message_id = kMsgAudio;
        h.record_time = begin_ + t;
        h.user_id = p.user;
        IndexFlags flags;
        // Only the frame's own message is indexed; parity messages behind it are not.
        flags.indexed = m == 0;
        if (!w->append(h, messages[m].data(), messages[m].size(), flags, error)) return false;
      }
    }
    uint64_t last = begin_ + p.leave;
    if (!stop_mark(*w, id, last, error)) return false;
    return finish(*w, first, last, error);
  }

  // One freehand curve on `source`, a page of `page` pixels: down, moves,
  // up (command 1 of the annotation protocol, 16 bytes each), in the pen
  // colour, 6 pixels wide, each move a sixteenth of the page at most.
  std::vector<Message> curve(uint16_t geo_id, uint8_t source, PictureSize page) {
    std::vector<Message> out;
    // On the 1920 x 1080 board this is 67 pixels, used both as the longest move along an axis and
    // as the margin at the edges.
    const int step = std::max(2, std::min(page.width, page.height) / 16);
    const int margin = step;
    // The inner max keeps the upper bound from falling below the lower one on a tiny page, which
    // clamp does not allow.
    auto inside = [&](int v, int size) { return std::clamp(v, margin, std::max(margin, size - margin)); };
    int16_t x = static_cast<int16_t>(rng_.range(static_cast<uint64_t>(margin),
                                                static_cast<uint64_t>(std::max(margin, page.width - margin))));
    int16_t y = static_cast<int16_t>(rng_.range(static_cast<uint64_t>(margin),
                                                static_cast<uint64_t>(std::max(margin, page.height - margin))));
    // With the down and up messages added, a curve has 5 to 14 messages.
    int moves = static_cast<int>(rng_.range(3, 12));
    for (int i = 0; i <= moves + 1; ++i) {
      uint8_t status = i == 0 ? 1 : (i == moves + 1 ? 3 : 2);
      // The range is unsigned, so the draw runs from 0 to twice the step and is then shifted: 0 to
      // 134 becomes -67 to 67.
      const int dx = static_cast<int>(rng_.range(0, static_cast<uint64_t>(2 * step))) - step;
      const int dy = static_cast<int>(rng_.range(0, static_cast<uint64_t>(2 * step))) - step;
      int16_t nx = static_cast<int16_t>(inside(x + dx, page.width));
      int16_t ny = static_cast<int16_t>(inside(y + dy, page.height));
      // The second byte holds the owner in its upper four bits and the width code in the lower: 1
      // and 5 give 0x15. The third holds the source above two status bits, so source 7 with a move
      // is 7 * 4 + 2 = 30; a source must stay below 64.
      Message m = {1, static_cast<uint8_t>((kOwner << 4) | kPenWidthCode),
                   static_cast<uint8_t>((source << 2) | status), kPenColour};
      // Start and end of this segment, low byte first. With the 4 bytes before and 4 after, the
      // message comes to 16 bytes.
      for (int16_t v : {x, y, nx, ny}) {
        m.push_back(static_cast<uint8_t>(v));
        m.push_back(static_cast<uint8_t>(static_cast<uint16_t>(v) >> 8));
      }
      m.push_back(static_cast<uint8_t>(geo_id));
      m.push_back(static_cast<uint8_t>(geo_id >> 8));
      m.push_back(static_cast<uint8_t>(op_seq_));
      m.push_back(static_cast<uint8_t>(op_seq_ >> 8));
      // Runs on across curves and across both boards, while geo_id is the same for a whole curve.
      ++op_seq_;
      out.push_back(std::move(m));
      // The next segment starts where this one ended, which keeps the curve unbroken.
      x = nx;
      y = ny;
    }
    return out;
  }

  // Curves drawn from `from` to `to` (play ms) on `source`, a page of `page`.
  bool draw_span(StreamWriter& w, uint32_t user, uint8_t data_type, uint8_t source, PictureSize page,
                 uint64_t from, uint64_t to, uint64_t& last, std::string& error) {
    // A record without payload opens the span, ahead of its first curve.
    DataRecordHeader boundary;
    boundary.message_id = recfeed::kMsgDrawBoundary;
    boundary.record_time = begin_ + from;
    boundary.user_id = user;
    if (!w.append(boundary, nullptr, 0, IndexFlags{}, error)) return false;
    uint64_t t = from + 100;
    uint16_t geo_id = 1;
    // A curve takes at most 14 * 30 = 420 ms, so one begun with over a second left ends inside the
    // span. If none fits, `last` keeps the caller's value.
    while (t + 1000 < to) {
      for (const Message& m : curve(geo_id++, source, page)) {
        DataRecordHeader h;
        h.message_id = recfeed::kMsgDrawIncremental;
        h.data_type = data_type;
        h.record_time = begin_ + t;
        h.user_id = user;
        if (!w.append(h, m.data(), m.size(), IndexFlags{}, error)) return false;
        last = begin_ + t;
        t += 30;
      }
      t += rng_.range(300, 1500);
    }
    return true;
  }

  bool draw_commands(const Participant& presenter, uint64_t doc_begin, uint64_t doc_end,
                     std::string& error) {
    // The stream belongs to user 0, while the records in it name the presenter. The document's
    // curves and the whiteboard's share it, told apart by data type 2 or 1 and by source.
    auto w = open_stream(StreamKey{0, recfeed::kMediaWhiteboard, 0});
    uint64_t first = begin_ + doc_begin;
    uint64_t last = first;
    bool any = false;
    if (plan_.document && doc_end > doc_begin + 2000) {
      if (!draw_span(*w, presenter.user, 2, kDocumentBoardSource, media_.doc_size, doc_begin, doc_end, last,
                     error)) {
        return false;
      }
      any = true;
    }
    // From 65 to 85 percent, after the document's 60, so record times keep rising along the shared
    // stream.
    uint64_t board_begin = plan_.duration_ms * 65 / 100;
    uint64_t board_end = plan_.duration_ms * 85 / 100;
    if (board_end > board_begin + 2000) {
      if (!any) first = begin_ + board_begin;
      if (!draw_span(*w, presenter.user, 1, kWhiteboardSource, kWhiteboardPage, board_begin, board_end, last,
                     error)) {
        return false;
      }
      any = true;
    }
    // When both spans are too short the stream is closed but not listed in the result.
    if (!any) return w->close(error);
    return finish(*w, first, last, error);
  }

  const std::string dir_;
  const RecordingPlan& plan_;
  const MediaSources& media_;
  WrittenRecording& out_;
  Random rng_;
  uint64_t begin_ = 0;
  uint64_t end_ = 0;
  uint16_t op_seq_ = 1;
};

}  // namespace

std::string recording_directory(const std::string& version, int32_t meeting_id) {
  char buffer[1024];
  // Meeting 1000 of version V1 goes to /V1/488/1000. The id must not be negative, or the remainder
  // would be too; write_recording checks this.
  std::snprintf(buffer, sizeof buffer, "/%s/%d/%d", version.c_str(), meeting_id % 512, meeting_id);
  return buffer;
}

// Only builds names and does not look at the disk. A caller without one of the files clears its
// path, which makes load_media skip it.
MediaPaths media_paths_in(const std::string& dir) {
  MediaPaths paths;
  paths.big_h264 = dir + "/big.h264";
  paths.small_h264 = dir + "/small.h264";
  paths.doc_units = dir + "/doc.kpu";
  paths.aac = dir + "/voice.aac";
  paths.g711 = dir + "/voice.ulaw";
  return paths;
}

std::vector<avcore::LayerItem> document_layout(PictureSize canvas) {
  std::vector<avcore::LayerItem> layout(2);
  for (size_t i = 0; i < layout.size(); ++i) {
    avcore::LayerItem& item = layout[i];
    // The board's 7 must equal kDocumentBoardSource, or the document's curves would name a source
    // the layout lacks.
    item.sourceId = i == 0 ? 1 : 7;
    item.format = i == 0 ? 0 : 5;  // I420 picture, RGBA board
    item.order = static_cast<int16_t>(i + 1);
    // Both layers cover the whole canvas. These fields are 16 bits and signed, so a side may be at
    // most 32767.
    item.srcW = item.dstW = static_cast<int16_t>(canvas.width);
    item.srcH = item.dstH = static_cast<int16_t>(canvas.height);
    item.clipRight = canvas.width;
    item.clipBottom = canvas.height;
  }
  return layout;
}

// Sources with an empty path are skipped. On failure those loaded earlier stay in `media`, so it
// should not be used then.
bool load_media(const MediaPaths& paths, MediaSources& media, std::string& error) {
  std::vector<uint8_t> bytes;
  struct VideoSource {
    const std::string* path;
    std::vector<MediaFrame>* frames;
    PictureSize size;
  };
  for (VideoSource v : {VideoSource{&paths.big_h264, &media.big_video, paths.big_size},
                        VideoSource{&paths.small_h264, &media.small_video, paths.small_size}}) {
    if (v.path->empty()) continue;
    if (!read_file(*v.path, bytes, error) || !cut_h264(bytes, *v.frames, error, v.size)) {
      error = *v.path + ": " + error;
      return false;
    }
  }
  // Set even without a document file, because the size of the page for document curves is taken
  // from here.
  media.doc_size = paths.doc_size;
  if (!paths.doc_units.empty()) {
    if (!read_file(paths.doc_units, bytes, error) ||
        !cut_kp_units(bytes, media.doc_video, error, paths.doc_size, document_layout(paths.doc_size))) {
      error = paths.doc_units + ": " + error;
      return false;
    }
  }
  if (!paths.aac.empty()) {
    if (!read_file(paths.aac, bytes, error) || !cut_adts(bytes, media.aac, media.aac_rate, error)) {
      error = paths.aac + ": " + error;
      return false;
    }
  }
  if (!paths.g711.empty()) {
    if (!read_file(paths.g711, bytes, error)) return false;
    cut_g711(bytes, media.g711);
  }
  return true;
}

bool write_recording(const std::string& root, const RecordingPlan& plan, const MediaSources& media,
                     WrittenRecording& out, std::string& error) {
  if (plan.participants < 1 || plan.participants > 9) {
    error = "participants must be 1 to 9";
    return false;
  }
  if (plan.version.empty() || plan.version[0] != 'V' || plan.meeting_id < 0) {
    error = "bad version or meeting id";
    return false;
  }
  if (media.big_video.empty() || (media.aac.empty() && media.g711.empty())) {
    error = "camera video and at least one audio source are needed";
    return false;
  }
  // A sender's clock may lie far from the recorder's, but its stamps stay
  // positive and well inside what a stamp holds.
  constexpr int64_t kLongestOffsetMs = int64_t{1} << 40;
  // The check against the start applies only when one is given: a start picked from the seed is at
  // least 1700000000000 ms, more than the longest offset of about 1.1 million million.
  for (int64_t offset : plan.sender_offsets_ms) {
    if (offset < -kLongestOffsetMs || offset > kLongestOffsetMs ||
        (offset < 0 && plan.begin_time_ms != 0 && plan.begin_time_ms <= static_cast<uint64_t>(-offset))) {
      error = "a sender clock offset of " + std::to_string(offset) + " ms is out of range";
      return false;
    }
  }
  // Reset only after the checks, so a refused plan leaves the caller's earlier result untouched.
  out = WrittenRecording{};
  out.directory = recording_directory(plan.version, plan.meeting_id);
  out.local_dir = root + out.directory;
  out.address = plan.version + "/127.0.0.1:0/" + std::to_string(plan.meeting_id);
  // The directory has to exist before the Writer opens its first stream in it.
  if (!make_dirs(out.local_dir, error)) return false;
  Writer writer(out.local_dir, plan, media, out);
  return writer.run(error);
}

}  // namespace recwriter
