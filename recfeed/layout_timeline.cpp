#include "recfeed/layout_timeline.h"

#include <algorithm>
#include <array>
#include <limits>
#include <map>
#include <optional>
#include <utility>

#include "base/gmhelper/gm_format.h"
#include "recfeed/feed_log.h"
#include "recfeed/index_manager.h"

namespace recfeed {
namespace {

template <typename... Args>
std::string text_of(const char* format, Args... args) {
  char buffer[kGMFormatLarge];
  return GMFormat1024(buffer, format, args...);
}

const char* window_type_text(int32_t type) {
  switch (type) {
    case kCameraWindow: return "CAMERA WINDOW";
    case kDataWindow: return "DATA WINDOW";
    default: return "UNKOWN WINDOW TYPE";
  }
}

// Positions in cells of a 24 x 12 grid (x, y, width, height); row n - 1
// holds the n windows of an n-window layout.
using Cell = std::array<int32_t, 4>;
using PositionTable = std::array<std::array<Cell, 6>, 6>;

constexpr PositionTable kGridTable = {{
    {{{0, 0, 24, 12}}},
    {{{0, 3, 12, 6}, {12, 3, 12, 6}}},
    {{{6, 0, 12, 6}, {0, 6, 12, 6}, {12, 6, 12, 6}}},
    {{{0, 0, 12, 6}, {12, 0, 12, 6}, {0, 6, 12, 6}, {12, 6, 12, 6}}},
    {{{0, 0, 12, 8}, {12, 0, 12, 8}, {0, 8, 8, 4}, {8, 8, 8, 4}, {16, 8, 8, 4}}},
    {{{0, 0, 12, 8}, {12, 0, 12, 8}, {0, 8, 6, 4}, {6, 8, 6, 4}, {12, 8, 6, 4}, {18, 8, 6, 4}}},
}};

constexpr PositionTable kLeftRightTable = {{
    {{{0, 0, 24, 12}}},
    {{{0, 0, 6, 4}, {6, 0, 18, 12}}},
    {{{0, 0, 6, 4}, {0, 4, 6, 4}, {6, 0, 18, 12}}},
    {{{0, 0, 6, 4}, {0, 4, 6, 4}, {0, 8, 6, 4}, {6, 0, 18, 12}}},
    {{{0, 0, 6, 3}, {0, 3, 6, 3}, {0, 6, 6, 3}, {0, 9, 6, 3}, {6, 0, 18, 12}}},
    {{{3, 0, 6, 4}, {3, 4, 6, 4}, {3, 8, 6, 4}, {9, 8, 6, 4}, {15, 8, 6, 4}, {9, 0, 12, 8}}},
}};

int32_t window_type_of(uint32_t media_type) {
  if (media_type == kMediaVideo || media_type == kMediaAudio) return kCameraWindow;
  if (media_type == kMediaDocument || media_type == kMediaWhiteboard) return kDataWindow;
  return kUnknownWindow;
}

using Points = std::multimap<uint64_t, size_t>;  // time -> section index

// Times near the top of the range must not wrap round to small ones.
uint64_t saturating_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max()
                                                      : a + b;
}

void remove_end_point(Points& points, uint64_t time, size_t section) {
  auto [first, last] = points.equal_range(time);
  for (auto it = first; it != last; ++it) {
    if (it->second == section) {
      points.erase(it);
      return;
    }
  }
  feed_log(kLogError, "IndexManager::remove_end_point", "assert:cant find end point");
}

// Makes the next group from the earliest points. False when the points are
// inconsistent: no further group can be made from them, so the caller stops
// instead of looping on them.
bool strip_front_stream_section_group(Points& points, std::vector<StreamSection>& sections,
                                      std::vector<SectionGroup>& groups) {
  const char* const where = "IndexManager::strip_front_stream_section_group";
  if (points.size() % 2 != 0) {
    feed_log(kLogError, where, "assert: size %zu is not even number", points.size());
    return false;
  }
  auto front = points.begin();
  const uint64_t s = front->first;
  std::vector<size_t> members{front->second};
  points.erase(front);
  for (auto it = points.begin(); it != points.end();) {
    const StreamSection& section = sections[it->second];
    if (it->first < saturating_add(s, LayoutTimeline::kGroupJoin)) {
      if (it->first != section.cut_begin || it->first == section.end) {
        feed_log(kLogError, where, "assert. not begin");
        return false;
      }
      members.push_back(it->second);
      it = points.erase(it);
      continue;
    }
    const uint64_t a = it->first;
    SectionGroup group{s, a, {}};
    for (size_t index : members) {
      StreamSection& member = sections[index];
      SectionMember record{member, 0};
      if (member.end < saturating_add(a, LayoutTimeline::kEndSlack)) {
        record.ends_here = 1;
        remove_end_point(points, member.end, index);
      } else {
        record.section.end = a;
        member.cut_begin = a;
        points.emplace(a, index);
      }
      group.members.push_back(record);
    }
    groups.push_back(std::move(group));
    return true;
  }
  feed_log(kLogError, where, "assert: dont find end");
  return false;
}

using Place = std::pair<uint32_t, uint64_t>;  // data file, offset: the order records were written in

// Stop marks that an entry later in time precedes in file order, each with
// the place of the stream's mark before it in file order (none: the
// stream's first). A mark is stamped with the recorder's clock when it
// stopped; a clock that stepped back inside the run stamps it earlier than
// the records written before the step, which are real and end with the
// mark. The run a mark ends is what the stream wrote since the mark before
// it. Other marks end the stream at their own time.
//
// A stop is often written twice or more. A mark written right after another
// (no record of the stream written between the two) is the same stop and
// ends nothing, wherever it lies in time: another run's records may lie
// between the copies in time, and each copy ending a section there would
// cut that run into pieces, or end a late mark's run before its tail.
//
// Every stream costs one pass over its entries; only its marks are sorted,
// never its entries: each record finds the marks it was written between by
// a search among them. Flat vectors, not trees: a damaged file may hold
// millions of marks.
class StopMarks {
 public:
  explicit StopMarks(const StreamEntryMap& entries) : begin_(entries.begin()) {
    std::vector<size_t> late;
    Place earliest_after{UINT32_MAX, UINT64_MAX};  // of the entries later in time
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
      const Place place{it->second.file_id, it->second.offset};
      const size_t at = static_cast<size_t>(entries.rend() - it) - 1;
      if (it->second.end != 0) {
        marks_.push_back({place, at});
        if (earliest_after < place) late.push_back(at);
      }
      earliest_after = std::min(earliest_after, place);
    }
    if (marks_.empty()) return;
    std::sort(marks_.begin(), marks_.end());
    flags_.assign(entries.size(), 0);
    for (const size_t at : late) flags_[at] = kLate;
    // written[k]: a record lies between marks k - 1 and k in file order.
    std::vector<char> written(marks_.size() + 1, 0);
    for (const auto& [time, entry] : entries) {
      if (entry.end != 0) continue;
      written[static_cast<size_t>(
          std::lower_bound(marks_.begin(), marks_.end(), std::pair{Place{entry.file_id, entry.offset}, size_t{0}}) -
          marks_.begin())] = 1;
    }
    for (size_t k = 0; k < marks_.size(); ++k) {
      size_t next = k + 1;
      for (; next < marks_.size() && written[next] == 0; ++next) {
        flags_[marks_[next].second] |= kRepeat;
      }
      k = next - 1;  // a copy is the same stop, not a mark of its own
    }
  }

