// Golden bytes for every message class: each case builds an object with
// distinct values, serializes it and compares with bytes written out by
// hand, then parses those bytes into a fresh object and serializes that
// again. Every proper prefix of a message must be refused, never over-read.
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

// Fixed values replace the request number and the drawn tag, so the golden bytes are the same in
// each run. The four bytes differ, which exposes a wrong byte order: on the wire they are 44 33 22
// 11.
constexpr uint32_t kId = 0x11223344;
constexpr uint32_t kTag = 0x1234;

// Creates a message of either kind: a class whose constructor takes a command code gets the code,
// while a class with a fixed command is default-constructed and the code is ignored.
template <class T>
std::unique_ptr<T> make(uint32_t code = 0) {
  std::unique_ptr<T> m;
  // The choice is made at compile time and the branch not taken is discarded, so T needs only one
  // of the two constructors.
  if constexpr (std::is_constructible_v<T, uint32_t>) {
    m = std::make_unique<T>(code);
  } else {
    m = std::make_unique<T>();
  }
  m->cmd_id = kId;
  // Overwrites the tag that the constructor drew from the generator, which would otherwise change
  // the header bytes.
  m->passwd = kTag;
  return m;
}

// Counts up from the first value, so 0x40 gives 40, 41 and so on to 4F. A shifted or swapped byte
// then shows in the comparison.
InlineAttr inline_bytes(uint8_t first) {
  InlineAttr a;
  for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<uint8_t>(first + i);
  return a;
}

// The expected wire form of inline_bytes() with the same argument: 16 plain bytes with no count in
// front. The 16 is written out here and not taken from InlineAttr, so a change of that type's size
// makes the tests fail.
Bytes inline_wire(uint8_t first) {
  Bytes b;
  for (uint8_t i = 0; i < 16; ++i) b.u8(static_cast<uint8_t>(first + i));
  return b;
}

// One message class with its expected bytes. The objects are made by functions, so each test, and
// each prefix within a test, starts from a fresh one.
struct Case {
  std::string name;
  std::function<std::unique_ptr<CmdHead>()> build;  // the object with values
  std::function<std::unique_ptr<CmdHead>()> blank;  // a fresh object to parse into
  std::vector<uint8_t> golden;                      // the whole message
  // These bytes are part of golden but not of what serialize() writes; unserialize() must leave
  // exactly this many unread.
  uint32_t trailing = 0;  // bytes behind the fields that the sender adds itself
  // When set, the prefix test stops at the end of the fields, because a shorter tail is still a
  // valid message.
  bool open_tail = false;  // the last part is "all that remains" (write data)
};

// With the default code 0, the parsed object starts with a command type that differs from the
// golden one. It can serialize to the same bytes again only if unserialize() took the type from
// the header.
template <class T>
std::function<std::unique_ptr<CmdHead>()> blank_of(uint32_t code = 0) {
  return [code] { return std::unique_ptr<CmdHead>(make<T>(code)); };
}

