// MediaDrawBase: the abstract base of every annotation shape (freehand
// curve, straight line, laser pointer, flag and stamp, rectangle family,
// text box). The drawing manager creates one object per shape, keeps it in
// its store by identity (GEO_GeoIndent) and drives it only through the
// virtual operations below. The base holds what every shape has (identity,
// status, pen, bounds, angle, selection, the links to the manager and to
// the outgoing-packet exit) and does the shared work: the four-byte geo
// header of every shape record, status changes, the selection frame and
// its handles, turning points for rotated shapes through the renders,
// converting window points into source points, checking moves, sending
// command packets, and the shape's own undo/redo history.
//
// Threads: a shape has no lock. The drawing manager calls every operation
// under its shape lock, from the engine's drawing and command threads; the
// outgoing-packet exit is called on the caller's thread, under that lock.
// The renders are reached synchronously through AvCore's DrawElement and
// DrawCommand with the shape's stream and source ids.
//
// Results: 0 or a small negative code (-1 missing argument or short record,
// -2 point not on a source, -3 drawing refused or record unreadable, -4
// wrong status, -5 buffer too short, -6 no move vector, -20 already
// finished); callers log them and go on. Nothing throws.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "inkgeo/engine/draw_data_callback.h"
#include "inkgeo/engine/geo_cmd.h"
#include "inkgeo/engine/source_manage.h"
#include "inkgeo/shapes/geo_opt_data.h"
#include "inkgeo/shapes/geo_types.h"

// Geo types. 0, 6 and above 22 make no shape.
enum GeoType : int32_t {
  GEO_TYPE_ARROW_LINE = 1,
  GEO_TYPE_CURVE = 2,
  GEO_TYPE_LINE = 3,
  GEO_TYPE_RECT = 4,
  GEO_TYPE_ELLIPSE = 5,
  GEO_TYPE_TEXT = 7,
  GEO_TYPE_ICON = 8,     // 8-12, 16, 17: flag icons
  GEO_TYPE_STAMP = 13,   // 13-15: stamps
  GEO_TYPE_FILLED_RECT = 18,
  GEO_TYPE_MOSAIC_RECT = 19,
  GEO_TYPE_TRIANGLE = 20,
  GEO_TYPE_DASH_RECT = 21,
  GEO_TYPE_LASER = 22,
};

// True for the geo types of flags and stamps (8-17).
bool IsFlagGeoType(int32_t geoType);
// The renders' built-in picture of a flag or stamp geo type (8 -> 0, ...,
// 12 -> 4, 16 -> 5, 17 -> 6, 13 -> 7, 14 -> 8, 15 -> 9); -1 for any other.
int32_t GeoFlagPictureIndex(int32_t geoType);

enum GeoStatus : int32_t {
  GEO_STATUS_NONE = 0,      // constructed; no identity yet
  GEO_STATUS_START = 1,     // identity taken from the first action
  GEO_STATUS_DRAWING = 2,   // mouse down or moving
  GEO_STATUS_FINISH = 3,
  GEO_STATUS_MOVE = 4,      // being moved or edited
  GEO_STATUS_DELETE = 5,    // deleted; the deleting user is kept
  GEO_STATUS_INVALID = 6,   // not placed on its source, or withdrawn
};

// The two-bit state in the geo header.
enum GeoHeaderState : int32_t {
  GEO_HEADER_FINISHED = 0,  // status 3, 4
  GEO_HEADER_DRAWING = 1,   // status 0, 1, 2
  GEO_HEADER_DELETED = 2,   // status 5, 6
};

// Handles of the selection frame, in the shape's unturned frame (y down).
enum GeoHandle : int32_t {
  GEO_HANDLE_NONE = 0,
  GEO_HANDLE_TOP_LEFT = 1,
  GEO_HANDLE_TOP = 2,
  GEO_HANDLE_TOP_RIGHT = 3,
  GEO_HANDLE_RIGHT = 4,
  GEO_HANDLE_BOTTOM_RIGHT = 5,
  GEO_HANDLE_BOTTOM = 6,
  GEO_HANDLE_BOTTOM_LEFT = 7,
  GEO_HANDLE_LEFT = 8,
  GEO_HANDLE_ROTATE = 9,
  GEO_HANDLE_INSIDE = 10,
};