  bool late(StreamEntryMap::const_iterator mark) const { return flag(mark, kLate); }
  // The place of the stream's mark before `mark` in file order; none for its first.
  std::optional<Place> before(const Place& mark) const {
    const auto at = std::lower_bound(marks_.begin(), marks_.end(), std::pair{mark, size_t{0}});
    if (at == marks_.begin()) return std::nullopt;
    return std::prev(at)->first;
  }
  // A copy of a mark, written right after it: it ends nothing.
  bool repeat(StreamEntryMap::const_iterator mark) const { return flag(mark, kRepeat); }

 private:
  static constexpr char kLate = 1;
  static constexpr char kRepeat = 2;
  bool flag(StreamEntryMap::const_iterator mark, char which) const {
    return !flags_.empty() && (flags_[static_cast<size_t>(mark - begin_)] & which) != 0;
  }

  StreamEntryMap::const_iterator begin_;
  std::vector<std::pair<Place, size_t>> marks_;  // with their entry, in file order
  std::vector<char> flags_;                      // by entry, when the stream has marks
};

// Where the section a late mark ends closes: past the mark's time only when
// the records there, up to the next section gap, are all of the mark's own
// run and span no more than kShortestSection (measured from the first of
// them): a short tail stays with the section it was recorded in rather than
// flash up as a window of its own. A record the run did not write or
// another stop among them means the stream went on, and the section ends
// at the mark. Repeats of any stop end nothing and are passed over.
uint64_t stop_end(const StreamEntryMap& entries, StreamEntryMap::const_iterator mark, uint64_t previous,
                  const std::optional<Place>& mark_before, const StopMarks& marks) {
  const Place mark_place{mark->second.file_id, mark->second.offset};
  const uint64_t time = mark->first;
  bool past = false;  // met one of the run's records past the mark
  uint64_t first = 0;
  uint64_t last = previous;
  for (auto it = std::next(mark); it != entries.end(); ++it) {
    if (it->first - last >= LayoutTimeline::kSectionGap) break;
    const Place place{it->second.file_id, it->second.offset};
    if (it->second.end != 0) {
      if (marks.repeat(it)) continue;
      return time;
    }
    if ((mark_before && !(*mark_before < place)) || !(place < mark_place)) return time;
    if (!past) first = it->first;
    past = true;
    last = it->first;
  }
  if (!past || last - first > LayoutTimeline::kShortestSection) return time;
  return last;
}