// Both table tests build this list anew and walk through all of it, so a message class added here
// is covered by the layout test and the prefix test at once. Where fields of equal width are
// neighbours, give them different values, or a swap of the two goes unnoticed.
std::vector<Case> cases() {
  std::vector<Case> c;

  // The result is not set here, so the 300 in front of the path is the constructor's default. It
  // is sent even though this is a request.
  c.push_back({"DirCreateCmd",
               [] { auto m = make<DirCreateCmd>(SA_CREATE_DIR_REQ); m->path = "/rec/a"; return std::unique_ptr<CmdHead>(std::move(m)); },
               blank_of<DirCreateCmd>(),
               Bytes::message(1, kId, kTag, Bytes().u32(300).str("/rec/a"))});
  // A new DirDelCmd starts with result 0 and not 300, so an explicit 39 shows that the field
  // itself is written.
  c.push_back({"DirDelCmd resp",
               [] { auto m = make<DirDelCmd>(SA_DEL_DIR_RESP); m->result = 39; m->path = "d"; m->delete_flag = 1; return std::unique_ptr<CmdHead>(std::move(m)); },
               blank_of<DirDelCmd>(),
               Bytes::message(4, kId, kTag, Bytes().u32(39).str("d").u8(1))});
  // Strings of one, two and three characters make both a swapped order and a wrong length visible.
  c.push_back({"DirGetContentReq",
               [] { auto m = make<DirGetContentReq>(); m->path = "p"; m->resume_dir = "rd"; m->resume_file = "rf3"; return std::unique_ptr<CmdHead>(std::move(m)); },
               blank_of<DirGetContentReq>(),
               Bytes::message(5, kId, kTag, Bytes().str("p").str("rd").str("rf3"))});
  // Both counts stand together before the first entry: 2 directories, 1 file, then the two
  // directories and the file. A reader has to keep the file count until it has passed the
  // directories.
  c.push_back({"DirGetContentResp",
               [] {
                 auto m = make<DirGetContentResp>();
                 m->result = 0; m->complete = 0; m->path = "dir";
                 // Two directories against one file reveal counts written in the wrong order.
                 m->dirs = {{"a", 1}, {"bb", 2}};
                 m->files = {{"f", 3, 4, 5, inline_bytes(0x40)}};
                 return std::unique_ptr<CmdHead>(std::move(m));
               },
               blank_of<DirGetContentResp>(),
               Bytes::message(6, kId, kTag, Bytes().u32(0).u8(0).str("dir").u32(2).u32(1)
                                                .str("a").u64(1).str("bb").u64(2)
                                                .str("f").u64(3).u64(4).u64(5).raw(inline_wire(0x40).bytes()))});
  c.push_back({"DirGetStatisticReq",
               [] { auto m = make<DirGetStatisticReq>(); m->path = "s"; return std::unique_ptr<CmdHead>(std::move(m)); },
               blank_of<DirGetStatisticReq>(), Bytes::message(7, kId, kTag, Bytes().str("s"))});
  // The four numbers are not equally wide: 10 and 20 take 8 bytes each, 30 and 40 take 4, which
  // makes 24 bytes.
  c.push_back({"DirGetStatisticResp",
               [] { auto m = make<DirGetStatisticResp>(); m->result = 0; m->path = "s"; m->statistic = {10, 20, 30, 40}; return std::unique_ptr<CmdHead>(std::move(m)); },
               blank_of<DirGetStatisticResp>(),
               Bytes::message(8, kId, kTag, Bytes().u32(0).str("s").u64(10).u64(20).u32(30).u32(40))});
  c.push_back({"FileCreateCmd",
               [] {
                 auto m = make<FileCreateCmd>(SA_CREATE_FILE_REQ);
                 // 0x100000000 needs 33 bits, so a length cut to 32 bits would appear as 0.
                 m->path = "f"; m->file_length = 0x100000000; m->create_kind = 2; m->inline_present = 1; m->handle = 0;
                 m->instance_id = 0xABCDEF0123456789; m->process_id = 4242; m->file_type = 7;
                 // The strategy takes 24 bytes on the wire: the two flags, 2 zero bytes, the
                 // 4-byte type, the 8-byte period and 8 more zero bytes.
                 m->strategy.only_in_cache = 1; m->strategy.expired_access = 1; m->strategy.expire_type = 3;
                 // The period -1 must fill all 8 bytes with 0xFF; widened without its sign, the
                 // upper four would be 0. create_flag is set to 0 because a new object starts with
                 // 1, so the zero byte proves that the field is written.
                 m->strategy.expire_period = -1; m->open_value = 9; m->create_flag = 0; m->inline_attr = inline_bytes(1);
                 return std::unique_ptr<CmdHead>(std::move(m));
               },
               blank_of<FileCreateCmd>(),
               Bytes::message(9, kId, kTag, Bytes().u32(300).str("f").u64(0x100000000).u8(2).u8(1).u64(0)
                                                .u64(0xABCDEF0123456789).u32(4242).u32(7)
                                                .u8(1).u8(1).u16(0).u32(3).u64(~0ull).u32(0).u32(0)
                                                .u32(9).u8(0).raw(inline_wire(1).bytes()))});
  // The value 2 shows that delete_flag travels as a number; a conversion to bool would turn it
  // into 1.
  c.push_back({"FileDeleteCmd",
               [] { auto m = make<FileDeleteCmd>(SA_DEL_FILE_REQ); m->path = "x"; m->delete_flag = 2; return std::unique_ptr<CmdHead>(std::move(m)); },
               blank_of<FileDeleteCmd>(), Bytes::message(11, kId, kTag, Bytes().u32(300).str("x").u8(2))});
  // Results and handles are two separate lists, each with its own count, and the path stands
  // between them. The handle list therefore cannot reuse the first count, even though both are 2
  // here.
  c.push_back({"FileOpenCmd resp",
               [] {
                 auto m = make<FileOpenCmd>(SA_OPEN_FILE_RESP);
                 m->results = {0, 5}; m->path = "o"; m->handles = {77, 78}; m->process_id = 3; m->owner_id = 4;
                 m->open_value = 5; m->targets = {addr_v4(0x7F000001, 9000)}; m->cluster = 1;
                 return std::unique_ptr<CmdHead>(std::move(m));
               },
               blank_of<FileOpenCmd>(),
               Bytes::message(14, kId, kTag, Bytes().u32(2).u32(0).u32(5).str("o").u32(2).u64(77).u64(78).u32(3).u64(4)
                                                 .u32(5).u32(1).addr(0x7F000001, 9000).u8(1))});
  // The body has no path and a fixed size: 4 bytes of result, 8 of handle and 8 of instance id
  // make 20.
  c.push_back({"FileCloseCmd",
               [] { auto m = make<FileCloseCmd>(SA_CLOSE_FILE_REQ); m->handle = 5; m->instance_id = 6; return std::unique_ptr<CmdHead>(std::move(m)); },
               blank_of<FileCloseCmd>(), Bytes::message(15, kId, kTag, Bytes().u32(300).u64(5).u64(6))});
  c.push_back({"FileFlushCmd",
               [] { auto m = make<FileFlushCmd>(SA_FLUSH_FILE_REQ); m->path = "f"; m->offset = 1; m->length = 2; return std::unique_ptr<CmdHead>(std::move(m)); },
               blank_of<FileFlushCmd>(), Bytes::message(21, kId, kTag, Bytes().u32(300).str("f").u64(1).u64(2))});
  // Source comes before destination; their different lengths expose an exchange of the two.
  c.push_back({"FileMoveCmd",
               [] { auto m = make<FileMoveCmd>(SA_MOVE_FILE_REQ); m->source = "a"; m->destination = "bc"; m->move_flag = 1; return std::unique_ptr<CmdHead>(std::move(m)); },
               blank_of<FileMoveCmd>(), Bytes::message(23, kId, kTag, Bytes().u32(300).str("a").str("bc").u8(1))});
  c.push_back({"FileSetEndCmd",
               [] {
                 auto m = make<FileSetEndCmd>(SA_SET_ENF_OF_FILE_REQ);
                 // The two flag bytes lie next to each other, so they get different values:
                 // inline_present 1, then cluster 0.
                 m->path = "e"; m->end_of_file = 4096; m->inline_present = 1; m->cluster = 0; m->inline_attr = inline_bytes(0x10);
                 return std::unique_ptr<CmdHead>(std::move(m));
               },
               blank_of<FileSetEndCmd>(),
               Bytes::message(25, kId, kTag, Bytes().u32(300).str("e").u64(4096).u8(1).u8(0).raw(inline_wire(0x10).bytes()))});
  // All 16 attribute bytes are sent although length says 6, so the message size does not depend on
  // offset or length.
  c.push_back({"FileSetAttrReq",
               [] {
                 auto m = make<FileSetAttrReq>();
                 m->path = "a"; m->offset = 10; m->length = 6; m->cluster = 1; m->cluster_option = 2; m->bytes = inline_bytes(0x20);
                 return std::unique_ptr<CmdHead>(std::move(m));
               },
               blank_of<FileSetAttrReq>(),
               Bytes::message(27, kId, kTag, Bytes().str("a").u32(10).u32(6).u8(1).u8(2).raw(inline_wire(0x20).bytes()))});
  // The response has another layout than FileSetAttrReq: a result leads, two 4-byte values follow
  // the path, and there is one flag byte where the request has two.
  c.push_back({"FileSetAttrResp",
               [] {
                 auto m = make<FileSetAttrResp>();
                 m->result = 0; m->path = "a"; m->value_a = 1; m->value_b = 2; m->cluster = 1; m->inline_attr = inline_bytes(0x30);
                 return std::unique_ptr<CmdHead>(std::move(m));
               },
               blank_of<FileSetAttrResp>(),
               Bytes::message(28, kId, kTag, Bytes().u32(0).str("a").u32(1).u32(2).u8(1).raw(inline_wire(0x30).bytes()))});
  c.push_back({"FileGetAttrReq",
               [] { auto m = make<FileGetAttrReq>(); m->path = "g"; return std::unique_ptr<CmdHead>(std::move(m)); },
               blank_of<FileGetAttrReq>(), Bytes::message(29, kId, kTag, Bytes().str("g"))});
  // Here the path comes last, behind all the attributes, while FileSetAttrResp has it right after
  // the result.
  c.push_back({"FileGetAttrResp",
               [] {
                 auto m = make<FileGetAttrResp>();
                 m->result = 0; m->path = "g";
                 // The values repeat the digits of the member names, so a wrong position can be
                 // read off a failed comparison: 0x132 belongs to value32.
                 m->attr.length = 0x108; m->attr.value16 = 0x116; m->attr.value24 = 0x124; m->attr.value32 = 0x132;
                 // Wire order is not the order of the numbers in the names: value68 precedes the
                 // three flags and value40, and flag1 follows them. value68 takes 4 bytes, the
                 // other values 8.
                 m->attr.value68 = 0x168; m->attr.entry_flag = 0xA0; m->attr.flag2 = 0xA2; m->attr.flag48 = 0xA8;
                 m->attr.value40 = 0x140; m->attr.flag1 = 0xA1; m->attr.inline_attr = inline_bytes(0x50);
                 return std::unique_ptr<CmdHead>(std::move(m));
               },
               blank_of<FileGetAttrResp>(),
               Bytes::message(30, kId, kTag, Bytes().u32(0).u64(0x108).u64(0x116).u64(0x124).u64(0x132).u32(0x168)
                                                 .u8(0xA0).u8(0xA2).u8(0xA8).u64(0x140).u8(0xA1)
                                                 .raw(inline_wire(0x50).bytes()).str("g"))});
  // No length is set by hand; the 3 on the wire comes from the size of value and stands directly
  // before its bytes.
  c.push_back({"FileSetExtAttrReq",
               [] { auto m = make<FileSetExtAttrReq>(); m->path = "x"; m->offset = 120; m->value = {1, 2, 3}; return std::unique_ptr<CmdHead>(std::move(m)); },
               blank_of<FileSetExtAttrReq>(), Bytes::message(31, kId, kTag, Bytes().str("x").u32(120).u32(3).u8(1).u8(2).u8(3))});
  c.push_back({"FileSetExtAttrResp",
               [] { auto m = make<FileSetExtAttrResp>(); m->result = 0; m->path = "x"; m->value1 = 8; m->value2 = 9; return std::unique_ptr<CmdHead>(std::move(m)); },
               blank_of<FileSetExtAttrResp>(), Bytes::message(32, kId, kTag, Bytes().u32(0).str("x").u32(8).u32(9))});
  c.push_back({"FileGetExtAttrReq",
               [] { auto m = make<FileGetExtAttrReq>(); m->path = "x"; m->offset = 4; m->length = 12; return std::unique_ptr<CmdHead>(std::move(m)); },
               blank_of<FileGetExtAttrReq>(), Bytes::message(33, kId, kTag, Bytes().str("x").u32(4).u32(12))});
  {
    // The last argument of message() stands for three data bytes that are not in the body passed
    // to it. They are appended by hand on the next line.
    std::vector<uint8_t> golden = Bytes::message(34, kId, kTag, Bytes().u32(0).str("x").u32(4).u32(0).u32(3), 3);
    golden.insert(golden.end(), {0xD1, 0xD2, 0xD3});
    // The data is counted by data_length and open_tail stays off. A message cut inside the three
    // bytes must therefore be refused, although unserialize() itself leaves them unread for its
    // caller.
    c.push_back({"FileGetExtAttrResp",
                 [] { auto m = make<FileGetExtAttrResp>(); m->result = 0; m->path = "x"; m->value = 4; m->data_length = 3; return std::unique_ptr<CmdHead>(std::move(m)); },
                 blank_of<FileGetExtAttrResp>(), golden, 3});
  }
  c.push_back({"FileReadReq",
               [] {
                 auto m = make<FileReadReq>();
                 // Eight different bytes in the handle expose a wrong byte order. Offset and
                 // length are both 1048576, but the offset takes 8 bytes and the length 4.
                 m->local = 1; m->handle = 0x0102030405060708; m->offset = 1 << 20; m->length = 1048576; m->numa_node = 1;
                 // New requests start with cache 1 and priority 2, so 0 and 3 prove that the
                 // fields are written and not just their defaults.
                 m->cache = 0; m->preread_block_size = 4096; m->priority = 3; m->force_check = 1;
                 return std::unique_ptr<CmdHead>(std::move(m));
               },
               blank_of<FileReadReq>(),
               Bytes::message(17, kId, kTag, Bytes().u8(1).u64(0x0102030405060708).u64(1 << 20).u32(1048576).u8(1).u8(0)
                                                 .u32(4096).u32(3).u8(1))});
  {
    // The block description within this body takes 40 bytes: the node byte, 7 zero bytes, three
    // 8-byte values, the 4-byte size and 4 zero bytes. The filler is part of the layout, and
    // leaving it out would shift the timing values.
    Bytes body;
    body.u32(302).u8(1).u64(9).u64(100).u32(10).u32(3).u32(555).u16(4).u64(0xCAFE)
        .u8(0).fill(7, 0).u64(0xB10C).u64(0).u64(0).u32(1048576).fill(4, 0);
    // 18 values of 8 bytes make 144 bytes, and each slot has its own number, from 0 to 17000.
    for (int i = 0; i < 18; ++i) body.u64(static_cast<uint64_t>(i) * 1000);
    std::vector<uint8_t> golden = Bytes::message(18, kId, kTag, body, 3);
    golden.insert(golden.end(), {'a', 'b', 'c'});
    c.push_back({"FileReadResp",
                 [] {
                   auto m = make<FileReadResp>();
                   // requested_length 10 and returned_length 3 differ on purpose of the
                   // comparison: they are neighbours of equal width, so a swap would otherwise
                   // pass.
                   m->result = 302; m->release = 1; m->handle = 9; m->offset = 100; m->requested_length = 10;
                   m->returned_length = 3; m->service_pid = 555; m->slots_per_view = 4; m->service_instance = 0xCAFE;
                   m->block.block_address = 0xB10C; m->block.block_size = 1048576;
                   // All slots are overwritten, because a new object does not start with zeros
                   // everywhere: slots 0 and 9 already hold a value.
                   for (int i = 0; i < 18; ++i) m->timing[i] = static_cast<uint64_t>(i) * 1000;
                   // data_length has no word of its own in this body. It matches the three
                   // trailing bytes that message() is told about, and equals returned_length here.
                   m->data_length = 3;
                   return std::unique_ptr<CmdHead>(std::move(m));
                 },
                 blank_of<FileReadResp>(), golden, 3});
  }
  {
    // write_option and caller_flag are not set by the builder, so 0xFFFFFFFF and the final 1 are
    // their defaults. Handles and targets are two lists, each with its own count of 1.
    std::vector<uint8_t> golden = Bytes::message(19, kId, kTag, Bytes().u8(0).u64(4096).u8(0).u32(60).u32(0xFFFFFFFF).u8(0)
                                                              .u32(1).u64(31).u32(1).addr(0x0A000001, 7000).u8(1), 60);
    golden.insert(golden.end(), 60, 0x5A);
    // open_tail is set, since the write data is whatever remains behind the fields. A cut inside
    // the 60 bytes looks like a message with less data, so only cuts within the fields are
    // expected to throw.
    c.push_back({"FileWriteReq",
                 [] {
                   auto m = make<FileWriteReq>();
                   m->offset = 4096; m->total_length = 60; m->handles = {31}; m->targets = {addr_v4(0x0A000001, 7000)};
                   m->data_length = 60;
                   return std::unique_ptr<CmdHead>(std::move(m));
                 },
                 blank_of<FileWriteReq>(), golden, 60, true});
  }
  {
    // The block count 2 stands before the service's process id, slot count and instance id, and
    // the blocks themselves follow after these. The reader must hold the count until then.
    Bytes body;
    body.u32(1).u32(0).u8(1).u64(31).u64(4096).u32(60).u32(60).u32(2).u32(555).u16(4).u64(0xCAFE);
    // Each block gets its own numbers: block 1 has 16, 32 and 64, block 2 has 32, 64 and 128. At
    // 40 bytes each they add 80 bytes, and the builder below repeats the same formula.
    for (uint64_t b = 1; b <= 2; ++b) body.u8(static_cast<uint8_t>(b)).fill(7, 0).u64(b * 16).u64(b * 32).u64(b * 64).u32(1048576).fill(4, 0);
    c.push_back({"FileWriteResp",
                 [] {
                   auto m = make<FileWriteResp>();
                   m->results = {0}; m->shared = 1; m->handle = 31; m->offset = 4096; m->requested_length = 60;
                   m->actual_length = 60; m->service_pid = 555; m->slots_per_view = 4; m->service_instance = 0xCAFE;
                   for (uint64_t b = 1; b <= 2; ++b) {
                     BlockDesc d;
                     d.numa_node = static_cast<uint8_t>(b); d.block_address = b * 16; d.view_offset = b * 32;
                     // The wire order is address, view offset, section handle; the factors 16, 32
                     // and 64 make an exchange of these 8-byte values visible.
                     d.section_handle = b * 64; d.block_size = 1048576;
                     m->blocks.push_back(d);
                   }
                   return std::unique_ptr<CmdHead>(std::move(m));
                 },
                 blank_of<FileWriteResp>(), Bytes::message(20, kId, kTag, body)});
  }
  // One pair: body length 8 + 8 + 16 = 32.
  c.push_back({"ReleaseBlockCmd",
               [] { auto m = make<ReleaseBlockCmd>(); m->instance_id = 0x77; m->pairs = {{5, 0xB10C}}; return std::unique_ptr<CmdHead>(std::move(m)); },
               blank_of<ReleaseBlockCmd>(),
               {32, 0, 0, 0, 41, 0, 0, 0, 0x74, 0x9C, 2, 0, 0x44, 0x33, 0x22, 0x11, 0x34, 0x12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                0x77, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0, 0x0C, 0xB1, 0, 0, 0, 0, 0, 0}});
  c.push_back({"GetFMReq",
               [] { auto m = make<GetFMReq>(); m->resume_section = 0x99; return std::unique_ptr<CmdHead>(std::move(m)); },
               blank_of<GetFMReq>(), Bytes::message(51, kId, kTag, Bytes().u64(0x99))});
  // slots_per_view is written behind the records as the last 2 bytes, so its position depends on
  // the number of records.
  c.push_back({"GetFMResp",
               [] {
                 auto m = make<GetFMResp>();
                 m->finished = 1; m->service_instance = 2; m->service_pid = 3; m->records = {{1, 0x500}}; m->slots_per_view = 8;
                 return std::unique_ptr<CmdHead>(std::move(m));
               },
               blank_of<GetFMResp>(), Bytes::message(52, kId, kTag, Bytes().u8(1).u64(2).u32(3).u32(1).u64(1).u64(0x500).u16(8))});
  // The keep-alive is 40 bytes: body length 8, cmd_id 0, the instance id.
  c.push_back({"KeepConnetionAlive",
               [] { auto m = make<KeepConnetionAlive>(); m->cmd_id = 0; m->instance_id = 0x0102030405060708; return std::unique_ptr<CmdHead>(std::move(m)); },
               blank_of<KeepConnetionAlive>(),
               {8, 0, 0, 0, 42, 0, 0, 0, 0x74, 0x9C, 2, 0, 0, 0, 0, 0, 0x34, 0x12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                8, 7, 6, 5, 4, 3, 2, 1}});
  // The second, all-zero address is the member called unused. It still takes its place on the
  // wire, and leaving it out would shorten the body.
  c.push_back({"ShakeHandReq",
               [] { auto m = make<ShakeHandReq>(); m->service = addr_v4(0x7F000001, 8000); return std::unique_ptr<CmdHead>(std::move(m)); },
               blank_of<ShakeHandReq>(), Bytes::message(43, kId, kTag, Bytes().addr(0x7F000001, 8000).addr(0, 0))});
  // The key is followed by an all-zero address, as in the request, and only then by the count 2
  // and the list. The key appears again as the first list entry because the builder puts it there,
  // not because serialize() adds it.
  c.push_back({"ShakeHandResp",
               [] {
                 auto m = make<ShakeHandResp>();
                 m->key = addr_v4(0x7F000001, 8000);
                 m->addresses = {addr_v4(0x7F000001, 8000), addr_v4(0x7F000002, 8001)};
                 return std::unique_ptr<CmdHead>(std::move(m));
               },
               blank_of<ShakeHandResp>(),
               Bytes::message(44, kId, kTag, Bytes().addr(0x7F000001, 8000).addr(0, 0).u32(2).addr(0x7F000001, 8000).addr(0x7F000002, 8001))});
  c.push_back({"DiskRemoveCmd",
               [] { auto m = make<DiskRemoveCmd>(SA_REMOVE_DISK_REQ); m->disk_name = "d1"; return std::unique_ptr<CmdHead>(std::move(m)); },
               blank_of<DiskRemoveCmd>(), Bytes::message(35, kId, kTag, Bytes().u32(300).str("d1"))});
  // Built with the response code, so the result is set to 0 explicitly; otherwise the default
  // would be written.
  c.push_back({"DiskAddCmd",
               [] { auto m = make<DiskAddCmd>(SA_ADD_DISK_RESP); m->result = 0; m->disk_name = "d2"; return std::unique_ptr<CmdHead>(std::move(m)); },
               blank_of<DiskAddCmd>(), Bytes::message(38, kId, kTag, Bytes().u32(0).str("d2"))});
  // The disk is given by a 4-byte number, while DiskRemoveCmd and DiskAddCmd send a name.
  c.push_back({"DiskReplaceCmd",
               [] { auto m = make<DiskReplaceCmd>(SA_REPLACE_DISK_REQ); m->disk_number = 4; return std::unique_ptr<CmdHead>(std::move(m)); },
               blank_of<DiskReplaceCmd>(), Bytes::message(39, kId, kTag, Bytes().u32(300).u32(4))});
  // Disks 1 and 3: the count 2 and the bytes 1 and 3.
  c.push_back({"MakeDisksNormalReq",
               [] { auto m = make<MakeDisksNormalReq>(); m->disks = {1, 3}; return std::unique_ptr<CmdHead>(std::move(m)); },
               blank_of<MakeDisksNormalReq>(), Bytes::message(69, kId, kTag, Bytes().u32(2).u8(1).u8(3))});
  c.push_back({"MakeDisksNormalResp",
               [] { auto m = make<MakeDisksNormalResp>(); m->result = 0; return std::unique_ptr<CmdHead>(std::move(m)); },
               blank_of<MakeDisksNormalResp>(), Bytes::message(70, kId, kTag, Bytes().u32(0))});
  // The body is empty, so the message is the 32-byte header alone and the prefix test has only
  // header cuts to try.
  c.push_back({"GetLocalSvrKeyListenAddrReq", [] { return std::unique_ptr<CmdHead>(make<GetLocalSvrKeyListenAddrReq>()); },
               blank_of<GetLocalSvrKeyListenAddrReq>(), Bytes::message(45, kId, kTag, Bytes())});
  c.push_back({"GetLocalSvrKeyListenAddrResp",
               [] { auto m = make<GetLocalSvrKeyListenAddrResp>(); m->key = addr_v4(0x7F000001, 8000); return std::unique_ptr<CmdHead>(std::move(m)); },
               blank_of<GetLocalSvrKeyListenAddrResp>(), Bytes::message(46, kId, kTag, Bytes().addr(0x7F000001, 8000))});
  c.push_back({"GetServerRunInfoReq", [] { return std::unique_ptr<CmdHead>(make<GetServerRunInfoReq>()); },
               blank_of<GetServerRunInfoReq>(), Bytes::message(47, kId, kTag, Bytes())});
  {
    // The largest message of the table. Lists and fixed tables are mixed in it, so the order of
    // the parts matters more than elsewhere: flags, summary, totals, counts, fixed records,
    // address, disks, details, and last the per-command tables.
    Bytes body;
    // The two single bytes of 1 behind 1000 and 500 are the counts of disks and details. Their
    // entries start only after the fixed records and the address, so both counts have to be kept
    // until then.
    body.u32(0).u8(1).u8(2).u8(3).u32(4)
        .u32(5).u32(6).u32(100).u32(200).fill(8, 0).u32(300).u32(400).fill(8, 0).u32(7).u32(8).u8(9).fill(3, 0)
        .u64(1000).u64(500).u8(1).u8(1).u32(11).u32(12).u32(13).u32(14).u32(15).fill(92, 0xAA).fill(92, 0xBB).u64(16)
        .addr(0x7F000001, 8000)
        .u8(2).u8(0xFF).fill(6, 0).u64(900).u64(400)
        .u32(1).u32(2).fill(8, 0).u32(3).u32(4).fill(8, 0).u32(5).u32(6).u8(2).fill(3, 0);
    // 71 slots cover the command codes 0 to 70. The first table uses 8 bytes per slot and the
    // other two use 4, so together they take 71 * 16 = 1136 bytes.
    for (uint32_t i = 0; i < 71; ++i) body.u64(i);
    for (uint32_t i = 0; i < 71; ++i) body.u32(i + 1000);
    for (uint32_t i = 0; i < 71; ++i) body.u32(i + 2000);
    c.push_back({"GetServerRunInfoResp",
                 [] {
                   auto m = make<GetServerRunInfoResp>();
                   auto& i = m->info;
                   m->result = 0; i.flag_a = 1; i.flag_b = 2; i.flag_c = 3; i.value = 4;
                   // The summary's total has the same 44-byte form as a detail entry: two speeds,
                   // 8 zero bytes, two operation rates, 8 zero bytes, two values, the disk number
                   // and 3 zero bytes.
                   i.summary.value0 = 5; i.summary.value4 = 6; i.summary.total.read_speed = 100; i.summary.total.write_speed = 200;
                   i.summary.total.read_iops = 300; i.summary.total.write_iops = 400; i.summary.total.value32 = 7;
                   i.summary.total.value36 = 8; i.summary.total.disk_number = 9;
                   i.total_bytes = 1000; i.free_bytes = 500; i.values = {11, 12, 13, 14, 15};
                   // Different fill bytes keep the two 92-byte records apart, which have no other
                   // structure to tell them by.
                   i.record1.fill(0xAA); i.record2.fill(0xBB); i.value3 = 16; i.address = addr_v4(0x7F000001, 8000);
                   // State -1 becomes the single byte 0xFF. With 6 zero bytes behind it and the
                   // two 8-byte sizes, a disk entry takes 24 bytes.
                   DiskEntry d; d.disk_number = 2; d.state = -1; d.total_bytes = 900; d.free_bytes = 400;
                   i.disks = {d};
                   DiskDetailEntry e; e.read_speed = 1; e.write_speed = 2; e.read_iops = 3; e.write_iops = 4; e.value32 = 5;
                   e.value36 = 6; e.disk_number = 2;
                   i.details = {e};
                   // The offsets 1000 and 2000 keep the tables distinct, so writing one in place
                   // of another cannot match.
                   for (uint32_t k = 0; k < 71; ++k) { i.per_cmd1[k] = k; i.per_cmd2[k] = k + 1000; i.per_cmd3[k] = k + 2000; }
                   return std::unique_ptr<CmdHead>(std::move(m));
                 },
                 blank_of<GetServerRunInfoResp>(), Bytes::message(48, kId, kTag, body)});
  }
  c.push_back({"GetBadReportReq", [] { return std::unique_ptr<CmdHead>(make<GetBadReportReq>()); },
               blank_of<GetBadReportReq>(), Bytes::message(49, kId, kTag, Bytes())});
  // The count stands before the names, and the names differ in length, so a reader that assumes
  // equal sizes fails here.
  c.push_back({"GetBadReportResp",
               [] { auto m = make<GetBadReportResp>(); m->result = 0; m->names = {"a.br", "bc.br"}; return std::unique_ptr<CmdHead>(std::move(m)); },
               blank_of<GetBadReportResp>(), Bytes::message(50, kId, kTag, Bytes().u32(0).u32(2).str("a.br").str("bc.br"))});
  c.push_back({"GetSvrOverallMemUsageReq",
               [] { auto m = make<GetSvrOverallMemUsageReq>(); m->value1 = 1; m->value2 = 2; return std::unique_ptr<CmdHead>(std::move(m)); },
               blank_of<GetSvrOverallMemUsageReq>(), Bytes::message(53, kId, kTag, Bytes().u32(1).u32(2))});
  c.push_back({"GetSvrOverallMemUsageResp",
               [] { auto m = make<GetSvrOverallMemUsageResp>(); m->value = 7; m->complete = 0; WireBytes<16> r; r.fill(0x11); m->records = {r}; return std::unique_ptr<CmdHead>(std::move(m)); },
               blank_of<GetSvrOverallMemUsageResp>(), Bytes::message(54, kId, kTag, Bytes().u32(7).u8(0).u32(1).fill(16, 0x11))});
  c.push_back({"GetSvrMemUsageByProcessReq",
               [] { auto m = make<GetSvrMemUsageByProcessReq>(); m->value1 = 1; m->value2 = 2; m->value3 = 3; return std::unique_ptr<CmdHead>(std::move(m)); },
               blank_of<GetSvrMemUsageByProcessReq>(), Bytes::message(55, kId, kTag, Bytes().u32(1).u32(2).u32(3))});
  // The byte 1 between summary and record count is not set by the builder; it is a default. Two
  // equal records of 280 bytes give the 560 bytes at the end.
  c.push_back({"GetMemUsageByProcessResp",
               [] { auto m = make<GetMemUsageByProcessResp>(); m->summary.fill(1); WireBytes<280> r; r.fill(2); m->records = {r, r}; return std::unique_ptr<CmdHead>(std::move(m)); },
               blank_of<GetMemUsageByProcessResp>(), Bytes::message(56, kId, kTag, Bytes().fill(16, 1).u8(1).u32(2).fill(560, 2))});
  c.push_back({"GetMemUsageByHandleReq",
               [] { auto m = make<GetMemUsageByHandleReq>(); m->handle = 5; m->value1 = 6; m->value2 = 7; return std::unique_ptr<CmdHead>(std::move(m)); },
               blank_of<GetMemUsageByHandleReq>(), Bytes::message(57, kId, kTag, Bytes().u64(5).u32(6).u32(7))});
  // The summary here has 280 bytes, the size of one record in GetMemUsageByProcessResp, while the
  // records of this message have 288.
  c.push_back({"GetMemUsageByHandleResp",
               [] { auto m = make<GetMemUsageByHandleResp>(); m->summary.fill(3); WireBytes<288> r; r.fill(4); m->records = {r}; return std::unique_ptr<CmdHead>(std::move(m)); },
               blank_of<GetMemUsageByHandleResp>(), Bytes::message(58, kId, kTag, Bytes().fill(280, 3).u8(1).u32(1).fill(288, 4))});
  c.push_back({"GetMemUsageByFileReq",
               [] { auto m = make<GetMemUsageByFileReq>(); m->path = "m"; return std::unique_ptr<CmdHead>(std::move(m)); },
               blank_of<GetMemUsageByFileReq>(), Bytes::message(59, kId, kTag, Bytes().str("m"))});
  // complete is set to 0 because a new object starts with 1, and only a changed value proves that
  // the byte comes from the field.
  c.push_back({"GetMemUsageByFileResp",
               [] { auto m = make<GetMemUsageByFileResp>(); m->result = 0; m->value = 2; m->path = "m"; m->complete = 0; WireBytes<16> r; r.fill(5); m->records = {r}; return std::unique_ptr<CmdHead>(std::move(m)); },
               blank_of<GetMemUsageByFileResp>(), Bytes::message(60, kId, kTag, Bytes().u32(0).u32(2).str("m").u8(0).u32(1).fill(16, 5))});
  c.push_back({"GetMemUsageByBlockReq",
               [] { auto m = make<GetMemUsageByBlockReq>(); m->value = 3; m->path = "b"; return std::unique_ptr<CmdHead>(std::move(m)); },
               blank_of<GetMemUsageByBlockReq>(), Bytes::message(61, kId, kTag, Bytes().u32(3).str("b"))});
  // The result is left alone, so the default 300 is written even in this response; a sender has to
  // set it to report anything else.
  c.push_back({"GetMemUsageByBlockResp",
               [] { auto m = make<GetMemUsageByBlockResp>(); m->value1 = 1; m->value2 = 2; m->path = "b"; WireBytes<24> r; r.fill(6); m->records = {r}; return std::unique_ptr<CmdHead>(std::move(m)); },
               blank_of<GetMemUsageByBlockResp>(), Bytes::message(62, kId, kTag, Bytes().u32(300).u32(1).u32(2).str("b").u8(1).u32(1).fill(24, 6))});
  c.push_back({"QueryBlockValidInfoReq",
               [] { auto m = make<QueryBlockValidInfoReq>(); m->begin_block = 8; m->path = "q"; return std::unique_ptr<CmdHead>(std::move(m)); },
               blank_of<QueryBlockValidInfoReq>(), Bytes::message(63, kId, kTag, Bytes().u32(8).str("q"))});
  // valid_bits is a single byte and has no count in front, so this message can't carry more than
  // eight bits.
  c.push_back({"QueryBlockValidInfoResp",
               [] { auto m = make<QueryBlockValidInfoResp>(); m->result = 0; m->begin_block = 8; m->path = "q"; m->valid_bits = 0xA5; return std::unique_ptr<CmdHead>(std::move(m)); },
               blank_of<QueryBlockValidInfoResp>(), Bytes::message(64, kId, kTag, Bytes().u32(0).u32(8).str("q").u8(0xA5))});
  c.push_back({"GetStorageTypeReq", [] { return std::unique_ptr<CmdHead>(make<GetStorageTypeReq>()); },
               blank_of<GetStorageTypeReq>(), Bytes::message(65, kId, kTag, Bytes())});
  c.push_back({"GetStorageTypeResp",
               [] { auto m = make<GetStorageTypeResp>(); m->result = 0; m->storage_type = 2; return std::unique_ptr<CmdHead>(std::move(m)); },
               blank_of<GetStorageTypeResp>(), Bytes::message(66, kId, kTag, Bytes().u32(0).u8(2))});
  c.push_back({"GetBlockRefsByHandleReq",
               [] { auto m = make<GetBlockRefsByHandleReq>(); m->handle = 9; m->path = "r"; return std::unique_ptr<CmdHead>(std::move(m)); },
               blank_of<GetBlockRefsByHandleReq>(), Bytes::message(67, kId, kTag, Bytes().u64(9).str("r"))});
  // Covers the empty list: the count 0 is still written and ends the message. The byte 1 before it
  // is a default, and value takes 8 bytes.
  c.push_back({"GetBlockRefsByHandleResp",
               [] { auto m = make<GetBlockRefsByHandleResp>(); m->result = 0; m->value = 4; m->path = "r"; return std::unique_ptr<CmdHead>(std::move(m)); },
               blank_of<GetBlockRefsByHandleResp>(), Bytes::message(68, kId, kTag, Bytes().u32(0).u64(4).str("r").u8(1).u32(0))});
  return c;
}

