// inkgeo_participant: one live conference participant of the
// synchronisation harness. The engine is one per process, so every
// participant runs in its own process, with the fake media framework
// showing the board. It connects to the hub's local socket (named by
// argv[1]), says its user id (argv[2]), and then:
//   - every packet its engine sends goes to the hub with the target the
//     engine named; every packet from the hub goes into GEO_PushCmdData's
//     path (PushRecvCmdData);
//   - text commands from the hub drive it (see Run below) and each gets
//     one reply.
// argv[3] is the sharer's user id. Exits when the hub closes the socket
// or says "quit".
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <sstream>
#include <string>

#include "base/gmhelper/gm_interval.h"
#include "inkgeo/engine/mouse_action_listen.h"
#include "inkgeo/shapes/tests/test_shape.h"
#include "inkgeo/testing/board_digest.h"
#include "inkgeo/testing/fake_avcore.h"
#include "inkgeo/testing/harness_wire.h"
#include "platform/local_socket.h"

namespace {

using inkgeo::testing::FakeAvCore;
using inkgeo::testing::Frame;
using inkgeo::testing::FrameKind;

using inkgeo::testing::shape_fixture::kBoard;
using inkgeo::testing::shape_fixture::kSource;
using inkgeo::testing::shape_fixture::kSourceWindow;
using inkgeo::testing::shape_fixture::LocalStep;
constexpr int32_t kDrawnWaitMs = 20000;

int g_fd = -1;
std::mutex g_writeMutex;  // one frame at a time on the socket

void SendToHub(int32_t user, const char* data, int32_t len, int32_t, int32_t) {
  Frame f{FrameKind::kPacket, user, std::vector<uint8_t>(data, data + len)};
  std::lock_guard<std::mutex> lock(g_writeMutex);
  inkgeo::testing::WriteFrame(g_fd, f);
}

void Reply(const std::string& text) {
  std::lock_guard<std::mutex> lock(g_writeMutex);
  inkgeo::testing::WriteFrame(g_fd, inkgeo::testing::TextFrame(FrameKind::kReply, 0, text));
}

void IgnoreReport(int, const char*) {}

class Participant {
 public:
  Participant(int32_t user, int32_t sharer) : user_(user), sharer_(sharer) {}

  int Run() {
    FakeAvCore& av = FakeAvCore::Instance();
    av.Reset();
    av.AddStream(kBoard, 1);
    av.AddSource(kBoard, kSource, kSourceWindow);
    AvCoreInitParam p{};
    p.reportFunCallBack = &IgnoreReport;
    inkgeo::SetCurrentEngine(&engine_);
    if (engine_.Init(&p, &SendToHub, user_, GeoEngineMode::kLive) != 0) return 2;
    Frame f;
    while (inkgeo::testing::ReadFrame(g_fd, &f)) {
      if (f.kind == FrameKind::kPacket) {
        engine_.PushRecvCmdData(f.payload.data(), static_cast<int32_t>(f.payload.size()));
      } else if (f.kind == FrameKind::kControl) {
        if (!Command(inkgeo::testing::FrameText(f))) break;
      }
    }
    inkgeo::SetCurrentEngine(nullptr);
    engine_.UnInit();
    return 0;
  }