// Sections as the group builder takes them. A group gathers the sections
// that begin within kGroupJoin of its first and ends at the first point
// after that, so a section whose end fell inside that span would end the
// group before it could hold anything and stop the building. Short
// sections are real records and are kept: each spans at least
// kShortestSection + 1 here (a window shown for a moment longer than its
// records), and one that then reaches its stream's next section is joined
// with it, so a stream is never in a group twice.
std::vector<StreamSection> spans_for_groups(const std::vector<StreamSection>& input) {
  std::vector<StreamSection> out;
  for (const StreamSection& section : input) {
    StreamSection span = section;
    if (span.end - span.begin <= LayoutTimeline::kShortestSection) {
      span.end = saturating_add(span.begin, LayoutTimeline::kShortestSection + 1);
    }
    if (!out.empty() && out.back().key == span.key && span.cut_begin <= out.back().end &&
        out.back().begin <= span.begin) {
      out.back().end = std::max(out.back().end, span.end);
      continue;
    }
    out.push_back(span);
  }
  return out;
}

}  // namespace

const char* media_type_text(uint32_t media_type) {
  switch (media_type) {
    case kMediaVideo: return "video";
    case kMediaAudio: return "audio";
    case kMediaDocument: return "datashare";
    case kMediaWhiteboard: return "whiteboard";
    default: return "unkonw media type";
  }
}


std::string stream_key_text(const StreamKey& key) {
  return text_of("%u-%s-%d", key.user_id, media_type_text(key.media_type),
                 static_cast<int>(key.resource_id));
}

std::string section_text(const StreamSection& section) {
  return text_of("%s [%lld, %lld]", stream_key_text(section.key).c_str(),
                 static_cast<long long>(section.cut_begin), static_cast<long long>(section.end));
}

std::string window_key_text(const WindowKey& key) {
  return text_of("userid:%d windowtype:%s", static_cast<int>(key.user_id),
                 window_type_text(key.window_type));
}

std::string stream_slot_text(const StreamSlot& slot) {
  if (slot.present == 0) return "stream not exist";
  return text_of("userid:%d media_type:%s resid:%d", static_cast<int>(slot.user_id),
                 media_type_text(slot.media_type), static_cast<int>(slot.resource_id));
}

