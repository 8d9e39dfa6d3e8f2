/*
 * Writes and reads the body of the run-information response, whose two tables travel apart from
 * their counts. write() and read() must handle the same fields in the same order, since the body
 * has no tags that would reveal a mismatch.
 */
#include "storage/wire/msg_admin.h"

void RunInfo::write(XS_Buffer& writer) const {
  // A u8 count would turn 256 entries into 0, and the reader would then take the entries for the
  // fields that follow.
  if (disks.size() > 255 || details.size() > 255) throw XS_BadFieldException();
  wire::Writer w(writer);
  w(flag_a); w(flag_b); w(flag_c); w(value); w(summary); w(total_bytes); w(free_bytes);
  writer.write_u8(static_cast<uint8_t>(disks.size()));
  writer.write_u8(static_cast<uint8_t>(details.size()));
  w(values); w(record1); w(record2); w(value3); w(address);
  for (const auto& d : disks) w(d);
  for (const auto& d : details) w(d);
  w(per_cmd1); w(per_cmd2); w(per_cmd3);
}

void RunInfo::read(XS_Buffer& reader) {
  wire::Reader r(reader);
  r(flag_a); r(flag_b); r(flag_c); r(value); r(summary); r(total_bytes); r(free_bytes);
  const uint8_t disk_count = reader.read_u8();
  const uint8_t detail_count = reader.read_u8();
  r(values); r(record1); r(record2); r(value3); r(address);
  // Compares the size both counts claim with the bytes left before the vectors allocate anything
  // for them.
  const uint64_t tables = uint64_t{disk_count} * sizeof(DiskEntry) + uint64_t{detail_count} * sizeof(DiskDetailEntry);
  if (tables > reader.remaining()) throw XS_BadFieldException();
  disks.assign(disk_count, {});
  for (auto& d : disks) r(d);
  details.assign(detail_count, {});
  for (auto& d : details) r(d);
  r(per_cmd1); r(per_cmd2); r(per_cmd3);
}

void GetServerRunInfoResp::write_fields(XS_Buffer& writer) {
  writer.write_u32(result);
  info.write(writer);
}

void GetServerRunInfoResp::read_fields(XS_Buffer& reader) {
  result = reader.read_u32();
  info.read(reader);
}
