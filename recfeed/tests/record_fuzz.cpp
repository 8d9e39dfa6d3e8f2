// Fuzzes the parsing of a recording's outside data: the input is split into
// an index file and a data file of one stream, the index is loaded (entries
// checked, the layout timeline built), the streams at a few play times are
// located, and every record the index points at (and the records after the
// first) is read through the block cache and handed to the frame side as
// the push thread hands it. Storage is an in-memory tree whose completions
// run at once.
#include <cstring>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "cmake/fuzz/fuzz_seeds.h"
#include "recfeed/file_reader.h"
#include "recfeed/frame_assembler.h"
#include "recfeed/index_manager.h"
#include "recfeed/media_wire.h"
#include "recfeed/resource_manager.h"
#include "storage/common/sa_error.h"

namespace {

using namespace recfeed;

const char* const kDir = "/V2.0/64/123456";

class MemoryStorage final : public IStorageAccess {
 public:
  std::map<std::string, std::string> files;  // full path -> bytes

  int start(const std::string&) override { return 0; }
  void stop() override {}
  void asyn_open_file(const std::string& path, IOpenFileNT* nt, uint64_t context,
                      uint32_t) override {
    auto it = files.find(path);
    if (it == files.end()) {
      nt->on_open_file(static_cast<int>(sa_err::kNoEntry), path.c_str(), 0, 0, context);
      return;
    }
    handles_.push_back(path);
    nt->on_open_file(0, path.c_str(), handles_.size(), 0, context);
  }
  void asyn_read_file(uint64_t handle, uint64_t offset, uint32_t length, IReadFileNT* nt,
                      uint64_t context, uint32_t) override {
    if (handle == 0 || handle > handles_.size()) {
      nt->on_read_file(static_cast<int>(sa_err::kBadHandle), handle, nullptr, offset, length, 0,
                       context);
      return;
    }
    const std::string& bytes = files[handles_[handle - 1]];
    uint64_t available = offset < bytes.size() ? bytes.size() - offset : 0;
    uint32_t got = static_cast<uint32_t>(std::min<uint64_t>(available, length));
    nt->on_read_file(got < length ? static_cast<int>(sa_err::kEndOfFile) : 0, handle,
                     got == 0 ? nullptr : bytes.data() + offset, offset, length, got, context);
  }
  void asyn_close_file(uint64_t handle, ICloseFileNT* nt, uint64_t context, uint32_t) override {
    nt->on_close_file(0, handle, context);
  }
  void asyn_list_dir(const std::string& path, IContentDirNT* nt, uint64_t context,
                     uint32_t) override {
    VLDirContent content;
    std::string prefix = path + "/";
    for (const auto& [name, bytes] : files) {
      if (name.compare(0, prefix.size(), prefix) != 0) continue;
      std::string rest = name.substr(prefix.size());
      size_t slash = rest.find('/');
      VLDirContent::Entry entry;
      if (slash != std::string::npos) {
        entry.flags = VLDirContent::Entry::kDirectory;
        content.entries[rest.substr(0, slash)] = entry;
      } else {
        entry.file_len = bytes.size();
        content.entries[rest] = entry;
      }
    }
    nt->on_list_dir(0, path.c_str(), &content, context);
  }

 private:
  std::vector<std::string> handles_;
};

std::string index_record(uint64_t time, uint64_t offset, uint8_t key) {
  IndexRecord r;
  r.record_time = time;
  r.offset = offset;
  r.key_point = key;
  r.first = key;
  uint8_t bytes[kIndexRecordSize];
  encode_index_record(r, bytes);
  return std::string(reinterpret_cast<char*>(bytes), sizeof bytes);
}

std::string data_record(uint64_t time, const std::string& body, uint32_t message_id = 19) {
  DataRecordHeader h;
  h.resource_id = 100;
  h.message_id = message_id;
  h.record_time = time;
  h.body_length = static_cast<uint32_t>(body.size());
  h.user_id = 1001;
  uint8_t bytes[kDataHeaderSize];
  encode_data_header(h, bytes);
  return std::string(reinterpret_cast<char*>(bytes), sizeof bytes) + body;
}

// A key-frame message (6040) of the seeds' stream: piece `number` of
// `count` of key frame `frame`, embedding a video message whose head names
// `speaker` and whose piece head is cut to `media_head` bytes (10 whole).
std::string key_frame_record(uint64_t time, uint32_t frame, uint16_t number, uint16_t count,
                             uint32_t speaker, size_t media_head = 10) {
  WireBytes m;
  put_key_frame_msg_head(m, KeyFrameMsgHead{123456, 1001, 100});
  put_key_piece_head(m, KeyPieceHead{1, 2, 3, frame, number});
  MeetInfoHead meet;
  meet.SpeakUser = speaker;
  meet.meetid = 123456;
  meet.resid = 100;
  put_meet_head(m, meet);
  m.insert(m.end(), {static_cast<uint8_t>(number), 0, 0, 0, 0});  // FEC head: no group
  m.insert(m.end(), {static_cast<uint8_t>(number), 0});            // data extension
  WireBytes piece;
  put_key_piece_media_head(piece, PieceHead{number, 7, number, count, 40, 0});
  piece.resize(media_head);
  m.insert(m.end(), piece.begin(), piece.end());
  m.insert(m.end(), 40, 0x65);
  return data_record(time, std::string(m.begin(), m.end()), kMsgKeyFramePiece);
}

}  // namespace

