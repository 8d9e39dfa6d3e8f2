// A small H.264 RTP packetiser for tests: single NAL unit packets for units
// that fit, FU-A fragments for the others, the marker on the last packet of
// a frame, with switches that break the stream the way a network does.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

namespace avcore::test {

using Packet = std::vector<uint8_t>;

struct PacketiserOptions {
  size_t maxPayload = 1200;  // FU-A above this
  int csrcCount = 0;
  bool forceFuA = false;     // fragment even units that fit
};

class RtpPacketiser {
 public:
  explicit RtpPacketiser(PacketiserOptions o = {}, uint16_t firstSeq = 1000) : o_(o), seq_(firstSeq) {}

  // Packets of one NAL unit (without start code); `last` puts the marker on
  // its final packet.
  std::vector<Packet> Unit(const uint8_t* nal, size_t size, uint32_t ts, bool last) {
    std::vector<Packet> out;
    if (size == 0) return out;
    if (!o_.forceFuA && size <= o_.maxPayload) {
      Packet p = Header(ts, last);
      p.insert(p.end(), nal, nal + size);
      out.push_back(std::move(p));
      return out;
    }
    const uint8_t indicator = uint8_t((nal[0] & 0xe0) | 28);
    const size_t step = std::max<size_t>(1, o_.forceFuA ? std::min(o_.maxPayload, (size + 1) / 3) : o_.maxPayload);
    for (size_t at = 1; at < size; at += step) {
      const size_t n = std::min(step, size - at);
      const bool end = at + n >= size;
      Packet p = Header(ts, last && end);
      p.push_back(indicator);
      p.push_back(uint8_t((at == 1 ? 0x80 : 0) | (end ? 0x40 : 0) | (nal[0] & 0x1f)));
      p.insert(p.end(), nal + at, nal + at + n);
      out.push_back(std::move(p));
    }
    return out;
  }

  // Packets of an Annex B access unit (start-code separated units).
  std::vector<Packet> AccessUnit(const uint8_t* data, size_t size, uint32_t ts) {
    std::vector<std::pair<size_t, size_t>> units;  // begin, end
    size_t i = 0, begin = SIZE_MAX;
    while (i + 3 <= size) {
      const bool sc3 = data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1;
      if (sc3) {
        if (begin != SIZE_MAX) {
          size_t end = i;
          if (end > begin && data[end - 1] == 0) --end;
          units.push_back({begin, end});
        }
        i += 3;
        begin = i;
      } else {
        ++i;
      }
    }
    if (begin != SIZE_MAX && begin < size) units.push_back({begin, size});
    std::vector<Packet> out;
    for (size_t u = 0; u < units.size(); ++u) {
      auto ps = Unit(data + units[u].first, units[u].second - units[u].first, ts, u + 1 == units.size());
      out.insert(out.end(), ps.begin(), ps.end());
    }
    return out;
  }

 private:
  Packet Header(uint32_t ts, bool marker) {
    Packet p(12 + 4 * size_t(o_.csrcCount), 0);
    p[0] = uint8_t(0x80 | o_.csrcCount);
    p[1] = uint8_t((marker ? 0x80 : 0) | 96);
    p[2] = uint8_t(seq_ >> 8);
    p[3] = uint8_t(seq_);
    ++seq_;
    for (int k = 0; k < 4; ++k) p[4 + k] = uint8_t(ts >> (24 - 8 * k));
    p[8] = 0x12; p[9] = 0x34; p[10] = 0x56; p[11] = 0x78;
    for (size_t k = 12; k < p.size(); ++k) p[k] = uint8_t(0xc0 + k);
    return p;
  }

  PacketiserOptions o_;
  uint16_t seq_;
};

}  // namespace avcore::test