// Kinds of OnDrawCommand.
enum GeoHistoryKind : int32_t { GEO_HISTORY_UNDO = 1, GEO_HISTORY_REDO = 2 };

// The identities of shapes whose full data is to be asked for again.
using GeoLostSet = std::set<GEO_GeoIndent>;
using GeoDescribeText = GeoText<256>;

class MediaDrawBase {
 public:
  static constexpr int32_t kGeoHeaderSize = 4;
  static constexpr int32_t kInitialCmdBufferSize = 128;
  // Room a sync packet has beyond the shape's record.
  static constexpr int32_t kSyncSlackBytes = 100;
  // Newest entries a history list keeps (the drawing manager's own history
  // never reaches deeper).
  static constexpr size_t kHistoryCap = 201;
  static constexpr uint16_t kNoOptSequence = 0xffff;
  static constexpr uint8_t kNoUser = 255;
  static constexpr int32_t kNoLayer = 2;
  // Two points are near when both distances are below this.
  static constexpr int32_t kNearDistance = 10;
  // Distance of the rotation handle above the top edge of the frame.
  static constexpr int32_t kRotateHandleLift = 52;
  // A turn is measured from this far straight above the centre.
  static constexpr int32_t kRotateReferenceLift = 100;
  // Angles of at most this magnitude are not turned.
  static constexpr float kNoTurnAngle = 0.0002f;
  static constexpr uint32_t kSelectionFrameColor = 0xff02fafb;

  MediaDrawBase(const MediaDrawBase&) = delete;
  MediaDrawBase& operator=(const MediaDrawBase&) = delete;
  // Frees the command buffer and both histories.
  virtual ~MediaDrawBase();

  // ---- what every shape implements