// Input: u16 length of the index part, the index file, then the data file.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  size_t index_length = std::min<size_t>(data[0] | (data[1] << 8), size - 2);
  std::string index(reinterpret_cast<const char*>(data + 2), index_length);
  std::string records(reinterpret_cast<const char*>(data + 2 + index_length),
                      size - 2 - index_length);
  MemoryStorage storage;
  // The stream the data's first record names (its header is checked
  // against the folder): writer-made seeds keep their own stream.
  std::string stream = std::string(kDir) + "/1001_1_100";
  if (records.size() >= kDataHeaderSize) {
    const DataRecordHeader h = decode_data_header(reinterpret_cast<const uint8_t*>(records.data()));
    stream = std::string(kDir) + "/" +
             make_stream_dir_name({h.user_id, h.message_id == 20 ? kMediaAudio : kMediaVideo,
                                   h.resource_id});
  }
  storage.files[stream + "/1.idx"] = index;
  storage.files[stream + "/1.data"] = records;
  storage.files[std::string(kDir) + "/0_4_0/1.data"] = records;

  ResourceManager stats;
  FileReader reader(stats);
  FileReaderSettings settings;
  settings.read_unit = 8192;
  settings.concurrent_read_tasks = 2;
  RecordingName name;
  name.ip = "127.0.0.1";
  auto owned = std::make_unique<MemoryStorage>(storage);
  MemoryStorage* s = owned.get();
  reader.start(name, settings, std::move(owned), "");
  IndexManager manager;
  manager.start(*s, kDir, &reader);
  std::vector<uint64_t> offsets{0};
  {
    GMReadGuard guard(manager.lock());
    for (const auto& [key, entries] : manager.stream_index()) {
      for (const auto& [time, e] : entries) {
        if (offsets.size() < 32) offsets.push_back(e.offset);
      }
    }
  }
  // The streams at a few play times, as a seek asks for them.
  for (uint64_t t : {uint64_t{0}, uint64_t{1000}, manager.timeline().last_layout_end() / 2}) {
    std::vector<StreamGroup> groups;
    manager.get_stream_groups(t, DpSeekRequest{}, groups);
  }
  // Every body read goes to the frame side as the push thread hands it on.
  ManualMsTicks ticks(1000);
  MEET_MRConverTool tool(ticks);
  FetchGate* gate = new FetchGate;
  gate->AddRef();
  std::set<std::pair<uint32_t, uint32_t>> streams;  // user and resource of each record fed
  for (const std::string& file : {stream + "/1.data", std::string(kDir) + "/0_4_0/1.data"}) {
    for (uint64_t offset : offsets) {
      BodyRecord record;
      if (reader.get_body(file, offset, record, gate) == 0 && record.body.length != 0) {
        ReadData::MergedData merged;
        // As the push thread does: a body whose blocks do not hold its
        // length is skipped (logged by the reader).
        if (!record.body.merge_data(merged)) continue;
        streams.insert({record.user_id, record.resource_id});
        MediaRecordInfo info{record.record_time, 0, static_cast<int32_t>(record.message_id),
                             record.data_type, true, record.user_id, record.resource_id};
        tool.InputMediaData(&info, reinterpret_cast<const uint8_t*>(merged.data()),
                            record.body.length);
        ticks.advance(20);
        tool.CheckTimeout();
      }
    }
  }
  gate->Release();
  // Receivers only for the streams the records themselves belong to, never
  // one per speaker a damaged body names.
  if (tool.pair_count() > streams.size()) std::abort();
  return 0;
}

std::vector<std::vector<uint8_t>> fuzz_seeds() {
  const std::string index = index_record(1000, 0, 1) + index_record(1040, 60, 0) +
                            index_record(2500, 94, 0);
  const std::string records = data_record(1000, std::string(28, 'a')) + data_record(1040, "bb") +
                              data_record(2500, std::string(4196, 'c'));
  constexpr uint64_t kTop = ~uint64_t{0};
  // The damages a disk error or a hostile file makes: a 0xFF tail, zeroed
  // records, times at the top of the range, an offset past the data.
  const std::string damaged[] = {
      index,
      index + std::string(96, '\xFF'),
      index + std::string(128, '\0'),
      index + index_record(kTop, 0, 0),
      index + index_record(kTop - 3000, 0, 1) + index_record(kTop - 2000, 60, 0) +
          index_record(kTop - 1, 94, 0),
      index + index_record(1500, uint64_t{1} << 40, 0),
  };
  std::vector<std::vector<uint8_t>> seeds;
  auto add = [&seeds](const std::string& part, const std::string& data) {
    std::string input;
    input.push_back(static_cast<char>(part.size() & 0xff));
    input.push_back(static_cast<char>(part.size() >> 8));
    input += part + data;
    seeds.emplace_back(input.begin(), input.end());
  };
  for (const std::string& part : damaged) add(part, records);
  // Key-frame messages: a whole key frame of two pieces, then damaged ones
  // (another speaker embedded, a piece head cut short, a piece count of 0).
  std::string key_records;
  std::string key_index;
  const std::string key_bodies[] = {
      key_frame_record(1000, 5, 0, 2, 1001),     key_frame_record(1040, 5, 1, 2, 1001),
      key_frame_record(1080, 6, 0, 1, 777777),   key_frame_record(1120, 7, 0, 1, 1001, 4),
      key_frame_record(1160, 8, 0, 0, 1001),
  };
  for (size_t i = 0; i < std::size(key_bodies); ++i) {
    key_index += index_record(1000 + 40 * i, key_records.size(), i == 0 ? 1 : 0);
    key_records += key_bodies[i];
  }
  add(key_index, key_records);
  return seeds;
}
