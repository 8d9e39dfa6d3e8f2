/*
 * Turns the bodies of data-path messages that carry raw data or counted lists into bytes and back.
 * The read response and the write request run one field list through both a writer and a reader,
 * so their order cannot drift. The write response and the block release spell the order out twice,
 * and both halves must change together. The two list readers check the count before they size the
 * list.
 */
#include "storage/wire/msg_data.h"

#include "platform/clock.h"

FileReadResp::FileReadResp() {
  cmd_type = SA_READ_FILE_RESP;
  const uint64_t now = plat::monotonic_ms();
  // The numbers are byte offsets into the u64 array, so they fill indexes 0, 9, 12, 14 and 16; the
  // other thirteen values stay 0.
  for (size_t byte_offset : {0, 72, 96, 112, 128}) timing[byte_offset / 8] = now;
}

void FileReadResp::write_fields(XS_Buffer& writer) {
  wire::Writer w(writer);
  fields(w);
}

void FileReadResp::read_fields(XS_Buffer& reader) {
  wire::Reader r(reader);
  fields(r);
  if (returned_length > requested_length || returned_length > kMaxIoLength) throw XS_BadFieldException();
  data = reader.cursor();
  // This count stands only for a lent block; for inline data the branch below narrows it to
  // returned_length.
  data_length = reader.remaining();
  if (block.section_handle == 0) {
    // The data travel in the message: all of it must be there.
    if (returned_length > reader.remaining()) throw XS_BadFieldException();
    data_length = returned_length;
  }
}

void FileWriteReq::write_fields(XS_Buffer& writer) {
  wire::Writer w(writer);
  fields(w);
}

void FileWriteReq::read_fields(XS_Buffer& reader) {
  wire::Reader r(reader);
  fields(r);
  data = reader.cursor();
  data_length = reader.remaining();
}

void FileWriteResp::write_fields(XS_Buffer& writer) {
  if (blocks.size() > kMaxWriteBlocks) throw XS_BadFieldException();
  wire::Writer w(writer);
  w(results);
  w(shared);
  w(handle);
  w(offset);
  w(requested_length);
  w(actual_length);
  writer.write_u32(static_cast<uint32_t>(blocks.size()));
  w(service_pid);
  w(slots_per_view);
  w(service_instance);
  for (const auto& b : blocks) w(b);
}

void FileWriteResp::read_fields(XS_Buffer& reader) {
  wire::Reader r(reader);
  r(results);
  r(shared);
  r(handle);
  r(offset);
  r(requested_length);
  r(actual_length);
  // The count is held back here because three more fields lie between it and the descriptors.
  const uint32_t count = reader.read_u32();
  r(service_pid);
  r(slots_per_view);
  r(service_instance);
  // The product is taken in 64 bits, since a large count could wrap in 32 and pass the check.
  if (count > kMaxWriteBlocks || uint64_t{count} * sizeof(BlockDesc) > reader.remaining()) {
    throw XS_BadFieldException();
  }
  blocks.assign(count, {});
  for (auto& b : blocks) r(b);
}

void ReleaseBlockCmd::write_fields(XS_Buffer& writer) {
  writer.write_u64(instance_id);
  writer.write_u64(pairs.size());
  for (const auto& p : pairs) writer.write_record(p);
}

void ReleaseBlockCmd::read_fields(XS_Buffer& reader) {
  instance_id = reader.read_u64();
  const uint64_t count = reader.read_u64();
  // Dividing the remaining bytes, instead of multiplying a 64-bit count from the message, keeps
  // the check free of overflow.
  if (count > reader.remaining() / sizeof(ReleasePair)) throw XS_BadFieldException();
  pairs.assign(count, {});
  for (auto& p : pairs) reader.read_record(p);
}
