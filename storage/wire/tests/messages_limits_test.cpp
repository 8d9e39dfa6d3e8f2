// Lengths and counts that a peer sends are checked before use: each case is
// a message that is well formed up to one field that lies.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "storage/wire/msg_admin.h"
#include "storage/wire/msg_data.h"
#include "storage/wire/msg_file.h"
#include "storage/wire/tests/wire_bytes.h"

namespace {

// blank makes an empty message of the type the bytes claim, so one loop can call unserialize
// through CmdHead for different message classes.
struct Hostile {
  std::string name;
  std::function<std::unique_ptr<CmdHead>()> blank;
  std::vector<uint8_t> bytes;
};

template <class T>
std::function<std::unique_ptr<CmdHead>()> blank_of() {
  return [] { return std::unique_ptr<CmdHead>(new T()); };
}

// Everything of a read response except the data itself. The run from the second u8 to fill(4, 0)
// is the 40-byte BlockDesc image, with section at its offset 24. Section 0 means no block is lent,
// so the data has to follow these fields.
Bytes read_resp_fields(uint32_t requested, uint32_t returned, uint64_t section) {
  Bytes b;
  b.u32(0).u8(0).u64(1).u64(0).u32(requested).u32(returned).u32(1).u16(1).u64(1)
      .u8(0).fill(7, 0).u64(0).u64(0).u64(section).u32(0).fill(4, 0).fill(144, 0);
  return b;
}

TEST(MessageLimits, LyingLengthsAndCountsAreParseErrors) {
  std::vector<Hostile> cases;
  {
    Bytes body = read_resp_fields(100, 100, 0);
    body.fill(99, 'd');  // one byte short of the returned length
    cases.push_back({"read data shorter than returned length", blank_of<FileReadResp>(), Bytes::message(18, 1, 1, body)});
  }
  // Section 7 means no data has to follow, so the row can fail only because 11 returned bytes
  // exceed the 10 requested.
  cases.push_back({"read returns more than asked", blank_of<FileReadResp>(),
                   Bytes::message(18, 1, 1, read_resp_fields(10, 11, 7))});
  {
    Bytes body;
    // All 130 * 40 = 5200 descriptor bytes are present, so the refusal must come from the count
    // itself and not from the end of the message.
    body.u32(0).u8(1).u64(1).u64(0).u32(1).u32(1).u32(130).u32(1).u16(1).u64(1).fill(130 * 40, 0);
    cases.push_back({"130 write descriptors", blank_of<FileWriteResp>(), Bytes::message(20, 1, 1, body)});
  }
  {
    Bytes body;
    // Three descriptors are announced but only two, 80 bytes, are there.
    body.u32(0).u8(1).u64(1).u64(0).u32(1).u32(1).u32(3).u32(1).u16(1).u64(1).fill(2 * 40, 0);
    cases.push_back({"descriptor count past the end", blank_of<FileWriteResp>(), Bytes::message(20, 1, 1, body)});
  }
  {
    Bytes body;
    // The 129 bytes are really sent, which separates the limit of 128 from the end check in the
    // next case.
    body.u32(0).str("x").u32(0).u32(0).u32(129).fill(129, 0);
    cases.push_back({"extended attribute over 128", blank_of<FileGetExtAttrResp>(), Bytes::message(34, 1, 1, body)});
  }
  {
    Bytes body;
    body.u32(0).str("x").u32(0).u32(0).u32(20).fill(19, 0);
    cases.push_back({"extended attribute past the end", blank_of<FileGetExtAttrResp>(), Bytes::message(34, 1, 1, body)});
  }
  {
    Bytes body;
    body.str("x").u32(0).u32(129).fill(129, 0);
    cases.push_back({"extended attribute write over 128", blank_of<FileSetExtAttrReq>(), Bytes::message(31, 1, 1, body)});
  }
  {
    Bytes body;
    body.u32(0).u8(1).u32(0x40000000).u32(0).fill(64, 0);
    cases.push_back({"listing count past the end", blank_of<DirGetContentResp>(), Bytes::message(6, 1, 1, body)});
  }
  {
    Bytes body;
    // At 16 bytes a ReleasePair, this count multiplies to 2^64, which is 0 in 64 bits. A check on
    // the plain product would let it pass.
    body.u64(1).u64(0x1000000000000000ull).fill(32, 0);
    cases.push_back({"release count past the end", blank_of<ReleaseBlockCmd>(), Bytes::message(41, 1, 1, body)});
  }
  {
    Bytes body;
    body.u32(0).u32(0xFFFFFFFF);
    cases.push_back({"string list count past the end", blank_of<GetBadReportResp>(), Bytes::message(50, 1, 1, body)});
  }
  {
    Bytes body;
    body.u32(300).u32(260).fill(260, 'p');
    cases.push_back({"path of 260 bytes", blank_of<DirCreateCmd>(), Bytes::message(1, 1, 1, body)});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = c.blank();
    XS_Buffer r(c.bytes.data(), static_cast<uint32_t>(c.bytes.size()));
    // EXPECT_THROW also accepts types derived from the one named; an exception of an unrelated
    // type fails the row.
    EXPECT_THROW(m->unserialize(r), XS_NoSpaceException);
  }
}

TEST(MessageLimits, ReadDataInSharedBlockNeedNotFollowTheFields) {
  // The message ends after the fields although 100 bytes are reported as returned; with section 0
  // the same body would be a parse error.
  const auto bytes = Bytes::message(18, 1, 1, read_resp_fields(100, 100, 7));
  FileReadResp resp;
  XS_Buffer r(bytes.data(), static_cast<uint32_t>(bytes.size()));
  ASSERT_NO_THROW(resp.unserialize(r));
  EXPECT_EQ(resp.block.section_handle, 7u);
  EXPECT_EQ(resp.returned_length, 100u);
}

TEST(MessageLimits, ListingCutToTheBufferStaysWellFormed) {
  DirGetContentResp full;
  full.result = 0;
  full.path = "d";
  for (int i = 0; i < 20; ++i) full.dirs.push_back({"dir" + std::to_string(i), static_cast<uint64_t>(i)});
  for (int i = 0; i < 20; ++i) full.files.push_back({"file" + std::to_string(i), 1, 2, 3, {}});
  // full is reused for each capacity, so dirs_written and files_written have to describe the
  // latest serialize call, not a running total.
  for (uint32_t capacity : {60u, 200u, 700u, 1000u, 4096u}) {
    SCOPED_TRACE(capacity);
    std::vector<uint8_t> buffer(capacity);
    XS_Buffer w(buffer.data(), capacity);
    full.serialize(w);
    DirGetContentResp back;
    // The reader sees only the bytes written, so the counts on the wire must match the entries
    // that fitted, not the 20 in each list.
    XS_Buffer r(buffer.data(), w.written());
    ASSERT_NO_THROW(back.unserialize(r));
    EXPECT_EQ(back.dirs.size(), full.dirs_written);
    EXPECT_EQ(back.files.size(), full.files_written);
    // Cutting drops entries from the end: those kept are the first ones, in their order.
    for (size_t i = 0; i < back.dirs.size(); ++i) EXPECT_EQ(back.dirs[i].name, full.dirs[i].name);
    for (size_t i = 0; i < back.files.size(); ++i) EXPECT_EQ(back.files[i].name, full.files[i].name);
    if (capacity == 4096u) {
      EXPECT_EQ(full.files_written, 20u);
    }
  }
}

TEST(MessageLimits, TooLongRequestsDoNotFitTheSendBuffer) {
  // Requests go out of a 512-byte buffer: two paths of 467 bytes together
  // cannot be expressed as strings of 259 at most, and 259 + 259 does not fit.
  FileMoveCmd move;
  // Two 4-byte string lengths and 467 characters take 475 bytes, which leaves 37 for the header
  // and the other fields. With 468 characters the message needs 513.
  move.source = std::string(259, 'a');
  move.destination = std::string(209, 'b');  // 468 characters in all
  std::vector<uint8_t> buffer(512);
  XS_Buffer w(buffer.data(), 512);
  EXPECT_THROW(move.serialize(w), XS_NoSpaceException);
  move.destination.pop_back();  // 467 fit
  // A new XS_Buffer over the same storage starts at position 0, so the failed attempt takes up no
  // room.
  XS_Buffer w2(buffer.data(), 512);
  EXPECT_NO_THROW(move.serialize(w2));
  EXPECT_EQ(w2.written(), 512u);
}

}  // namespace