  // Starts or extends the shape from one action, draws it, and for a local
  // action sends its command packet.
  virtual int32_t DrawGeoElement(GEO_DrawActionParam* action) = 0;
  // One move step (getMoveVector gives the vector).
  virtual int32_t MoveGeoElement(GEO_DrawActionParam* action) = 0;
  // Draws the whole shape again into `layer`; `tag` is only logged.
  virtual int32_t RePaintGeoElement(uint8_t* work, int32_t workLength, uint8_t drawFlag, int32_t layer,
                                    int32_t tag) = 0;
  // Hit test on the outline; `point` in source coordinates. `out` is a work
  // buffer or an output array, as the shape kind's header says.
  virtual bool CheckeSelected(GEO_Point* point, void* out, int32_t outLength) = 0;
  // The shape's record (geo header first) for whole-data and sync packets.
  virtual int32_t SerlizeDataInfo(uint8_t* buffer, int32_t length, int32_t detail) = 0;
  virtual int32_t UnSerlizeDataInfo(int32_t streamId, const uint8_t* buffer, int32_t length, uint8_t* work,
                                    int32_t workLength, GEO_Rect* repaintArea, GeoLostSet* lostSet,
                                    uint16_t remoteSequence, uint8_t* localDelete) = 0;
  // For a record (geo header first, `length` bytes received) that can give
  // the shape more to keep than one of fixed size (a curve's points, a text
  // box's text): what GetSerlizeDataLen would answer once it is applied,
  // with the record's own length in `recordLength`. A shape that is not
  // live holds nothing of its owner's share, so a record that brings it
  // back grows it by all it keeps, whatever the record's form, and one
  // that leaves it not live (our own shape, deleted here) by nothing. 0
  // for a record that cannot grow the shape or cannot be read. Reads only; the
  // store checks the owner's share with it before the record is applied.
  virtual int32_t GrowthOfRecord(const uint8_t* /*buffer*/, int32_t /*length*/, int32_t* /*recordLength*/) const {
    return 0;
  }
  // For a summary record (geo header first, `length` bytes received) of a
  // shape that announces what it does not carry (a curve's point count):
  // what GetSerlizeDataLen would answer once the shape is whole, with the
  // summary's own length in `recordLength`. 0 for any other record. Reads
  // only; the store weighs a new shape's summary with it, so that it keeps
  // no summary whose full record it would refuse.
  virtual int32_t WholeSizeOfSummary(const uint8_t* /*buffer*/, int32_t /*length*/,
                                     int32_t* /*recordLength*/) const {
    return 0;
  }
  // For a drawing step about to be applied: what GetSerlizeDataLen would
  // answer after it, at the most (a step the renders refuse keeps less).
  // A shape of fixed size answers the size it has once placed; a curve
  // counts the points the step appends, a text box the text it adds; a
  // step the shape will refuse (finished, or past its own limit) answers
  // the size as it stands. Reads only; the store checks the owner's share
  // with it before a received step is applied.
  virtual int32_t GrowthOfStep(const GEO_DrawActionParam& /*action*/) { return GetSerlizeDataLen(); }
  // Finishes a shape left unfinished.
  virtual void SetForceFinish(uint8_t user) = 0;
  // Bytes SerlizeDataInfo needs.
  virtual int32_t GetSerlizeDataLen() = 0;
  // True while the shape holds nothing to draw (a curve without points, a
  // text box without text); a shape of fixed geometry always holds it.
  virtual bool HoldsNothing() { return false; }
  // Sends the shape's detail record to the others (command 15).
  virtual void SynGeoDataToOther() = 0;
  // Changes pen or geometry (resize, rotate).
  virtual int32_t EditeGeoData(int32_t kind, uint32_t color, int32_t width, GEO_Point point, GEO_Rect* repaintArea,
                               int32_t mouseStatus) = 0;
  // The shape's reference point: 0, or -1 when it has none.
  virtual int32_t getFirstPoint(GEO_Point* out) = 0;
  // Exchanges the shape's geometry and angle with a history entry.
  virtual int32_t swapOptData(GEO_OptData* entry) = 0;

  // ---- base behaviour, overridable

