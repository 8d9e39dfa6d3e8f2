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
