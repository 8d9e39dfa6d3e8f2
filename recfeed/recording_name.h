// Recording addresses and the names inside a recording's directory.
//
// An address reads "V2.0/10.1.2.3:8080/123456": version, host and port,
// meeting id. The recording lives in the directory "/%s/%d/%s" (version,
// meeting id modulo 512, meeting-id text); inside it one stream directory
// "%d_%d_%d" (user id, media type, resource id) per recorded stream holds
// the data files "N.data" and their index files "N.idx" / "N.idx_ms".
// Every formatted name is at most 1023 characters (longer ones are cut).
// Pure functions except the resolver; all thread-safe.
#pragma once

#include <cstdint>
#include <string>

namespace recfeed {

struct RecordingName {
  std::string address;  // as handed to dp_start
  std::string version;  // starts with 'V'
  std::string host;
  std::string port;     // text
  std::string ip;       // dotted IPv4 of host; empty when it did not resolve
  int32_t meeting_id = 0;
  std::string directory;  // "/%s/%d/%s"
};

// A stream of a recording: its directory "%d_%d_%d".
struct StreamKey {
  uint32_t user_id = 0;
  uint32_t media_type = 0;
  uint32_t resource_id = 0;
  auto operator<=>(const StreamKey&) const = default;
};

// Splits name.address into the other fields. False on a bad address (logged
// with the address); the fields parsed before the fault stay set. A host that
// does not resolve leaves ip empty and is not a failure.
bool parse_url(RecordingName& name);

// Dotted text of the host's last IPv4 address, empty on failure (logged).
std::string get_ip_by_domain_name(const std::string& host);

// "%s/%d_%d_%d/%d.data" under `directory`.
std::string make_data_file_name(const std::string& directory, uint32_t user_id,
                                uint32_t media_type, uint32_t resource_id, uint32_t file_id);
// "%d_%d_%d/%d.data": the key of the file-length table.
std::string make_relative_data_file_name(uint32_t user_id, uint32_t media_type,
                                         uint32_t resource_id, uint32_t file_id);
// "%d_%d_%d".
std::string make_stream_dir_name(const StreamKey& key);

// ".../<user>_<media>_<resource>/<file id>.<ext>" -> the four numbers. False
// when the path has fewer than two '/', or the stream directory fewer than
// two '_' or nothing after the second. Numbers are read like atoi.
bool parse_stream_file_name(const std::string& path, uint32_t& user_id, uint32_t& media_type,
                            uint32_t& resource_id, uint32_t& file_id);

// The text after the last '.' is exactly "data" / "idx" or "idx_ms".
bool is_data_file(const std::string& name);
bool is_index_file(const std::string& name);

// An index file of a stream: ".../<user>_<media>_<resource>/<file id>.idx"
// (or ".idx_ms") with decimal numbers only, each fitting 32 bits, and a
// media type the feed plays (kMediaVideo .. kMediaWhiteboard).
bool is_stream_index_path(const std::string& path);

// Text after the last '/', empty when the path ends with '/'; the whole
// path when it has none.
std::string last_path_component(const std::string& path);

}  // namespace recfeed