  virtual bool GetSelect();
  float GetAngle() const { return m_angle; }
  virtual int32_t GetOwnerId();
  // Draws the selection frame of a shape of the local participant (nothing
  // for any other shape, a warning for invalid bounds). Always 0.
  virtual int32_t DrawSelectedFlage(int32_t drawFlag);
  // `user` is not used by the base.
  virtual void SetSelect(int32_t user, bool selected);
  // 0: the shape is deleted by `user` (status 5), its bounds (widened by the
  // line width when selected) in `area`; recorded in the history unless
  // `noHistory`. -1 for a shape in status 6 or above (nothing changes).
  virtual int32_t DeleteGeoElement(int32_t noHistory, GEO_Rect* area, uint8_t user);
  virtual bool checkSkipRePaint(GEO_Rect* area);
  virtual void SetShareUserId(int32_t user);
  // Copies the bounds; 0.
  virtual int32_t GetGeoRect(GEO_Rect* out);
  virtual GEO_GeoIndent GetGeoIndent();
  // Stores the exits and ids; the shape does not own the interfaces, which
  // must outlive it.
  virtual void SetCallbackFun(DrawDataCallBackClass* callback, GlobalSourceManage* manager, int32_t shareUserId,
                              int32_t clientId, int32_t manageId);
  // Writes the four-byte geo header: 4, or -1 for a null buffer or a length
  // below 4 (nothing written).
  virtual int32_t SerlizeGeoHeaderInfo(uint8_t* buffer, int32_t length);
  // The point, turned back by the angle, inside the frame widened by 10.
  virtual bool checkPointInSelectFlageRect(GEO_Point* point);
  virtual int32_t GetGeoStatus();
  // The pen to draw with: width 3 for a text box; (w + 1) / 2 + 3 for an
  // arrow line.
  virtual GEO_PenInfo GetPenInfo();
  // How far the shape's pixels reach past its bounds: the pen's width.
  virtual int32_t PaintReach() { return GetPenInfo().lineWidth; }
  virtual int32_t GetGeoType();
  virtual GeoDescribeText getGeoDescribe();
  virtual uint16_t GetOptSquence();
  virtual uint8_t GetDeleteUserId();
  virtual void SetOptSquence(uint16_t sequence);
  // The handle under `point` (source coordinates), turned with the shape so
  // that the caller can pick the cursor; the stored handle stays unturned.
  virtual int32_t CheckIsCanEdite(GEO_Point* point);
  // Stores `status`; `tag` names the call site in the log.
  virtual void SetGeoStatus(int32_t status, int32_t tag);
  // Undoes (GEO_HISTORY_UNDO) or redoes the shape's newest change. 0; -100
  // for a shape deleted by another participant; -1 when the history needed
  // is empty (nothing changes in either case). For a move, `firstPoint`
  // and `vector` receive the move to send.
  virtual int32_t OnDrawCommand(int32_t* kind, GEO_Rect* area, int32_t* margin, GEO_Point* firstPoint,
                                GEO_Point* vector, uint8_t* work, int32_t workLength);
  // The point inside the bounds widened by half the line width (0 for a
  // text box).
  virtual bool checkPointInRect(GEO_Point* point);
  // Converts a window point into the source's coordinates (draw command 5).
  // The command's result (0); -1 for an unset point or when the renders
  // leave the source point unset.
  virtual int32_t getPointOnSourcePos(int32_t streamId, int32_t sourceId, GEO_Point point, GEO_Point* out);
  // Asks the renders whether the bounds moved by `vector` are acceptable
  // (draw command 4): 0 refuse, -1 keep only the vertical part, -2 keep
  // only the horizontal part, anything else accept.
  virtual int32_t checkMoveRectValid(GEO_Point* vector);
  virtual void offsetGeoRect(GEO_Rect* rect, GEO_Point* vector);
  // One move step: the shape's first point and the step's vector. 0; -2
  // when a local window point cannot be converted (the shape is finished
  // first when the step was the button-up).
  virtual int32_t getMoveVector(GEO_DrawActionParam* action, GEO_Point* firstPoint, GEO_Point* vector);
  // Sends one command packet through the outgoing-packet exit: to every
  // participant on the sharer, else to the sharer; advances the manager's
  // packet id first. Always 0; nothing is sent without an exit.
  virtual int32_t dataCallBack(const uint8_t* buffer, int32_t length, int32_t flag, int32_t cmdStatus, int32_t wait);

  // ---- helpers

  // 4 when the header was read (the stream id in `out` is left as it was),
  // -1 for a null buffer or a length below 4.
  static int32_t S_UnSerlizeGeoHeaderInfo(const uint8_t* buffer, int32_t length, GEO_GeoIndent* out,
                                          bool* selected, int32_t* headerState);
  // 22 -> 14, 7 -> 5, 2 -> 1, anything else 0.
  static int32_t getCmdType(int32_t geoType);
  // 1 -> 1, 2 -> 2, anything else 3.
  static int32_t getCmdStatus(int32_t mouseStatus);
  static bool isNearPoint(const GEO_Point* a, const GEO_Point* b);
  static GEO_Rect getRectFromTwoPoint(const GEO_Point& a, const GEO_Point& b);
  static GEO_Point getRectCenter(const GEO_Rect* rect);
  // The centre of the rotation handle; unset for invalid bounds.
  static GEO_Point getRotateFlagPos(const GEO_Rect* rect);
  // The handle number turned with the shape: one step per 45 degrees
  // clockwise, changing at 22.5, 67.5, ... degrees.
  static int32_t getRotatedFlagIndex(int32_t handle, float angle);
  // Turns `point` back by `angle` around `center` (draw command 9); `out`
  // is the point itself, without asking, for |angle| <= 0.0002. The
  // command's result (0 on success).
  static int32_t getRotateAfterPos(int32_t streamId, int32_t sourceId, const GEO_Point* center,
                                   const GEO_Point* point, float angle, GEO_Point* out);
  // The same turning forward (the negated angle).
  static int32_t getCenterMoveVector(int32_t streamId, int32_t sourceId, const GEO_Point* center,
                                     const GEO_Point* point, float angle, GEO_Point* out);