bool DpLayout::differs(const DpLayout& other) const {
  if (windows.size() != other.windows.size()) return true;
  for (auto a = windows.begin(), b = other.windows.begin(); a != windows.end(); ++a, ++b) {
    const LayoutWindow& x = a->second;
    const LayoutWindow& y = b->second;
    if (x.user_id != y.user_id || x.window_type != y.window_type || x.x != y.x || x.y != y.y ||
        x.width != y.width || x.height != y.height) {
      return true;
    }
  }
  return false;
}

std::string DpLayout::text() const {
  std::string out = text_of("[%lld,%lld] %d:%d. window:%lld.\n", static_cast<long long>(begin),
                            static_cast<long long>(end), canvas_width, canvas_height,
                            static_cast<long long>(windows.size()));
  for (const auto& [key, w] : windows) {
    out += window_key_text(key) + " | " +
           text_of("x:%d y:%d width:%d height:%d", w.x, w.y, w.width, w.height) + " | " +
           stream_slot_text(w.main_stream) + " | " + stream_slot_text(w.companion) + "\n";
  }
  return out;
}

std::vector<StreamSection> LayoutTimeline::find_streams(const StreamIndexMap& index) {
  const char* const where = "IndexManager::find_streams";
  std::vector<StreamSection> sections;
  for (const auto& [key, entries] : index) {
    // One entry names real records (those after it that the index never
    // got to are read with it): only a lone stop mark names none.
    if (entries.empty() || (entries.size() == 1 && entries.begin()->second.end != 0)) {
      feed_log(kLogError, where, "流(%s)的索引数目%zu <= 1. 丢弃该条流.",
               stream_key_text(key).c_str(), entries.size());
      continue;
    }
    const StopMarks marks(entries);
    bool open = false;
    StreamSection section{key, 0, 0, 0};
    uint64_t previous = 0;
    // A stop mark met before the records it ends: the section closes after
    // the last of them.
    bool stopping = false;
    uint64_t stop_at = 0;
    // However short, a section holds real records: it is kept.
    auto close = [&](uint64_t end) {
      open = false;
      section.end = end;
      sections.push_back(section);
    };
    for (auto it = entries.begin(); it != entries.end(); ++it) {
      const auto& [time, entry] = *it;
      if (stopping && time > stop_at) {
        stopping = false;
        if (open) close(stop_at);
      }
      // A stop written again right after another, wherever the copy lies
      // in time, ends nothing.
      if (entry.end != 0 && marks.repeat(it)) continue;
      if (!open) {
        if (entry.end != 0) {
          feed_log(kLogWarning, where,
                   "还未设置开始就遇到了结束流标记,略过该索引.可能是录制了多条停止命令");
          continue;
        }
        open = true;
        section.begin = section.cut_begin = previous = time;
      } else if (entry.end != 0) {
        stop_at = marks.late(it) ? stop_end(entries, it, previous, marks.before({entry.file_id, entry.offset}), marks)
                                 : time;
        stopping = stop_at > time;
        if (!stopping) close(time);
      } else if (time - previous < kSectionGap) {
        previous = time;
      } else {
        close(previous);
        open = true;
        section.begin = section.cut_begin = previous = time;
      }
    }
    if (open) close(stopping ? stop_at : previous);
  }
  return sections;
}

std::vector<SectionGroup> LayoutTimeline::build_section_groups(
    const std::vector<StreamSection>& input) {
  std::vector<StreamSection> sections = spans_for_groups(input);
  Points points;
  for (size_t i = 0; i < sections.size(); ++i) {
    points.emplace(sections[i].cut_begin, i);
    points.emplace(sections[i].end, i);
  }
  std::vector<SectionGroup> groups;
  while (!points.empty()) {
    const uint64_t front = points.begin()->first;
    if (!strip_front_stream_section_group(points, sections, groups)) break;
    // Each group must move the earliest point on; a pass that does not
    // would make the same group again for ever.
    if (!points.empty() && points.begin()->first <= front) {
      feed_log(kLogError, "IndexManager::build_section_groups",
               "assert: no progress at %llu, %zu points left",
               static_cast<unsigned long long>(front), points.size());
      break;
    }
  }
  // The recording ends where its last records do: the total told to the
  // player, the end a seek is checked against and where playback stops.
  // The span a short last stretch took for the grouping reaches past that
  // and is taken back. Only the last groups can reach so far: a member that
  // goes on past a group's end has records at least kEndSlack beyond it.
  uint64_t recording_end = 0;
  for (const StreamSection& section : input) recording_end = std::max(recording_end, section.end);
  for (auto group = groups.rbegin(); group != groups.rend() && group->end > recording_end; ++group) {
    group->end = std::max(group->begin, recording_end);
    for (SectionMember& member : group->members) {
      member.section.end = std::min(member.section.end, recording_end);
    }
  }
  return groups;
}