// Returns what the object writes, header included. XS_Buffer works on a fixed area, so the vector
// is made large first and cut to written() afterwards; a case that needs more than 8192 bytes
// requires a larger area.
std::vector<uint8_t> serialize(CmdHead& m) {
  std::vector<uint8_t> out(8192);
  XS_Buffer w(out.data(), static_cast<uint32_t>(out.size()));
  m.serialize(w);
  out.resize(w.written());
  return out;
}

TEST(MessagesGolden, EveryClassWritesAndReadsItsExactLayout) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    auto built = c.build();
    // The trailing data is cut off, because serialize() writes only the header and the fields.
    const std::vector<uint8_t> fields(c.golden.begin(), c.golden.end() - c.trailing);
    EXPECT_EQ(serialize(*built), fields);

    auto parsed = c.blank();
    XS_Buffer r(c.golden.data(), static_cast<uint32_t>(c.golden.size()));
    // A throw here ends the whole test, as the checks below would look at a half-filled object.
    // Later cases are then not run.
    ASSERT_NO_THROW(parsed->unserialize(r));
    // For a case without trailing data this means that the message was consumed to its last byte.
    EXPECT_EQ(r.remaining(), c.trailing);
    // Compared with the built object and not with kId, because the keep-alive case sets its number
    // to 0.
    EXPECT_EQ(parsed->cmd_id, built->cmd_id);
    EXPECT_EQ(parsed->passwd, kTag);
    // Comparing bytes again stands in for comparing each member: a field that unserialize() drops
    // keeps its blank value and changes the output.
    EXPECT_EQ(serialize(*parsed), fields);
  }
}