  // The angle of a drag around `center` from `start` to `current`, in whole
  // degrees between -180 and 180 (negative left of the centre). 0 when
  // start equals current; the shape's current angle when either point
  // equals the centre (no angle is defined there).
  float getRotateAngle(const GEO_Point& start, const GEO_Point& center, const GEO_Point& current) const;

  void pushOptPos(int32_t optType, float angle, GEO_Point point);
  void pushOptLinePos(int32_t optType, GEO_Point start, GEO_Point end, float angle);
  void pushOptRect(int32_t optType, const GEO_Rect* rect, float angle);

  // For tests and the manager's diagnostics.
  const std::vector<GEO_OptData>& undoHistory() const { return m_lastOptList; }
  const std::vector<GEO_OptData>& redoHistory() const { return m_redoOptList; }
  float angle() const { return m_angle; }
  int32_t editHandle() const { return m_editHandle; }
  GEO_Point editAnchor() const { return m_editAnchor; }
  int64_t lastActivity() const { return m_lastActivity; }
  // Moves the last step's time on by `ms`: time that did not pass for the
  // shape (a paused player).
  void deferActivity(int64_t ms) { m_lastActivity += ms; }
  int32_t repaintCount() const { return m_repaintCount; }
  int32_t lastLayer() const { return m_lastLayer; }
  int32_t manageId() const { return m_manageId; }

  // What the drawing manager's store bounds counted for this shape when it
  // last looked: whether it is in the store and counted, live (not
  // deleted), its owner share and its estimated bytes. The manager's alone (shape lock held).
  struct StoreCharge {
    bool stored = false;
    bool counted = false;  // live, slot and bytes below are in the tally
    bool live = false;
    size_t slot = 0;
    size_t bytes = 0;
  };
  StoreCharge& storeCharge() { return m_storeCharge; }

 protected:
  MediaDrawBase();

  // For shapes kept as a box: the first point is the box's top-left corner
  // (-1 while the box is not valid), and a history entry swaps the box and
  // the angle.
  int32_t boxFirstPoint(GEO_Point* out) {
    if (!m_geoRect.IsValid()) return -1;
    *out = m_geoRect.TopLeft();
    return 0;
  }
  // A local step of a shape drawn by dragging: the press opens the shape's
  // history and is kept; every step spans from the press point.
  void SpanFromPress(GEO_DrawActionParam* p) {
    if (p->mouseStatus == GEO_MOUSE_DOWN) {
      pushOptPos(GEO_OPT_CREATE, m_angle, kUnsetPoint);
      p->firstPoint = p->currentPoint;
      m_lastPoint = p->currentPoint;
    } else {
      p->firstPoint = m_lastPoint;
    }
  }
  int32_t swapBoxOptData(GEO_OptData* entry) {
    std::swap(m_geoRect, entry->rect);
    std::swap(m_angle, entry->angle);
    return 0;
  }

