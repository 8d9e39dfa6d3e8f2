// Whiteboard and virtual-layer creation, and the annotation exports routed
// by identifier block to the fake stream classes.
#include "avcore/core/exports/board_layer_streams.h"
#include "avcore/core/tests/export_fixture.h"
#include "avcore/include/avcore_annotation.h"
#include "avcore/include/avcore_stream_control.h"
#include "avcore/include/avcore_stream_lifecycle.h"

using namespace avcore;

namespace avtest {
namespace {

// Checks how the creation, drawing, callback and control exports pick a stream by its identifier
// and what they return when they find none. The fixture registers one fake stream in each of four
// blocks, and the fakes write their calls to a shared log that the tests compare with the expected
// sequence. Scripted results make a chosen fake call fail, which shows whether an export passes
// the code on, replaces it or ignores it. Later identifiers in a test depend on the streams
// created before them.
void SendTypeFn(int, const uint8_t*, int, int) {}
int32_t LayoutFn(int32_t, const LayoutState*, int32_t) { return 0; }
void StyleFn(int32_t, int32_t) {}

// Drops the identifier prefix, so "1201:SetSource" becomes "SetSource". An entry without a colon
// stays whole, because npos + 1 wraps to 0.
std::vector<std::string> Ops(const std::vector<std::string>& calls) {
  std::vector<std::string> ops;
  for (const std::string& call : calls) ops.push_back(call.substr(call.find(':') + 1));
  return ops;
}

class Annotation : public ExportTest {
 protected:
  void SetUp() override {
    ExportTest::SetUp();
    // The first argument is the export's own stream type, not the registry code: type 10 lands in
    // the block of code 11 (1201-1300), type 11 in that of code 12 and type 9 in that of code 13.
    send_ = CreateStream(0, nullptr, nullptr);
    layer_send_ = CreateStream(10, nullptr, nullptr);
    layer_recv_ = CreateStream(11, "7", nullptr);
    board_ = CreateStream(9, nullptr, nullptr);
    // The tests use literal identifiers and log texts, so they rely on these streams taking the
    // first number of their blocks.
    ASSERT_EQ(send_, 1);
    ASSERT_EQ(layer_send_, 1201);
    ASSERT_EQ(layer_recv_, 1301);
    ASSERT_EQ(board_, 1401);
    // Keeps the calls made during creation out of the sequences the tests compare.
    log_.Clear();
  }
  int send_ = 0, layer_send_ = 0, layer_recv_ = 0, board_ = 0;
};

TEST_F(Annotation, DrawRecordsReachTheStreamOfTheIdentifierUnchanged) {
  for (int id : {send_, layer_send_, layer_recv_, board_}) {
    SCOPED_TRACE(id);
    DrawElementParam element = MakeDrawElement(ELEMENT_LINE);
    DrawCommandParam command{};
    log_.Clear();
    log_.Script("DrawElement", 7);  // a render's answer: the source id
    EXPECT_EQ(DrawElement(id, &element), 7);
    EXPECT_EQ(DrawCommand(id, &command), 0);
    EXPECT_EQ(log_.calls(), (std::vector<std::string>{std::to_string(id) + ":DrawElement",
                                                      std::to_string(id) + ":DrawCommand"}));
    // Comparing addresses shows that the stream received the caller's own record and not a copy.
    EXPECT_EQ(Stream(id)->last_element, &element);
    EXPECT_EQ(Stream(id)->last_command, &command);
  }
  // Draws run per stroke: no success lines.
  EXPECT_EQ(logs().find("DrawElement VideoSendStream streamID[1] Success"), std::string::npos);
}

TEST_F(Annotation, WrongIdentifiersGiveTheirCodes) {
  DrawElementParam element{};
  DrawCommandParam command{};
  // Served blocks without a stream: -9991 (element logs it).
  for (int id : {50, 1250, 1350, 1450}) {
    // These identifiers lie inside the four served blocks, but just the first number of each block
    // is registered.
    EXPECT_EQ(DrawElement(id, &element), -9991) << id;
    EXPECT_EQ(DrawCommand(id, &command), -9991) << id;
    EXPECT_EQ(RegisterLayoutCallBack(id, &LayoutFn), -9991) << id;
  }
  EXPECT_NE(logs().find("[AvCore] : DrawElement  VideoSendStream streamID[50] is not exist"), std::string::npos);
  EXPECT_NE(logs().find("[AvCore] : DrawElement  WhiteBoardStream streamID[1450] is not exist"), std::string::npos);
  // Blocks that are not served: -1.
  for (int id : {0, 150, 350, 601, 800, 1000, 1101, 1501}) {
    // The list mixes blocks of other stream classes (150, 350, 601, 1101), the reserved 1000, and
    // numbers outside every block (0, 800, 1501).
    EXPECT_EQ(DrawElement(id, &element), -1) << id;
    EXPECT_EQ(DrawCommand(id, &command), -1) << id;
    EXPECT_EQ(RegisterLayoutCallBack(id, &LayoutFn), -1) << id;
  }
  EXPECT_NE(logs().find("DrawElement Invalid streamid : 800"), std::string::npos);
  // Unlike DrawElement, DrawCommand refuses such an identifier without writing this line.
  EXPECT_EQ(logs().find("DrawCommand Invalid"), std::string::npos);
  EXPECT_NE(logs().find("[AvCore] : RegisterLayoutCallBack stream 800 does not support"), std::string::npos);
  // Neither group of wrong identifiers may reach one of the registered fakes.
  EXPECT_TRUE(log_.calls().empty());
}

TEST_F(Annotation, CallbacksAreRegisteredWithTheirStreams) {
  for (int id : {send_, layer_send_, layer_recv_, board_}) EXPECT_EQ(RegisterLayoutCallBack(id, &LayoutFn), 0);
  // From here the fake refuses the registration, and the export must hand back that same code and
  // log it.
  log_.Script("RegisterLayoutStateCallBack", -3);
  EXPECT_EQ(RegisterLayoutCallBack(board_, &LayoutFn), -3);
  EXPECT_NE(logs().find("[AvCore] : RegisterLayoutCallBack WhiteBoardStream streamID[1401] Failed, ret[-3]"),
            std::string::npos);

  // Screen styles: virtual-layer streams only, and their result is not used.
  log_.Clear();
  log_.Script("RegisterScreenStyleCallBack", -5);
  EXPECT_EQ(RegisterScreenStyleCallBack(layer_send_, &StyleFn), 0);
  EXPECT_EQ(RegisterScreenStyleCallBack(layer_recv_, &StyleFn), 0);
  // 1399 belongs to the virtual-layer receive block but has no stream, hence -9991; the whiteboard
  // and video send blocks are not served at all, hence -1.
  EXPECT_EQ(RegisterScreenStyleCallBack(1399, &StyleFn), -9991);
  EXPECT_EQ(RegisterScreenStyleCallBack(board_, &StyleFn), -1);
  EXPECT_EQ(RegisterScreenStyleCallBack(send_, &StyleFn), -1);
  EXPECT_EQ(Ops(log_.calls()), (std::vector<std::string>{"RegisterScreenStyleCallBack", "RegisterScreenStyleCallBack"}));
}

TEST_F(Annotation, WhiteBoardCreationAndControl) {
  // Type 7 is refused, while 8 and 9 both create whiteboards.
  EXPECT_EQ(avcore::CreateWhiteBoardStream(7, nullptr), -1);
  EXPECT_NE(logs().find("CreateWhiteBoardStream invalid stream type : 7"), std::string::npos);

  ZRWindowHandle window = 5;
  // The window's own code -2 is not passed on: creation answers -1 and deletes the stream it had
  // made.
  log_.Script("SetDisplayWindow", -2);
  EXPECT_EQ(avcore::CreateWhiteBoardStream(8, &window), -1);
  EXPECT_EQ(Ops(log_.calls()), (std::vector<std::string>{"SetDisplayWindow", "Deleted"}));
  EXPECT_NE(logs().find("CreateWhiteBoardStream SetDisplayWindow failed"), std::string::npos);
  // A scripted result stays in force until it is replaced, so the window must succeed again before
  // the next case.
  log_.Script("SetDisplayWindow", 0);
  refuse_creation_ = true;
  EXPECT_EQ(avcore::CreateWhiteBoardStream(9, nullptr), -1);
  EXPECT_NE(logs().find("CreateWhiteBoardStream out of memory"), std::string::npos);
  refuse_creation_ = false;
  // 1401 is held by board_, so 1402 is the lowest free number only if neither failed creation kept
  // one.
  EXPECT_EQ(avcore::CreateWhiteBoardStream(8, &window), 1402);  // the failures left the block as it was

  log_.Clear();
  EXPECT_EQ(StartStream(board_), 0);
  log_.Script("StopStream", -4);
  EXPECT_EQ(StopStream(board_), -4);
  // 1450 is a whiteboard identifier without a stream and is logged as not found; 150 lies in
  // another block and is logged as invalid. Both return -1.
  EXPECT_EQ(avcore::StartWhiteBoardStream(1450), -1);
  EXPECT_EQ(avcore::StopWhiteBoardStream(150), -1);
  EXPECT_NE(logs().find("StartWhiteBoardStream white board stream with stream id 1450 not found"),
            std::string::npos);
  EXPECT_NE(logs().find("StopWhiteBoardStream invalid stream id : 150"), std::string::npos);
  // A failing stop does not keep the stream.
  EXPECT_EQ(avcore::DeleteWhiteBoardStream(board_), 0);
  // The first StopStream comes from the export called above, the second from the deletion, which
  // stops the stream itself before destroying it.
  EXPECT_EQ(Ops(log_.calls()), (std::vector<std::string>{"StartStream", "StopStream", "StopStream", "Deleted"}));
  // The identifier was freed by the first deletion, so the same call now finds nothing.
  EXPECT_EQ(avcore::DeleteWhiteBoardStream(board_), -1);
  EXPECT_EQ(avcore::DeleteWhiteBoardStream(1300), -1);
  EXPECT_NE(logs().find("DeleteWhiteBoardStream could not find white board stream with stream id : 1401"),
            std::string::npos);
  EXPECT_NE(logs().find("DeleteWhiteBoardStream invalid stream id : 1300"), std::string::npos);
}

TEST_F(Annotation, VirtualLayerSendCreationAppliesThePartsInOrder) {
  VideoCaptureParam cap{};
  MRVideoEncodeParam hd{}, sd{};
  VirtualLayerSendParam p{};
  p.source = StreamSource{1, "DesktopCaptureEx", 16, 99};
  p.camParam = &cap;
  p.encHDParam = &hd;
  p.encSDParam = &sd;
  p.displayWindow = 9;
  p.frmHDSendType = &SendTypeFn;
  p.frmSDSendType = &SendTypeFn;
  p.capHwnd = 0x1234;
  StreamParam param{};
  param.param.vlSendParam = &p;
  int id = CreateStream(10, nullptr, &param);
  EXPECT_EQ(id, 1202);
  // The order is part of the check: source, capture, HD encoder, SD encoder, window, then the
  // callbacks. The trailing 0 and 1 tell the HD encoder from the SD one.
  EXPECT_EQ(Ops(log_.calls()),
            (std::vector<std::string>{"SetSource", "SetVideoCaptureParam", "SetVideoEncodeParam0",
                                      "SetVideoEncodeParam1", "SetDisplayWindow", "RegisterMRFrameSendTypeFunc"}));
  EXPECT_EQ(Stream(id)->hd(), &SendTypeFn);

  // Missing parts are skipped; a single callback registers nothing.
  VirtualLayerSendParam bare{};
  // With the SD callback left null, the pair is incomplete and RegisterMRFrameSendTypeFunc must
  // not be called.
  bare.frmHDSendType = &SendTypeFn;
  param.param.vlSendParam = &bare;
  log_.Clear();
  EXPECT_EQ(CreateStream(10, nullptr, &param), 1203);
  EXPECT_TRUE(Ops(log_.calls()).empty());

  // A refused HD encoder ends the creation with its code; the block is as it was.
  param.param.vlSendParam = &p;
  log_.Script("SetVideoEncodeParam0", -77);
  // Clearing the log removes the recorded calls but keeps the scripted -77, as the next creation
  // shows.
  log_.Clear();
  EXPECT_EQ(CreateStream(10, nullptr, &param), -77);
  // Nothing after the HD encoder is attempted; the stream is deleted at once.
  EXPECT_EQ(Ops(log_.calls()),
            (std::vector<std::string>{"SetSource", "SetVideoCaptureParam", "SetVideoEncodeParam0", "Deleted"}));
  EXPECT_NE(logs().find("pVSS->SetVideoEncodeParam HD Failed, ret[-77]!"), std::string::npos);
  log_.Script("SetVideoEncodeParam0", 0);
  // 1201 to 1203 are in use, so 1204 shows that the refused creation left no number taken.
  EXPECT_EQ(CreateStream(10, nullptr, &param), 1204);
}

TEST_F(Annotation, VirtualLayerReceiveCreation) {
  StreamParam param{};
  param.param.vrParam = VideoRecvStreamParam{0, 1, 1};  // no window
  // The fixture's receive stream holds 1301. With a zero window, SetDisplayWindow is skipped and
  // the synchronisation text is still set.
  EXPECT_EQ(CreateStream(11, "8", &param), 1302);
  EXPECT_EQ(Ops(log_.calls()), (std::vector<std::string>{"SetSynID"}));
  log_.Script("SetSynID", -6);
  log_.Clear();
  param.param.vrParam.displayWindow = 4;
  EXPECT_EQ(CreateStream(11, "8", &param), -6);
  // The window is applied before the synchronisation text, so a refused text still leaves a window
  // call in the log ahead of the deletion.
  EXPECT_EQ(Ops(log_.calls()), (std::vector<std::string>{"SetDisplayWindow", "SetSynID", "Deleted"}));
  refuse_creation_ = true;
  // The factory now returns null, which gives -10000 here, whereas whiteboard creation answers -1
  // in the same situation.
  EXPECT_EQ(CreateStream(11, "8", &param), -10000);
  EXPECT_EQ(avcore::CreateVirtualLayerStream(12, nullptr, nullptr), -1);
}

}  // namespace
}  // namespace avtest