// Cuts each message at each possible length, so each read in unserialize() has to check the space
// that is left, including the reads behind a count or a string length.
TEST(MessagesGolden, EveryProperPrefixIsRefused) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    const size_t last = c.open_tail ? c.golden.size() - c.trailing : c.golden.size();
    // The bound is exclusive because the full message must parse. Lengths 0 to 31 cut the header
    // itself, the rest cut the body.
    for (size_t n = 0; n < last; ++n) {
      // An exact-size copy, so ASan sees any read past the end.
      std::vector<uint8_t> prefix(c.golden.begin(), c.golden.begin() + n);
      // A refused parse may already have filled some members, so the next length gets a new
      // object.
      auto parsed = c.blank();
      // For length 0 the vector is empty and data() may be null, so the size has to be checked
      // before the pointer is used.
      XS_Buffer r(prefix.data(), static_cast<uint32_t>(prefix.size()));
      EXPECT_THROW(parsed->unserialize(r), XS_NoSpaceException) << n;
    }
  }
}

// The golden cases depend on these defaults wherever a builder leaves a field alone; a changed
// default breaks both places.
TEST(MessagesGolden, DefaultsOfNewObjects) {
  // Without an argument the class takes its request code.
  FileCreateCmd create;
  EXPECT_EQ(create.cmd_type, SA_CREATE_FILE_REQ);
  EXPECT_EQ(create.result, 300u);
  EXPECT_EQ(create.create_flag, 1);
  EXPECT_EQ(create.file_type, 3u);
  // Unlike the other results checked here, this one starts at 0 and not 300.
  EXPECT_EQ(DirDelCmd().result, 0u);
  FileReadReq read;
  EXPECT_EQ(read.cache, 1);
  EXPECT_EQ(read.priority, 2u);
  FileReadResp resp;
  EXPECT_EQ(resp.result, 300u);
  // Only checked for being nonzero and for equality with slot 9, since the value itself is not
  // fixed.
  EXPECT_NE(resp.timing[0], 0u);
  EXPECT_EQ(resp.timing[9], resp.timing[0]);  // offset 72
  EXPECT_EQ(resp.timing[1], 0u);
  EXPECT_EQ(FileWriteReq().write_option, 0xFFFFFFFFu);
  EXPECT_EQ(FileWriteReq().caller_flag, 1);
  EXPECT_EQ(ShakeHandReq().unused.is_ipv4, 1);
  EXPECT_EQ(GetBadReportResp().result, 300u);
  EXPECT_EQ(GetMemUsageByFileResp().complete, 1);
}

}  // namespace