  // Grows the command buffer to at least `size` bytes (contents not kept).
  // False, logged, when the memory cannot be had; the old buffer stays.
  bool EnsureCmdBuffer(int32_t size);
  // `point` turned back by the angle around the centre of the bounds, into
  // the shape's unturned frame; false (logged with `operation`) when the
  // renders cannot turn it.
  bool TurnBackIntoFrame(const GEO_Point* point, GEO_Point* q, const char* operation);
  // The selection frame of DrawSelectedFlage with the handles of
  // `handleMask` (bit n-1 for handle n). Always 0.
  int32_t DrawSelectionFrame(int32_t drawFlag, int16_t handleMask);
  // The gesture state of resizing or turning a shape drawn as a rectangle
  // (rectangle family, flag, text box).
  struct FrameEdit {
    GEO_Point centerOffset = kUnsetPoint;  // shift of the working rectangle; (0, 0) at mouse-down
    GEO_Point orgCenter = kUnsetPoint;     // centre of the rectangle when the gesture began
    GEO_Rect editRect = kUnsetRect;        // the unturned working rectangle
  };
  // One step of an edit gesture on the bounds: turning by handle 9 (the
  // angle measured from straight above the centre) or resizing by handles
  // 1-8, where the corner or edge opposite the handle stays where it is on
  // screen even for a turned shape. Mouse-down records the bounds and angle
  // in the history. Any other handle changes nothing. 0, or the failing
  // turn query's result; `name` prefixes the logs.
  // `square` keeps the resized rectangle square (the shorter side wins,
  // the anchor corner stays).
  int32_t EditFrame(FrameEdit& edit, GEO_Point point, GEO_Rect* repaintArea, int32_t mouseStatus, const char* name,
                    bool square = false);
  // Makes `rect` square by shortening its longer side; the corner on
  // `anchor` stays.
  static void adjustSquareRect(const GEO_Point& anchor, GEO_Rect* rect);
  // The hit test of a shape drawn as a rectangle: finished (status 3 or 4),
  // valid bounds, and `point` turned back into the unturned frame (`q`)
  // inside the bounds; the point then becomes the last source point.
  bool HitInFrame(GEO_Point* point, GEO_Point* q, const char* name);
  // One move step of a shape drawn as a rectangle (rectangle family, flag,
  // text box): the bounds move by the step's vector, which the renders may
  // clamp or refuse; the first local step is recorded in the history. 0,
  // -1 without an action, -6 without a vector before the mouse-up.
  int32_t MoveFrame(GEO_DrawActionParam* action, const char* name);
  // A pen change (edit kind 1): a new colour other than 0, or a width
  // above 0, is taken; the bounds become the repaint area and the shape
  // is marked changed (status 4).
  void ChangePen(uint32_t color, int32_t width, GEO_Rect* repaintArea);
  // What the common start of reading a record learnt.
  struct RecordHead {
    GEO_GeoIndent header;
    bool authority = false;  // hasLocalAuthority() before the record
    bool notOlder = false;   // the record has seen the shape's last operation here
  };
  // The common start of reading a record, for shapes whose records are a
  // header alone while unfinished or deleted and a fixed detail otherwise.
  // Checks the header against the shape's identity, takes or answers the
  // selected bit, and applies a summary (state 1) or a deleted (state 2)
  // record. 0 when a finished record follows for the shape to read;
  // otherwise what UnSerlizeDataInfo returns (4 for a header-only record,
  // -1 short or another shape's, -3 unreadable). `name` prefixes the logs.
  int32_t ReadRecordHead(const char* name, const uint8_t* buffer, int32_t length, int32_t needed,
                         GEO_Rect* repaintArea, uint16_t remoteSequence, uint8_t* localDelete, RecordHead* out);
  // A finished record, not older, reaches a shape of local authority that
  // is deleted: deleted here, the caller is to announce it again
  // (`localDelete`); deleted by someone else, the shape comes back.
  void MeetRecordWhileDeleted(const char* name, uint16_t remoteSequence, GEO_Rect* repaintArea, uint8_t* localDelete);
  // Writing a record of an unfinished or selected shape idle for more than
  // `idleMs` finishes it and repaints it into the down layer.
  void FinishWhenIdle(const char* name, int64_t idleMs);
  // Sends the shape's detail record as a sync packet (command 15).
  void SendSyncRecord(const char* name, int32_t wait);
  // Maps the action's point from the screen onto the shape's source. A point
  // that cannot be mapped is logged and gives -2; on a release it also
  // finishes the shape by force, and the shape's area is to be repainted.
  // The checks every drawing step starts with: -1 without an action, -20
  // when the shape's status has reached `closedFrom`, 0 to go on. `name`
  // prefixes the logs.
  // A received step marks the shape as received (see DrawOnSource).
  int32_t CheckDrawAction(const char* name, const GEO_DrawActionParam* p, int32_t closedFrom);
  // Hands `e` to the renders: DrawElement's result. For a received shape
  // (a stroke, line, rectangle, flag, stamp or text box) drawn in source
  // coordinates (transFlag 1) on a source no render shows
  // now (a document page off screen; the renders answer -1) the result is
  // the shape's source id, as if drawn: the shape keeps its geometry, under
  // the store's bounds like any other, and is painted when the source shows
  // (the full repaint). Logged once per shape.
  int32_t DrawOnSource(DrawElementParam* e);
  int32_t MapDrawPoint(const char* name, GEO_DrawActionParam* p);
  // The common start of writing a record: checks that `needed` bytes fit,
  // finishes the shape when idle for more than `idleMs`, and writes the
  // header. 0 when written, -5 when the buffer is short. `name` prefixes the
  // logs; `sizeName`, when given, prefixes the short-buffer log instead.
  int32_t WriteRecordHead(const char* name, uint8_t* buffer, int32_t length, int32_t needed, int64_t idleMs,
                          const char* sizeName = nullptr);
  // The shape was drawn here and has been operated here: a received record
  // never changes it.
  bool hasLocalAuthority() const {
    return m_optSequence != kNoOptSequence && m_ownerId == static_cast<int8_t>(m_manageId);
  }
  // `remote` minus `local` in serial arithmetic (GlobalSourceManage::
  // SerialDiff): 0 or more means the remote record is not older.
  static int32_t SequenceDiff(uint16_t remote, uint16_t local) { return GlobalSourceManage::SerialDiff(remote, local); }
  // Inside the bounds widened by 10 on every side.
  bool InWidenedFrame(const GEO_Point& q) const;
  // Appends to a history list, dropping its oldest entry at the cap.
  void PushHistory(std::vector<GEO_OptData>& list, const GEO_OptData& entry);

