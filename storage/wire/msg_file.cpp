/*
 * Serializes the namespace messages that need more than a plain field list: a directory listing
 * cut to fit its buffer, and extended attribute bytes behind a length. Writer and reader of a
 * message name the fields separately in the same order, so a change to one needs the other. The
 * readers hold counts and lengths against the remaining bytes before they allocate or point at
 * data.
 */
#include "storage/wire/msg_file.h"

void DirGetContentResp::write_fields(XS_Buffer& writer) {
  wire::Writer w(writer);
  w(result);
  w(complete);
  w(path);
  // Two counts first, patched at the end with what really fitted: an entry
  // that does not fit ends the listing there (its partial bytes lie behind
  // the counted entries, where no reader looks).
  const uint32_t dirs_at = writer.written();
  writer.write_u32(0);
  const uint32_t files_at = writer.written();
  writer.write_u32(0);
  dirs_written = 0;
  files_written = 0;
  try {
    for (auto& e : dirs) {
      w(e);
      // Counted only once the whole entry is in. If the third of three directories does not fit,
      // dirs_written stays 2, the file loop is skipped and files_written stays 0. The exception
      // ends here, so a caller sees the cut only by comparing these counts with the list sizes.
      ++dirs_written;
    }
    for (auto& e : files) {
      w(e);
      ++files_written;
    }
  } catch (const XS_NoSpaceException&) {
  }
  writer.patch_u32(dirs_written, dirs_at);
  writer.patch_u32(files_written, files_at);
}

void DirGetContentResp::read_fields(XS_Buffer& reader) {
  wire::Reader r(reader);
  r(result);
  r(complete);
  r(path);
  const uint32_t dir_count = reader.read_u32();
  const uint32_t file_count = reader.read_u32();
  // Smallest size the counts could mean, with empty names: 2 directories and 1 file need 2 * 12 +
  // 44 = 68 bytes. Checking it first keeps a false count from causing a huge allocation.
  const uint64_t least = uint64_t{dir_count} * DirEntry::kMinWireSize + uint64_t{file_count} * FileEntry::kMinWireSize;
  if (least > reader.remaining()) throw XS_BadFieldException();
  dirs.assign(dir_count, {});
  for (auto& e : dirs) r(e);
  files.assign(file_count, {});
  for (auto& e : files) r(e);
}

void FileSetExtAttrReq::write_fields(XS_Buffer& writer) {
  writer.write_string(path);
  writer.write_u32(offset);
  writer.write_u32(static_cast<uint32_t>(value.size()));
  writer.write_raw(value.data(), static_cast<uint32_t>(value.size()));
}

void FileSetExtAttrReq::read_fields(XS_Buffer& reader) {
  reader.read_string(path);
  offset = reader.read_u32();
  const uint32_t length = reader.read_u32();
  if (length > kExtAttrArea || length > reader.remaining()) throw XS_BadFieldException();
  value.resize(length);
  reader.read_raw(value.data(), length);
}

void FileGetExtAttrResp::write_fields(XS_Buffer& writer) {
  writer.write_u32(result);
  writer.write_string(path);
  writer.write_u32(value);
  writer.write_u32(unread);
  // Only the length is written here; the attribute bytes are left to the sender, and body_extra()
  // adds them to the body length.
  writer.write_u32(data_length);
}

void FileGetExtAttrResp::read_fields(XS_Buffer& reader) {
  result = reader.read_u32();
  reader.read_string(path);
  value = reader.read_u32();
  unread = reader.read_u32();
  const uint32_t length = reader.read_u32();
  if (length > kExtAttrArea || length > reader.remaining()) throw XS_BadFieldException();
  data_length = length;
  data = reader.cursor();  // the cursor stays at the data, like the read response's
}