LayoutTimeline::FileOrder LayoutTimeline::file_order(const StreamIndexMap& index) {
  FileOrder order;
  for (const auto& [key, entries] : index) {
    auto& files = order[key];
    for (const auto& [time, entry] : entries) files[entry.file_id].emplace_back(entry.offset, time);
    for (auto& [file, places] : files) {
      std::sort(places.begin(), places.end());
      places.erase(std::unique(places.begin(), places.end(),
                               [](const auto& a, const auto& b) { return a.first == b.first; }),
                   places.end());
    }
  }
  return order;
}

LayoutTimeline::RunStarts LayoutTimeline::run_starts(const FileOrder& order) {
  RunStarts starts;
  for (const auto& [key, files] : order) {
    bool first = true;
    uint64_t last_time = 0;
    for (const auto& [file, places] : files) {
      for (const auto& [offset, time] : places) {
        if (!first && time < last_time) starts[key].emplace_back(file, offset);
        first = false;
        last_time = time;
      }
    }
  }
  return starts;
}

std::vector<FileRange> LayoutTimeline::find_files_for_stream_section(
    const StreamIndexMap& index, const StreamSection& member, const FileLength& file_length,
    const FileOrder* order, const RunStarts* runs) {
  const char* const where = "IndexManager::find_files_for_stream_section";
  std::vector<FileRange> ranges;
  auto stream = index.find(member.key);
  if (stream == index.end()) {
    feed_log(kLogError, where, "asssert: cant find index for stream. %s",
             section_text(member).c_str());
    return ranges;
  }
  const StreamEntryMap& entries = stream->second;
  if (entries.empty()) {
    feed_log(kLogError, where, "assert: cant find begin postion in index");
    return ranges;
  }
  auto it = entries.lower_bound(member.cut_begin);
  if (it == entries.end() || it->first != member.cut_begin) {
    if (it == entries.begin()) {
      feed_log(kLogError, where, "assert");
    } else {
      --it;
    }
  }
  const std::vector<std::pair<uint32_t, uint64_t>>* starts = nullptr;
  if (runs != nullptr) {
    auto found = runs->find(member.key);
    if (found != runs->end()) starts = &found->second;
  }
  // A range opened at `entry`, with the run its record belongs to.
  auto range_at = [&](const IndexEntry& entry) {
    FileRange opened{entry.file_id, entry.offset, 0};
    if (starts != nullptr) {
      opened.run = static_cast<uint32_t>(
          std::upper_bound(starts->begin(), starts->end(), std::pair{entry.file_id, entry.offset}) -
          starts->begin());
    }
    return opened;
  };
  bool open = false;
  FileRange range;
  uint64_t last_offset = 0;  // of the open range's file, for a file the listing missed
  uint64_t last_time = 0;
  auto file_end = [&]() {
    uint64_t length = 0;
    if (file_length && file_length(member.key, range.file_id, length)) return length;
    feed_log(kLogError, where, "cant find file len for %s fileid:%d",
             stream_key_text(member.key).c_str(), static_cast<int>(range.file_id));
    return last_offset;
  };
  // The record the open range's file holds after its last one, if any.
  const std::vector<std::pair<uint64_t, uint64_t>>* places = nullptr;
  auto next_in_file = [&]() -> const std::pair<uint64_t, uint64_t>* {
    if (places == nullptr) return nullptr;
    auto next = std::upper_bound(places->begin(), places->end(), std::pair{last_offset, UINT64_MAX});
    return next == places->end() ? nullptr : &*next;
  };
  auto places_of = [&](uint32_t file_id) -> const std::vector<std::pair<uint64_t, uint64_t>>* {
    if (order == nullptr) return nullptr;
    auto stream_order = order->find(member.key);
    if (stream_order == order->end()) return nullptr;
    auto file = stream_order->second.find(file_id);
    return file == stream_order->second.end() ? nullptr : &file->second;
  };
  // Whether the open range's file goes back in time somewhere after its
  // last record: what it holds there belongs to another run.
  auto steps_back_later = [&]() {
    if (starts == nullptr) return false;
    auto later = std::upper_bound(starts->begin(), starts->end(), std::pair{range.file_id, last_offset});
    return later != starts->end() && later->first == range.file_id;
  };
  // Ends the open range before `entry` (null: none follows).
  auto close = [&](const IndexEntry* entry) {
    const bool same_file = entry != nullptr && entry->file_id == range.file_id;
    const auto* next = next_in_file();
    if (places == nullptr) {
      range.end = same_file ? entry->offset : file_end();
    } else if (next != nullptr && (same_file || next->second < last_time || next->second <= member.end ||
                                   steps_back_later())) {
      // The file's next record: the entry's own, one the walk meets later
      // (the file goes on elsewhere in time, or after records of another
      // file: a run that began in the stream's next file overlaps it), one
      // back in time, or one past the section in a file that steps back
      // later (read on to the file's end, the later run's records would
      // come again, taken for this run's).
      range.end = next->first;
    } else {
      range.end = file_end();
    }
    ranges.push_back(range);
  };
  for (; it != entries.end(); ++it) {
    const IndexEntry& entry = it->second;
    if (it->first > member.end) {
      if (open) {
        close(&entry);
        open = false;
      }
      break;
    }
    if (!open) {
      range = range_at(entry);
      places = places_of(entry.file_id);
      open = true;
    } else if (entry.file_id != range.file_id) {
      close(&entry);
      range = range_at(entry);
      places = places_of(entry.file_id);
    } else if (places != nullptr && entry.offset != last_offset) {
      const auto* next = next_in_file();
      if (next == nullptr || entry.offset != next->first) {
        close(&entry);
        range = range_at(entry);
      }
    }
    last_offset = entry.offset;
    last_time = it->first;
  }
  if (open) close(nullptr);
  return ranges;
}

