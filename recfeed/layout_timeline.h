// The layout timeline of a loaded recording.
//
// A recording holds no description of its screen layout, so it is derived
// from the index: every stream's entries are cut into continuous sections
// (a gap of 3333 ms or an end mark ends one), the time axis is cut into
// groups during which the same sections are active, each group's streams
// are sorted into participant windows (the window slider), and each group
// gets a layout of at most six windows on a 1920 x 1080 canvas.
//
// Threads: built once on the start thread before playback threads exist;
// afterwards only read, without a lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "recfeed/index_entries.h"
#include "recfeed/record_format.h"
#include "recfeed/recording_name.h"

namespace recfeed {

using StreamEntryMap = IndexEntries;
// Every stream's entries settled, keyed by play time.
using StreamIndexMap = std::map<StreamKey, StreamEntryMap>;

struct StreamSection {
  StreamKey key;
  uint64_t begin = 0;
  uint64_t cut_begin = 0;  // where the stretch goes on after a group end cut it
  uint64_t end = 0;
};

struct SectionMember {
  StreamSection section;
  uint8_t ends_here = 0;
};

struct SectionGroup {
  uint64_t begin = 0;
  uint64_t end = 0;
  std::vector<SectionMember> members;
};

// The records of "%d_%d_%d/<file id>.data" whose headers lie in [begin, end).
struct FileRange {
  uint32_t file_id = 0;
  uint64_t begin = 0;
  uint64_t end = 0;
  // The run of its stream the records belong to: 0 for the stream's first,
  // one more after each place where its times go back in file order (a
  // recorder clock that stepped back). A range never spans such a place.
  uint32_t run = 0;
  bool operator==(const FileRange&) const = default;
};

struct StreamSlot {
  uint64_t begin = 0;
  uint8_t present = 0;
  uint32_t user_id = 0;
  uint32_t media_type = 0;
  uint32_t resource_id = 0;
  std::vector<FileRange> ranges;
  uint8_t ends_here = 0;
  uint8_t switch_stream = 0;  // replaced by its big/small variant at the group change
  StreamKey key() const { return {user_id, media_type, resource_id}; }
};

inline constexpr int32_t kUnknownWindow = 0;
inline constexpr int32_t kCameraWindow = 1;
inline constexpr int32_t kDataWindow = 2;
inline constexpr uint32_t kBigVideoResource = 100;

// Ordered by user id as unsigned, then window type as signed.
struct WindowKey {
  uint32_t user_id = 0;
  int32_t window_type = 0;
  auto operator<=>(const WindowKey&) const = default;
};

struct SliderWindow {
  StreamSlot a;  // big video or the shared document
  StreamSlot b;  // small video
  StreamSlot c;  // audio, whiteboard or anything else
};

struct SliderEntry {
  uint64_t begin = 0;
  uint64_t end = 0;
  std::map<WindowKey, SliderWindow> windows;
};

using WindowSlider = std::map<uint64_t, SliderEntry>;

struct LayoutWindow {
  uint32_t user_id = 0;
  int32_t window_type = 0;
  StreamSlot main_stream;
  StreamSlot companion;
  int32_t x = 0;
  int32_t y = 0;
  int32_t width = 0;
  int32_t height = 0;
};

// Payload of command 10.
struct DpLayout {
  int32_t canvas_width = 1920;
  int32_t canvas_height = 1080;
  uint64_t begin = 0;
  uint64_t end = 0;
  std::map<WindowKey, LayoutWindow> windows;
  // Window count, keys or positions differ; the streams are not compared.
  bool differs(const DpLayout& other) const;
  std::string text() const;
};

// "video", "audio", "datashare", "whiteboard" or "unkonw media type".
const char* media_type_text(uint32_t media_type);
std::string stream_key_text(const StreamKey& key);
std::string section_text(const StreamSection& section);
std::string window_key_text(const WindowKey& key);
std::string stream_slot_text(const StreamSlot& slot);

class LayoutTimeline {
 public:
  static constexpr uint64_t kSectionGap = 3333;     // ms; this gap or more ends a section
  static constexpr uint64_t kShortestSection = 1000;  // ms; no longer ones are padded for grouping
  static constexpr uint64_t kGroupJoin = 1000;       // ms; sections starting this close share a group
  static constexpr uint64_t kEndSlack = 2000;        // ms; members ending this close end in the group
  static constexpr int32_t kCanvasWidth = 1920;
  static constexpr int32_t kCanvasHeight = 1080;
  static constexpr size_t kMaxWindows = 6;

