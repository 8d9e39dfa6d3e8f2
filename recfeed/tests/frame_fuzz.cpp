// Fuzzes the frame side's intake of recorded messages: the input is a
// sequence of records (u8 selector, u16 length, bytes). The selector picks
// the message id (19, 88, 20, 1, 6040, 21, or an unknown one) and how far
// the tick moves; every record is followed by a delivery pass. Messages come
// as the push thread passes them, in records of one audio and one other
// stream (each named by its first message), so heads naming any other
// stream are refused and an input makes at most two receiver pairs (each
// carries megabytes of tables).
#include <cstring>
#include <vector>

#include "cmake/fuzz/fuzz_seeds.h"
#include "recfeed/frame_assembler.h"
#include "recfeed/media_wire.h"

namespace {

using namespace recfeed;

const int32_t kIds[8] = {kMsgVideoPacket, kMsgVideoPacket2, kMsgAudioPacket, kMsgKeyPath,
                         kMsgKeyFramePiece, kMsgIgnored21, 4711, kMsgVideoPacket};

class CountingOwner final : public IMEET_MRConverTool {
 public:
  int IMEET_MRConverTool_cb(const MRFrameInfo* f) override {
    // Touch every byte handed out: a read past a buffer shows under ASan.
    for (int32_t i = 0; i < f->length; ++i) sum += f->data[i];
    sum += f->frame->tick_time;
    return 0;
  }
  uint64_t sum = 0;
};

}  // namespace

// The stream of the records: that of the first message with a head.
struct Stream {
  bool known = false;
  uint32_t speaker = 0;
  uint32_t resid = 0;
  void take(const std::vector<uint8_t>& m, int32_t id) {
    if (id == kMsgKeyFramePiece) {
      KeyFrameMsgHead h;
      if (!read_key_frame_msg_head(m.data(), m.size(), h)) return;
      speaker = h.SpeakUser;
      resid = h.resid;
    } else {
      MeetInfoHead h;
      if (!read_meet_head(m.data(), m.size(), h)) return;
      speaker = h.SpeakUser;
      resid = h.resid;
    }
    known = true;
  }
};

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ManualMsTicks ticks(0xFFFFF000u);  // wraps within a few records
  Stream audio, other;
  CountingOwner owner;
  MEET_MRConverTool tool(ticks);
  tool.set_owner(&owner);
  size_t at = 0;
  std::vector<uint8_t> message;
  while (at + 3 <= size) {
    const uint8_t selector = data[at];
    const size_t length = std::min<size_t>(data[at + 1] | (data[at + 2] << 8), size - at - 3);
    at += 3;
    message.assign(data + at, data + at + length);
    at += length;
    const int32_t id = kIds[selector & 7];
    // As the push thread hands them: in records of two streams (audio and
    // the rest), each the stream its first message names.
    Stream& stream = id == kMsgAudioPacket ? audio : other;
    if (!stream.known) stream.take(message, id);
    MediaRecordInfo info{at, static_cast<uint32_t>(at), id, 0, true, stream.speaker,
                         stream.resid};
    tool.InputMediaData(&info, message.data(), static_cast<uint32_t>(message.size()));
    ticks.advance((selector >> 3) * 20u);
    tool.CheckTimeout();
  }
  return 0;
}