void LayoutTimeline::insert_stream_section_to_windows_slider(WindowSlider& slider,
                                                             const SectionGroup& group,
                                                             const StreamSlot& slot) {
  const char* const where = "IndexManager::insert_stream_section_to_windows_slider";
  auto [entry, created] = slider.try_emplace(group.begin, SliderEntry{group.begin, group.end, {}});
  if (!created && entry->second.end != group.end) {
    feed_log(kLogError, where, "assert");
    return;
  }
  int32_t type = window_type_of(slot.media_type);
  if (type == kUnknownWindow) {
    feed_log(kLogError, where, "assert. unkown meida_type:%d", static_cast<int>(slot.media_type));
  }
  SliderWindow& window = entry->second.windows[WindowKey{slot.user_id, type}];
  StreamSlot* place = &window.c;
  const char* taken = "assert 音频流已经存在了";
  if ((slot.media_type == kMediaVideo && slot.resource_id == kBigVideoResource) ||
      slot.media_type == kMediaDocument) {
    place = &window.a;
    taken = "assert 大视频流已经存在了";
  } else if (slot.media_type == kMediaVideo) {
    place = &window.b;
    taken = "assert 小视频流已经存在了";
  }
  if (place->present != 0) {
    feed_log(kLogError, where, "%s", taken);
    return;
  }
  *place = slot;
}