 private:
  // One command of the hub; false ends the participant.
  bool Command(const std::string& text) {
    std::istringstream in(text);
    std::string op;
    in >> op;
    InkGeometryManager& m = engine_.manager();
    if (op == "quit") {
      Reply("bye");
      return false;
    }
    if (op == "stream") {
      GEO_StreamInfo info{0, sharer_, kBoard};
      engine_.OnAddStreamInfo(&info, 1);
      engine_.OnSetGraphicManagerActor(1);
    } else if (op == "join" || op == "leave") {
      std::vector<int32_t> users;
      for (int32_t u; in >> u;) users.push_back(u);
      if (op == "join")
        engine_.OnJoinRozidov(users.data(), static_cast<int32_t>(users.size()));
      else
        engine_.OnLeaveRozidov(users.data(), static_cast<int32_t>(users.size()));
    } else if (op == "flag") {
      // "flag x y [geo type]": an icon, or any flag or stamp type (8-17).
      int32_t x = 0, y = 0, type = GEO_TYPE_ICON;
      in >> x >> y >> type;
      GEO_DrawActionParam a = LocalStep(type, GEO_MOUSE_PLACE, x, y);
      m.DrawGeoElement(&a);
    } else if (op == "drag") {
      // "drag geo-type x0 y0 x1 y1": a shape drawn by dragging (lines,
      // the rectangle family, the laser pointer): down, a move halfway, up.
      int32_t type = 0, x0 = 0, y0 = 0, x1 = 0, y1 = 0;
      in >> type >> x0 >> y0 >> x1 >> y1;
      const std::pair<int32_t, int32_t> steps[] = {{GEO_MOUSE_DOWN, 0}, {GEO_MOUSE_MOVE, 1}, {GEO_MOUSE_UP, 2}};
      for (auto [status, k] : steps) {
        GEO_DrawActionParam a = LocalStep(type, status, x0 + (x1 - x0) * k / 2, y0 + (y1 - y0) * k / 2);
        m.DrawGeoElement(&a);
      }
    } else if (op == "text") {
      // "text x y words": a text box placed at the point.
      int32_t x = 0, y = 0;
      std::string words;
      in >> x >> y >> words;
      GEO_DrawActionParam a = LocalStep(GEO_TYPE_TEXT, GEO_MOUSE_PLACE, x, y);
      a.lineWidth = 20;
      a.fontType = 4;
      a.text = words.data();
      a.textLength = static_cast<int32_t>(words.size());
      m.DrawGeoElement(&a);
    } else if (op == "curve") {
      std::vector<std::pair<int32_t, int32_t>> pts;
      for (int32_t x, y; in >> x >> y;) pts.emplace_back(x, y);
      for (size_t i = 0; i < pts.size(); ++i) {
        const int32_t status = i == 0 ? GEO_MOUSE_DOWN : (i + 1 == pts.size() ? GEO_MOUSE_UP : GEO_MOUSE_MOVE);
        GEO_DrawActionParam a = LocalStep(GEO_TYPE_CURVE, status, pts[i].first, pts[i].second);
        m.DrawGeoElement(&a);
      }
    } else if (op == "deleteown") {
      m.OnDeleteAllGeoData(0);
    } else if (op == "undo" || op == "redo") {
      m.OnDrawCommand(op == "undo" ? GEO_HISTORY_UNDO : GEO_HISTORY_REDO);
    } else if (op == "skip") {
      // Packet ids go by without packets, as after a long session.
      int32_t n = 0;
      in >> n;
      for (int32_t i = 0; i < n; ++i) m.UpdatePacketId();
    } else if (op == "forget") {
      FakeAvCore::Instance().ClearRecords();
    } else if (op == "board") {
      engine_.WaitUntilDrawn(kDrawnWaitMs);
      std::ostringstream out;
      out << "id " << engine_.manageId() << " whole " << m.wholeDataApplied() << " packet " << m.GetPacketId()
          << " board " << inkgeo::testing::BoardDigest(m);
      Reply(out.str());
      return true;
    }
    Reply("ok");
    return true;
  }

  int32_t user_;
  int32_t sharer_;
  MouseActionListen engine_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s HUB_NAME USER_ID SHARER_USER_ID\n", argv[0]);
    return 2;
  }
  plat::Error error;
  g_fd = plat::connect_local(argv[1], error);
  if (g_fd < 0) {
    std::fprintf(stderr, "inkgeo_participant: cannot reach the hub %s\n", argv[1]);
    return 2;
  }
  // Whole data every 100 ms instead of every second; the other cycles stay.
  gm::testing::replace_interval("inkgeo.full_cycle", 100);
  const int32_t user = std::atoi(argv[2]);
  {
    std::lock_guard<std::mutex> lock(g_writeMutex);
    inkgeo::testing::WriteFrame(g_fd, Frame{FrameKind::kHello, user, {}});
  }
  int rc = 0;
  {
    Participant participant(user, std::atoi(argv[3]));
    rc = participant.Run();
  }
  ::close(g_fd);
  return rc;
}
