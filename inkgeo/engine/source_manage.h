// GlobalSourceManage: the part of the drawing manager that every shape and
// every packet needs: the participant's packet id (the op sequence stamped
// into each command packet), the graphic manager actor set by the host,
// the changed flag of the whole-data builder, and the fixed 28-colour
// palette by which colours travel as one-byte indexes.
//
// Thread-safety: each member is read and written atomically, from the
// engine's drawing and command threads. Building a packet with
// GetPacketId and advancing with UpdatePacketId after it was sent are two
// calls: two senders must not interleave their pairs, which the drawing
// manager's shape lock (held around every send) ensures.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

class MediaDrawBase;

class GlobalSourceManage {
 public:
  // The value of the actor that names the whiteboard manager.
  static constexpr int32_t GEO_WhiteBoardManager = 1;
  // Palette indexes are 1..kPaletteSize; 0 is "no colour".
  static constexpr int kPaletteSize = 28;
  // The packet id never takes this value.
  static constexpr uint16_t kNoPacketId = 0xffff;

  GlobalSourceManage() = default;
  GlobalSourceManage(const GlobalSourceManage&) = delete;
  GlobalSourceManage& operator=(const GlobalSourceManage&) = delete;
  virtual ~GlobalSourceManage() = default;

  // The current packet id, 0..0xfffe. A stored 0xffff (set from outside) is
  // logged and reset to 0 first.
  virtual uint16_t GetPacketId();
  // Advances the packet id by one, wrapping from 0xfffe to 0 (0xffff is
  // skipped with an error line), and sets the changed flag.
  virtual void UpdatePacketId();
  virtual int32_t GetManagerActor();
  // Stores the actor; always 0.
  virtual int32_t SetManagerActor(const int32_t& actor);
  // The palette index of exactly this ARGB colour (alpha included); 0 and an
  // error line for a colour outside the palette.
  virtual uint8_t TransColor(uint32_t color);
  // The ARGB colour of index 1..28; opaque black for any other index.
  virtual uint32_t GetColor(uint8_t index);

  // `a` minus `b` for packet ids, op sequences and geo ids, in 16-bit
  // serial arithmetic: above 0 when `a` is newer, so numbering keeps its
  // order across the wrap. 0xffff ("none") is older than every real id.
  static int32_t SerialDiff(uint16_t a, uint16_t b) {
    if (a == b) return 0;
    if (b == kNoPacketId) return 1;
    if (a == kNoPacketId) return -1;
    return static_cast<int16_t>(static_cast<uint16_t>(a - b));
  }

  // A shape this manager stores changed its status (deleted, finished,
  // brought back): the store's bounds count it again. Called by the shape,
  // with the drawing manager's shape lock held. Nothing by default.
  virtual void OnShapeStatusChanged(MediaDrawBase& shape) { (void)shape; }

  // Set from a context response: numbering continues from there.
  void SetPacketId(uint16_t id) { packet_id_.store(id); }
  bool IsChanged() const { return changed_.load(); }
  void SetChanged(bool changed) { changed_.store(changed); }

 private:
  std::atomic<int32_t> manager_actor_{0};
  std::atomic<uint16_t> packet_id_{0};
  std::atomic<bool> changed_{true};
};