bool LayoutTimeline::build(const StreamIndexMap& index, const FileLength& file_length) {
  sections_ = find_streams(index);
  const FileOrder order = file_order(index);
  const RunStarts runs = run_starts(order);
  groups_ = build_section_groups(sections_);
  slider_.clear();
  layouts_.clear();
  for (const SectionGroup& group : groups_) {
    for (const SectionMember& member : group.members) {
      StreamSlot slot;
      slot.begin = member.section.begin;
      slot.present = 1;
      slot.user_id = member.section.key.user_id;
      slot.media_type = member.section.key.media_type;
      slot.resource_id = member.section.key.resource_id;
      slot.ranges = find_files_for_stream_section(index, member.section, file_length, &order, &runs);
      slot.ends_here = member.ends_here;
      insert_stream_section_to_windows_slider(slider_, group, slot);
    }
  }
  if (slider_.empty()) {
    feed_log(kLogError, "IndexManager::build_window_slider", "no any windows");
    return false;
  }
  compute_layouts();
  return true;
}

void LayoutTimeline::compute_layouts() {
  for (const auto& [begin, entry] : slider_) {
    DpLayout layout;
    layout.canvas_width = kCanvasWidth;
    layout.canvas_height = kCanvasHeight;
    layout.begin = entry.begin;
    layout.end = entry.end;
    layout.windows = compute_layout(kCanvasWidth, kCanvasHeight, entry.windows);
    layouts_[begin] = std::move(layout);
  }
}

std::vector<std::map<WindowKey, SliderWindow>::const_iterator> LayoutTimeline::sort_windows(
    const std::map<WindowKey, SliderWindow>& windows) {
  using Iterator = std::map<WindowKey, SliderWindow>::const_iterator;
  const size_t n = windows.size();
  std::vector<Iterator> ordered;
  std::vector<bool> placed(n, false);
  for (size_t position = 0; position < n; ++position) {
    uint32_t best_user = std::numeric_limits<uint32_t>::max();
    size_t chosen = n;
    Iterator chosen_it = windows.end();
    size_t i = 0;
    for (auto it = windows.begin(); it != windows.end(); ++it, ++i) {
      if (placed[i]) continue;
      if (it->first.window_type != kDataWindow) {
        if (it->first.user_id <= best_user) {
          best_user = it->first.user_id;
          chosen = i;
          chosen_it = it;
        }
      } else if (position == n - 1) {
        chosen = i;
        chosen_it = it;
      }
    }
    // Only data windows left before the last position: none of them fits.
    if (chosen == n) break;
    if (chosen >= kMaxWindows || ordered.size() >= kMaxWindows) {
      // A meeting of more participants than the layout has windows for:
      // the rest are not shown, which is no fault of the recording.
      feed_log(kLogWarning, "IndexManager::sort_windows",
               "assert:窗口数量异常,超过布局窗口最大数. %zu", n);
      break;
    }
    placed[chosen] = true;
    ordered.push_back(chosen_it);
  }
  return ordered;
}

// A shared document is annotated through the draw-command stream, which
// forms a data window of its own while the document is shown. One data
// window is kept (the first with a main stream, else the first); the others
// lend it their companion (the drawing) when it has none and are dropped,
// so the drawing stream is still read with the document.
std::map<WindowKey, SliderWindow> LayoutTimeline::merge_data_windows(
    const std::map<WindowKey, SliderWindow>& windows) {
  std::map<WindowKey, SliderWindow> out;
  const WindowKey* kept = nullptr;
  for (const auto& [key, window] : windows) {
    if (key.window_type != kDataWindow) {
      out.emplace(key, window);
      continue;
    }
    if (kept == nullptr || (window.a.present != 0 && windows.at(*kept).a.present == 0)) kept = &key;
  }
  if (kept == nullptr) return out;
  SliderWindow merged = windows.at(*kept);
  for (const auto& [key, window] : windows) {
    if (key.window_type != kDataWindow || key == *kept) continue;
    // The whiteboard's window (user 0) beside the presenter's document is
    // how every recording with both looks: merged, not a fault.
    feed_log(kLogWarning, "IndexManager::compute_layout", "assert:出现了多个数据或者白板窗口. %s",
             window_key_text(key).c_str());
    if (merged.c.present == 0 && window.c.present != 0) merged.c = window.c;
  }
  out.emplace(*kept, std::move(merged));
  return out;
}