  // Length of a data file from the recording's listing.
  using FileLength = std::function<bool(const StreamKey&, uint32_t file_id, uint64_t& length)>;

  // Builds sections, groups, the slider and the layouts from a loaded index
  // keyed by play time. False when no window results.
  bool build(const StreamIndexMap& index, const FileLength& file_length);

  // Each stream's sections, however short: each holds real records, and so
  // does a stream of a single entry (a stop mark alone holds none). An end
  // mark ends its section at its own time; when its recorder's clock
  // stepped back within the records before it in file order, those that
  // lie past the mark's time stay in the section (it ends with the last of
  // them) when they span no more than kShortestSection. Records written
  // after the mark among them, or longer, begin a section of their own as
  // the stream goes on. Marks written right after a mark (no record of the
  // stream written between) repeat its stop and end nothing, wherever they
  // lie in time.
  static std::vector<StreamSection> find_streams(const StreamIndexMap& index);
  // Groups of the sections; a section of kShortestSection or less takes
  // part as one that span longer, joined with its stream's next section
  // when that begins within it. No group ends past the last section's end.
  static std::vector<SectionGroup> build_section_groups(const std::vector<StreamSection>& sections);
  // Each stream's entries by data file, in the order the file holds their
  // records: (offset, play time), offsets ascending, each once.
  using FileOrder = std::map<StreamKey, std::map<uint32_t, std::vector<std::pair<uint64_t, uint64_t>>>>;
  static FileOrder file_order(const StreamIndexMap& index);
  // Where each stream's times go back in file order (files by id): the
  // (file id, offset) of the first record of every run after its first,
  // ascending. Streams whose times only go on are left out.
  using RunStarts = std::map<StreamKey, std::vector<std::pair<uint32_t, uint64_t>>>;
  static RunStarts run_starts(const FileOrder& order);
  // The byte ranges of the data files that hold a section's records. With
  // `order`, a file whose recorder's clock stepped back (its records go
  // back in time at some offset) is read in the pieces its times make: a
  // range ends where the file's next record goes back in time, and the
  // walk that meets a record elsewhere in the same file (not the next one
  // it holds) starts a range there. Without it, or for files whose times
  // go on with their offsets, a range runs from a file's first record in
  // the section to the next entry's record, or to the file's end. With
  // `runs`, each range carries the run its records belong to.
  static std::vector<FileRange> find_files_for_stream_section(const StreamIndexMap& index,
                                                              const StreamSection& member,
                                                              const FileLength& file_length,
                                                              const FileOrder* order = nullptr,
                                                              const RunStarts* runs = nullptr);
  static void insert_stream_section_to_windows_slider(WindowSlider& slider,
                                                      const SectionGroup& group,
                                                      const StreamSlot& slot);
  static std::map<WindowKey, LayoutWindow> compute_layout(
      int32_t width, int32_t height, const std::map<WindowKey, SliderWindow>& windows);
  // At most one data window: the others give it their drawing and go.
  static std::map<WindowKey, SliderWindow> merge_data_windows(
      const std::map<WindowKey, SliderWindow>& windows);
  // Camera windows by ascending user id, the data window last, at most six.
  static std::vector<std::map<WindowKey, SliderWindow>::const_iterator> sort_windows(
      const std::map<WindowKey, SliderWindow>& windows);

  bool get_new_layout(uint64_t play_time, DpLayout& out) const;
  bool is_last_layout(const DpLayout& layout) const;
  // End of the last layout; 0 without layouts.
  uint64_t last_layout_end() const;

  const std::vector<StreamSection>& sections() const { return sections_; }
  const std::vector<SectionGroup>& groups() const { return groups_; }
  const WindowSlider& slider() const { return slider_; }
  const std::map<uint64_t, DpLayout>& layouts() const { return layouts_; }

 private:
  void compute_layouts();

  std::vector<StreamSection> sections_;
  std::vector<SectionGroup> groups_;
  WindowSlider slider_;
  std::map<uint64_t, DpLayout> layouts_;
};

}  // namespace recfeed