  float m_angle = 0.0f;
  int32_t m_cmdBuffCap = 0;
  std::unique_ptr<uint8_t[]> m_cmdBuff;
  int64_t m_lastActivity = 0;
  int8_t m_ownerId = -1;
  bool m_selected = false;
  uint16_t m_optSequence = kNoOptSequence;
  uint8_t m_deleteUserId = kNoUser;
  int32_t m_geoType = 0;
  int32_t m_geoId = -1;
  int32_t m_streamId = -1;
  int32_t m_sourceId = -1;
  int32_t m_manageId = -1;
  int32_t m_clientId = 0;
  int32_t m_shareUserId = 0;
  int32_t m_moveStepCount = 0;
  int32_t m_lastLayer = kNoLayer;
  int32_t m_repaintCount = 0;
  int32_t m_editHandle = GEO_HANDLE_NONE;
  GEO_Point m_editAnchor = kUnsetPoint;
  int32_t m_geoStatus = GEO_STATUS_NONE;
  bool m_received = false;      // drawn from received steps
  bool m_drawnUnshown = false;  // a step fell on a source not shown (logged)
  uint32_t m_penColor = 0;
  int16_t m_lineWidth = 0;
  GEO_Rect m_geoRect = kUnsetRect;
  GEO_Point m_lastPoint = kUnsetPoint;
  GEO_Point m_lastSourcePoint = kUnsetPoint;
  std::vector<GEO_OptData> m_lastOptList;
  std::vector<GEO_OptData> m_redoOptList;
  GlobalSourceManage* m_sourceManage = nullptr;    // not owned
  DrawDataCallBackClass* m_dataCallBack = nullptr; // not owned
  StoreCharge m_storeCharge;
};