std::map<WindowKey, LayoutWindow> LayoutTimeline::compute_layout(
    int32_t width, int32_t height, const std::map<WindowKey, SliderWindow>& all_windows) {
  const char* const where = "IndexManager::compute_layout";
  const std::map<WindowKey, SliderWindow> windows = merge_data_windows(all_windows);
  bool left_right = false;
  for (const auto& [key, window] : windows) {
    if (key.window_type != kDataWindow) continue;
    if (!left_right) {
      left_right = true;
      feed_log(kLogWarning, where, "触发左右模式.%s", window_key_text(key).c_str());
    } else {
      feed_log(kLogError, where, "assert:出现了多个数据或者白板窗口. %s",
               window_key_text(key).c_str());
    }
  }
  auto ordered = sort_windows(windows);
  std::map<WindowKey, LayoutWindow> out;
  const size_t n = ordered.size();
  if (n == 0) return out;
  // set_layout_position
  const PositionTable& table = left_right ? kLeftRightTable : kGridTable;
  const int32_t cell_width = width / 24;
  const int32_t cell_height = height / 12;
  for (size_t i = 0; i < n; ++i) {
    const WindowKey& key = ordered[i]->first;
    const SliderWindow& window = ordered[i]->second;
    const Cell& cell = table[n - 1][i];
    LayoutWindow placed;
    placed.user_id = key.user_id;
    placed.window_type = key.window_type;
    placed.x = cell[0] * cell_width;
    placed.y = cell[1] * cell_height;
    placed.width = cell[2] * cell_width;
    placed.height = cell[3] * cell_height;
    const bool big = key.window_type == kDataWindow || n == 1;
    const StreamSlot& wanted = big ? window.a : window.b;
    const StreamSlot& other = big ? window.b : window.a;
    if (wanted.present != 0) {
      placed.main_stream = wanted;
    } else if (other.present != 0) {
      if (big) {
        feed_log(kLogWarning, "IndexManager::set_layout_position",
                 "应使用大流，可大流不存在，现在使用小流%s", stream_slot_text(other).c_str());
      } else {
        feed_log(kLogWarning, "IndexManager::set_layout_position",
                 "应使用小流，可小流不存在，现在使用大流%s", stream_slot_text(other).c_str());
      }
      placed.main_stream = other;
    }
    placed.companion = window.c;
    out[key] = std::move(placed);
  }
  return out;
}

bool LayoutTimeline::get_new_layout(uint64_t t, DpLayout& out) const {
  const char* const where = "IndexManager::get_new_layout";
  if (layouts_.empty()) {
    feed_log(kLogError, where, "logic error. cant find layout for playtime:%lld",
             static_cast<long long>(t));
    return false;
  }
  auto it = layouts_.upper_bound(t);
  if (it == layouts_.begin()) {
    feed_log(kLogError, where, "logic error. playtime(%llu) not in layout's [%llu %llu]",
             static_cast<unsigned long long>(t), static_cast<unsigned long long>(it->second.begin),
             static_cast<unsigned long long>(it->second.end));
  } else {
    --it;
  }
  if (it->second.end < t) {
    auto next = std::next(it);
    if (next == layouts_.end()) {
      feed_log(kLogWarning, where, "playtime:%lld exceed the last layout[%lld %lld]",
               static_cast<long long>(t), static_cast<long long>(it->second.begin),
               static_cast<long long>(it->second.end));
      return false;
    }
    feed_log(kLogWarning, where, "cant find layout for playtime:%lld. use next layout:[%lld %lld]",
             static_cast<long long>(t), static_cast<long long>(next->second.begin),
             static_cast<long long>(next->second.end));
    it = next;
  }
  out = it->second;
  return true;
}

bool LayoutTimeline::is_last_layout(const DpLayout& layout) const {
  if (layouts_.empty()) {
    feed_log(kLogError, "IndexManager::is_last_layout", "assert no any layout");
    return false;
  }
  const DpLayout& last = layouts_.rbegin()->second;
  return last.begin == layout.begin && last.end == layout.end;
}

uint64_t LayoutTimeline::last_layout_end() const {
  if (layouts_.empty()) {
    feed_log(kLogError, "IndexManager::is_last_layout", "assert no any layout");
    return 0;
  }
  return layouts_.rbegin()->second.end;
}

}  // namespace recfeed
