// The memory bound of a render's annotation layers, shared by the
// document and whiteboard renders: all sources of one render together hold
// at most kMaxLayerBytes of layers, counted from the layers that exist (two
// ARGB surfaces a source), so that the bound holds across any sequence of
// layouts, including entries a layout skipped or left in place.
//
// Threads: the caller holds the render's layer mutex.
#pragma once

#include <algorithm>
#include <cstddef>

#include "plugin/drawing/argb_surface.h"

namespace draw {

// Room for fifteen 1920 x 1080 sources, or one of the largest (6400 x 4800).
constexpr size_t kMaxLayerBytes = size_t{256} << 20;

// Bytes of a source's two layers at `width` x `height`.
constexpr size_t layer_bytes(int width, int height) {
  return width > 0 && height > 0 ? size_t(width) * size_t(height) * 4 * 2 : 0;
}

// Bytes the layers of `entries` hold (entries: pointers to records with
// `ArgbSurface layers[2]`).
template <class EntryList>
size_t held_layer_bytes(const EntryList& entries) {
  size_t held = 0;
  for (const auto& e : entries)
    for (const ArgbSurface& s : e->layers)
      if (s.valid()) held += size_t(s.width()) * size_t(s.height()) * 4;
  return held;
}

// Bytes the layers of one entry hold.
template <class Entry>
size_t entry_layer_bytes(const Entry& e) {
  size_t held = 0;
  for (const ArgbSurface& s : e.layers)
    if (s.valid()) held += size_t(s.width()) * size_t(s.height()) * 4;
  return held;
}

// Makes room for `need` more bytes of layers next to what `entries` hold,
// less `replaced` bytes of layers that the new ones replace (a source made
// again at another size: its old layers go as the new ones come, so that a
// source may grow to the largest size after a large one): while that would
// pass the bound, frees (erases) the first entry that `keep(entry)` does not
// keep, such as a source the new layout no longer names: what a layout does
// not name gives way to what it names. Whether the room is there now.
template <class EntryList, class Keep>
bool make_layer_room(EntryList& entries, size_t need, Keep keep, size_t replaced = 0) {
  size_t held = held_layer_bytes(entries);
  held -= std::min(held, replaced);
  for (auto it = entries.begin(); held + need > kMaxLayerBytes && it != entries.end();) {
    if (keep(**it)) {
      ++it;
      continue;
    }
    for (const ArgbSurface& s : (*it)->layers)
      if (s.valid()) held -= size_t(s.width()) * size_t(s.height()) * 4;
    it = entries.erase(it);
  }
  return held + need <= kMaxLayerBytes;
}

}  // namespace draw
