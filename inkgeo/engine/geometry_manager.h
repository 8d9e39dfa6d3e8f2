// InkGeometryManager: the drawing manager. It owns every shape of the
// conference or recording, keyed by identity (GEO_GeoIndent), and is where
// each drawing step ends: it finds or makes the shape, lets it draw itself
// through AvCore, repaints the layers the step made dirty and tells the
// renders to show the source again. Its base GlobalSourceManage holds the
// packet id and the palette.
//
// Layers: the renders keep two layers per source, the down layer (finished
// shapes) and the up layer (shapes in progress and selected ones). The
// manager never erases one shape: it clears a whole layer of a source and
// paints every shape that belongs there in the order of the shape list, so
// that stacking order is creation order, selected shapes and laser pointers
// last. A drawing step and the board operations (delete, find-back,
// select, move, undo, sync records, whole data) pay only for what they
// change: they clear only the area their shapes drew before and draw
// after (rePaintRegion with a rectangle: rePaintDownArea, rePaintUpArea)
// and paint again only the shapes that reach into it, clipped to it.
//
// Threads and locks: called from the engine's draw, command and query
// threads. The shape lock guards the shape list, the shape map, the
// selection list and the last shape by owner, and every call on a shape
// (shapes have no lock of their own). Every packet a shape or the manager
// sends is stamped with the packet id, sent and the id advanced while that
// lock is held, so the three are one step. Lock order: shape lock, then
// the sequence lock or the background lock; the lost-set lock is taken
// alone.
//
// Synchronisation (geo_sync.cpp): the sharer holds the reference board and
// broadcasts whole data about once a second; every other participant
// converges on it, resends what the sharer missed and asks for the full
// data of shapes it only holds as a summary. Manage ids (the owner ids of
// shapes) are handed out by the sharer from the per-owner sequence table,
// which also records the last packet id seen from every owner. Packet ids
// are compared in 16-bit serial arithmetic (GlobalSourceManage::SerialDiff).
//
// The rest of the engine's board work lives in its own files: remote list
// and sync commands and finishing shapes in progress (geo_remote_cmds.cpp),
// selection and group editing (geo_selection.cpp), undo and redo
// (geo_history.cpp), background pictures and full repaint
// (geo_background.cpp).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "avcore/include/avcore_init.h"
#include "inkgeo/engine/draw_data_callback.h"
#include "inkgeo/engine/geo_cmd.h"
#include "inkgeo/engine/geo_limits.h"
#include "inkgeo/engine/source_manage.h"
#include "inkgeo/include/inkgeo_api.h"
#include "inkgeo/shapes/draw_base.h"

// One entry of the per-owner sequence table.
struct GeoManageContext {
  static constexpr int64_t kNoSpeaker = INT64_MIN;  // made from traffic: never a user id
  uint16_t geoId = 0;
  uint16_t squence = 0xffff;
  int64_t speakerId = kNoSpeaker;
  bool released = false;
};

// An operation request of the selection and group operations.
struct GEO_OperateParam {
  const uint8_t* packet = nullptr;  // a received packet (command byte included), null for a local request
  int32_t packetLength = 0;
  GEO_Point point = kUnsetPoint;    // window point of a local click
  int32_t sourceId = -1;
  int32_t streamId = 0;
  int32_t fromRemote = 0;
};

// One step of a local resize or rotate gesture, from the local input.
struct GEO_EditGeoParam {
  int32_t sourceId = 0;
  int32_t value1 = 0;
  int32_t value2 = 0;
  GEO_Point point = kUnsetPoint;  // window point
  int32_t editType = 0;           // 0: resize or rotate
  int32_t mouseStatus = 0;        // GeoMouseStatus: 1 down, 2 move, 3 up
};

// One recorded local operation of the undo history.
struct GEO_DrawOptItem {
  uint8_t sourceId = 0;
  uint8_t ownerId = 0;
  uint16_t geoId = 0;
  int32_t streamId = 0;
};
struct GEO_DrawOptContext {
  int32_t optType = 0;  // GeoOptType: the same kinds as a shape's own history
  std::vector<GEO_DrawOptItem> geoList;
};

// A background picture known to this participant.
struct GeoBackground {
  bool local = false;  // drawn here from a file of this participant
  int32_t userId = -1;
  std::string remotePath;
  std::string localPath;
  uint16_t optSequence = 0xffff;
};

// The record the draw-context callback gets for a picture to fetch.
struct GEO_DrawContextPath {
  const char* path;
  int32_t length;
};
static_assert(sizeof(GEO_DrawContextPath) == 16);

// Ten dirty rectangles (source ids 0-9) and the widest pen among the
// shapes merged, for the refresh that ends a board operation.
struct GeoDirtyRegions {
  static constexpr int32_t kSources = 10;
  // Rectangles kept apart per source: changes far apart (two shapes named
  // by one packet, a shape's old and new place) are repainted each alone,
  // not with everything between them.
  static constexpr size_t kAreas = 4;
  std::array<GEO_Rect, kSources> rects;  // the union, per source
  std::array<std::array<GEO_Rect, kAreas>, kSources> areas{};
  std::array<size_t, kSources> areaCount{};
  int32_t maxWidth = 0;
  GeoDirtyRegions() { rects.fill(kUnsetRect); }
  // An unset rectangle (left == right, top == bottom) is replaced, any
  // other extended. Source ids outside 0-9 and invalid rectangles are not
  // merged. The width counts even then. Among the areas, the rectangle
  // joins every one it overlaps; with the list full, all become one.
  void Merge(int32_t sourceId, const GEO_Rect& rect, int32_t width);
  static bool IsSet(const GEO_Rect& r) { return !(r.left == r.right && r.top == r.bottom); }
  // Where `shape` draws now (PaintedExtent), on its source: merged before
  // and after a change, so that the repaint clears what it left and covers
  // what it draws, selection frame and turn included.
  void MergeShape(MediaDrawBase& shape);
  bool Any() const;
};

// Where a shape's drawing may reach, in source coordinates: its bounds
// widened by the pen and the erase margin, turned (the square around its
// centre that holds every turn), and for a selected shape the frame's
// handles and the rotate handle above it. Shape lock held.
GEO_Rect PaintedExtent(MediaDrawBase& shape);

class InkGeometryManager : public GlobalSourceManage {
 public:
  static constexpr int32_t kWorkBufferSize = 0x40000;
  static constexpr int32_t kWholeBufferSize = 0x100000;
  static constexpr int32_t kWhole2BufferSize = 0x80000;
  // A finished shape left moving or editing this long goes back to
  // finished at the next down-layer repaint.
  static constexpr int64_t kMoveStatusTimeoutMs = 150000;
  // Manage ids are 0 to kMaxManageIds - 1; the sequence table keeps no
  // others.
  static constexpr int32_t kMaxManageIds = 8;

  using ShapePtr = std::shared_ptr<MediaDrawBase>;

  InkGeometryManager();
  ~InkGeometryManager() override;

  // Starts the media framework with `param` (AvCoreInit answers 0 when it
  // already runs) and allocates the three buffers once. 0, or -1 when the
  // framework refuses (nothing allocated). `callback` must outlive the
  // manager. Called once, before any drawing.
  int32_t Init(const AvCoreInitParam* param, DrawDataCallBackClass* callback, int32_t localUserId);

  // One drawing step of one shape: 0, -2 when no shape could be found or
  // made, or the shape's own result (-20: the shape was already finished;
  // nothing is stored or repainted).
  int32_t DrawGeoElement(GEO_DrawActionParam* action);

  // Asks the renders to show one source's layers again (0 down, 1 up,
  // 2 both). DrawCommand's result.
  int32_t fluseSource(int32_t streamId, int32_t sourceId, int32_t layer);

  uint16_t getGeoManageId();
  // Advances the local geo id; past 0xfffe it wraps to 0 (0xffff means
  // none). A local shape's first step then moves the id on to the first
  // one no finished shape of the same key holds (takeFreeGeoId).
  void upGeoMangeId();

  int32_t OnSetShareUserInfo(int32_t userId, int32_t streamId);

  // ---- synchronisation (geo_sync.cpp)

  // Takes the context from a response or the sharer's own join: only while
  // the local manage id is unset, or to unset it (negative manage id).
  // Numbering continues after the given geo id and op version.
  void SetGeoManagContext(int32_t manageId, int32_t geoId, int32_t opVersion);
  // The sharer hands out a manage id with the geo id and packet id to
  // continue after. Speaker -1 gets nothing (manage id 255). A speaker
  // holding an entry gets it back; else a released entry is taken over;
  // else the lowest free id below 5 (5 when all are taken), but never one
  // held by a speaker who has not left; with none free below 8, an id that
  // only traffic took (no speaker) and that owns no shape on the board,
  // with its numbering; else the answer is 255 and the requester stays a
  // viewer. Takes the shape lock, then the sequence lock. Always 0.
  int32_t OnJoinRozidov(int32_t userId, uint16_t* geoId, uint16_t* sequence, uint8_t* manageId);
  // Marks the user's entry released; its manage id, 0xff when none.
  void releaseManageContext(int32_t userId, uint8_t* manageId);
  // Releases the user's entry and finishes that owner's selected and
  // unfinished shapes.
  void OnLeaveRozidov(int32_t userId);
  void clearManageContext();
  // Reports traffic of `ownerId` (the id byte of a command). Ids of 8 and
  // more are ignored. `quiet` suppresses the loss and disorder logs.
  int32_t OnUpdateSquence(int32_t ownerId, uint16_t sequence, uint16_t geoId, bool quiet);
  // u8 n then n (manage id, squence); -1 when `room` is not more than
  // (n + 1) * 8.
  int32_t serlizeOptSquen(uint8_t* buffer, int32_t room);
  // The sequence the table gives for the local manage id (0 when none).
  int32_t unSerlizeOptSquen(const uint8_t* data, int32_t len, uint16_t* opt);
  // The sharer's broadcast of whole data; `waitMs` is the time until the
  // next one. Query thread. 0.
  int32_t OnBroadcastWholeData(int32_t* waitMs);
  // Command 11 without its command byte: converge on the sharer's board.
  // 0 when applied or a repeat; -1 when refused (logged, nothing sent).
  int32_t OnPushGeoData(const uint8_t* data, int32_t len, int32_t streamId);
  // Command 12 without its command byte (sharer only: the engine does not
  // hand it to anybody else). Items outside the identity ranges are
  // skipped; past kMaxLostIdentities in one period the rest are dropped,
  // logged once. 0.
  int32_t OnAnalysisRetransCmdRequest(const uint8_t* data, int32_t len);
  // False (logged once per period) when the set is full.
  bool mergeLostGeo(const GEO_GeoIndent& indent);
  size_t lostSetSize();
  // Sends one command of the manager: advances the packet id, then to
  // every participant on the sharer, else to the sharer. 0.
  int32_t dataCallBack(const uint8_t* data, int32_t len, uint32_t cmdType, int32_t waitMs);
  void OnScreenStyleCallBack(int32_t sourceId);
  bool localIsSharer() const { return m_shareUserId.load() == m_localUserId; }

  // ---- remote shape commands and finishing (geo_remote_cmds.cpp)

  // Command 15 without its command byte. A shape new here joins the store
  // only once its record was read; 0 applied (or dropped as our own echo
  // or a deleted shape), -1 refused: a short packet, an identity out of
  // range (IdentityInRange) or a record the shape could not read.
  int32_t OnRecvSynGeoDataMsg(const uint8_t* data, int32_t len);
  // The identities a board holds (geo_limits.h): source ids 0-9, owner ids
  // 0-15 and geo types 1-22 (the header's fields could say more).
  static bool IdentityInRange(const GEO_GeoIndent& id);
  // Whether a record of `recordLength` bytes just read into a shape new to
  // the board (`id`) gave it something to keep: geometry, or a summary to
  // ask for in full (`id` in `lost`). A bare header, a deleted mark, a
  // curve without points or a text box without text does not.
  static bool RecordCarriesShape(MediaDrawBase& shape, int32_t recordLength, const GeoLostSet& lost,
                                 const GEO_GeoIndent& id);
  // A received drawing step's identity in those ranges.
  static bool StepIdentityInRange(const GEO_DrawActionParam& step);
  // Finishes every shape of another owner still in progress whose last
  // step is older than kRemoteIdleFinishMs at `nowMs` (GetTickMs), in any
  // mode; the shape's layers are repainted. The count finished. Takes the
  // shape lock.
  int32_t finishIdleRemote(int64_t nowMs);
  // When finishIdleRemote next has a shape to finish (GetTickMs): -1 when
  // no other owner's shape is in progress, or (on record time) not before
  // the next packet. Takes the shape lock.
  int64_t nextIdleFinishMs();
  // Player mode: the quiet-stroke check runs on record time. A packet is
  // handed over at `nowMs` (GetTickMs); a gap since the previous one longer
  // than kRecordGapMs is a pause and counts as kRecordGapMs: the strokes in
  // progress have their last step moved on by the rest. Takes the shape
  // lock.
  void onRecordedPacket(int64_t nowMs);
  // The time to hand finishIdleRemote at `nowMs`: `nowMs` itself until the
  // first recorded packet, then at most kRecordGapMs past the last one.
  // Takes the shape lock.
  int64_t idleClock(int64_t nowMs);
  // Local: releases the selection and sends command 7; the count released.
  // Received command 7: the count of items; -1 empty request, -2
  // unreadable. `lock` 0 when the caller holds the shape lock.
  int32_t OnReleaseSelectGeometry(const GEO_OperateParam& request, uint8_t lock);
  // Received command 10: 0, -1 empty request, -2 unreadable.
  int32_t OnFindBackGeo(const GEO_OperateParam& request);
  void OnForceFinishLocalGeo(const GEO_GeoIndent& indent, uint8_t local);
  int32_t getProGeoIndent(int32_t ownerId, GEO_GeoIndent* out);
  void checkProGeoStatus(int32_t ownerId, uint16_t sequence);
  // The same with the shape lock held.
  void endOwnersLastShape(int32_t ownerId, uint16_t sequence);

  // ---- selection and group editing (geo_selection.cpp)

  // Received list commands 6-10 (the whole packet): routed to the
  // operations below. Their result.
  int32_t OnListCommand(int32_t cmdType, const uint8_t* data, int32_t len, int32_t streamId);
  int32_t OnSelectGeometry(const GEO_OperateParam& request, bool allowOthers);
  int32_t OnDeleteSelectedGeo(const GEO_OperateParam& request);
  int32_t OnClearScreen(const GEO_OperateParam& request);
  int32_t OnMoveGeo(GEO_DrawActionParam* action);
  // 0 own shapes, 1 other owners', 2 all, 3 all with a reset of the store.
  void OnDeleteAllGeoData(int32_t kind);
  int32_t getSelectGeoCount();
  void removeDeletedSelectGeo();  // shape lock held

  // ---- undo and redo (geo_history.cpp)

  void pushBackGeoIndent(int32_t optType, const std::vector<GEO_DrawOptItem>& items);  // shape lock held
  void pushBackGeoIndent(int32_t optType, const GEO_GeoIndent& indent);              // shape lock held
  // 1 undo, 2 redo.
  void OnDrawCommand(int32_t type);
  size_t historySize();
  size_t undoneSize();

  // ---- background pictures, full repaint, saving (geo_background.cpp)

  // 1 when the local path was drawn, 0 when nothing was drawn, -1 for an
  // empty remote path or a local path of 1024 bytes or more.
  int32_t onDrawBackGround(const char* remotePath, const char* localPath, int32_t tag);
  int32_t broadCastBackGround(const std::string& remotePath);
  // A render of the share stream became ready again, without whatever it
  // showed: draws the stored picture again, when there is one with a local
  // path. The record of renders showing a picture is kept: the stream's
  // other render may still show one.
  void ResetBackGround();
  // The sharer's whole data 2 (background pictures). 0 sent, -1 nothing
  // to send.
  int32_t OnBroadcastWholeData_Other();
  int32_t serlizeAllBackData(uint8_t* buffer, int32_t length);
  // Command 17 without its command byte: bytes walked, 0 for a repeat, -1
  // refused.
  int32_t OnPushWholeData_other(const uint8_t* data, int32_t len, int32_t streamId);
  int32_t unSerlizeAllBackData(const uint8_t* data, int32_t len, uint16_t opt);
  void OnSetDrawContextCallBack(GEO_DrawContextCallBack cb) { m_drawContextCb.store(cb); }
  // A window point in source coordinates (draw command 5): 0, or -1 for
  // an unset point or when the renders give none.
  int32_t getPointOnSourcePos(int32_t streamId, int32_t sourceId, GEO_Point point, GEO_Point* out);
  // Hover: which handle of a selected shape on `sourceId` lies under the
  // window point (1-8 resize, 9 rotate, 10 inside, 0 none); the shape
  // found becomes the shape under edit.
  int32_t OncheckIsCanEdite(int32_t sourceId, GEO_Point point);
  // One step of a resize or rotate gesture on the shape under edit.
  void OnLocalEditGeoData(const GEO_EditGeoParam& edit);
  void FlushAllData(int32_t streamId);
  int32_t OnFlushHwnd();
  bool IsNeedSave();
  // Forgets the whole-data state when a stream is added. 0xffff.
  int32_t resetWholeDataState();
  void ResetWholeData() { resetWholeDataState(); }
  std::vector<GeoBackground> backgrounds();

  // Both layers of one source cleared and repainted; the caller holds the
  // shape lock (LockShapes).
  void rePaintDownLayer(int32_t streamId, int32_t sourceId, const GEO_Rect& rect, const GEO_GeoIndent& indent,
                        int32_t line);
  void rePaintUpLayer(int32_t streamId, int32_t sourceId, const GEO_Rect& rect, const GEO_GeoIndent& indent,
                      int32_t line);
  // A drawing step's repaint of the up layer: only `area` (source
  // coordinates) is cleared, and only the shapes whose drawing reaches
  // into it are painted again, clipped to it, so a step costs its own
  // shape's area whatever else is open, selected or pointing
  // (rePaintArea). Shape lock held.
  void rePaintUpArea(int32_t streamId, int32_t sourceId, const GEO_Rect& area, int32_t line);
  // The same for the down layer: `area` cleared, and the finished shapes
  // whose drawing reaches into it painted again in store order. The whole
  // layer when the renders refuse the clipped clear, or while a background
  // picture lies under the board (a clipped clear would erase it). Shape
  // lock held.
  void rePaintDownArea(int32_t streamId, int32_t sourceId, const GEO_Rect& area, int32_t line);
  // Whether `s` is painted on `layer` (LAYER_DOWN: finished; LAYER_UP: in
  // progress or selected) of the source.
  static bool paintsOn(MediaDrawBase& s, int32_t streamId, int32_t sourceId, int32_t layer);
  // For renders that keep no clip: `area` widened until every shape
  // painted on `layer` that reaches into it lies wholly inside, left and
  // top kept within the source; unset when that takes more than a few
  // passes (repaint the whole layer then).
  GEO_Rect closedArea(int32_t streamId, int32_t sourceId, const GEO_Rect& area, int32_t layer);
  // Clears `area` of `layer` with a command of `type`: CMD_SET_CLIP_REGION
  // erases, CMD_KEEP_CLIP_REGION erases and keeps the area as the layer's
  // clip, CMD_RELEASE_CLIP_REGION releases the kept clip; false when the
  // renders refuse.
  bool clearArea(int32_t streamId, int32_t sourceId, const GEO_Rect& area, int32_t layer, const char* name,
                 DrawCommandType type);
  // Repaints `wanted` of `layer` (rePaintUpArea, rePaintDownArea): erased
  // and kept as the layer's clip while the shapes reaching into it are
  // painted again; where the renders keep no clip, the area grown by
  // closedArea; the whole layer for an unset area or when both are
  // refused. Shape lock held.
  void rePaintArea(int32_t streamId, int32_t sourceId, const GEO_Rect& wanted, int32_t layer, int32_t line);
  // Paints again, in store order, the shapes of `layer` whose drawing
  // reaches into `area`, on an area the caller erased. Shape lock held.
  void paintArea(int32_t streamId, int32_t sourceId, const GEO_Rect& area, int32_t layer, int32_t line);
  void clearBoard(int32_t streamId, int32_t sourceId, int32_t layer);
  int32_t getPointRelativePos(int32_t streamId, int32_t sourceId, GEO_Point point, GEO_Point* out);
  // The path (fewer than 1000 bytes) for the renders to save the board to;
  // DrawCommand's result, 0 when the path is too long (nothing sent).
  int32_t OnScreenCapture(const char* path, int32_t length, const GEO_Rect* rect);
  int32_t updateMoveRect(const GEO_Point& point, int32_t mouseStatus);

  int32_t eraseRectRegion(int32_t streamId, int32_t sourceId, const GEO_Rect& rect, int32_t lineWidth,
                          GEO_Rect* out, int32_t layer);
  // Repaints `rect` (source coordinates) of layer 0, 1 or 2 (both): only
  // that area is cleared and only the shapes reaching into it are drawn
  // again (rePaintDownArea, rePaintUpArea), so an operation costs what it
  // changed; an unset rectangle repaints the whole layers. Shape lock held.
  int32_t rePaintRegion(int32_t streamId, int32_t sourceId, const GEO_Rect& rect, const GEO_GeoIndent* indent,
                        int32_t line, int32_t layer);

  // The shape lock, for callers that walk the store or repaint.
  std::unique_lock<std::mutex> LockShapes() { return std::unique_lock<std::mutex>(m_shapeMutex); }

  // Drops every shape and the large buffers: what a stopped engine keeps is
  // small. Takes the shape lock.
  void ReleaseAll();

  // Diagnostics and tests; each takes the shape lock.
  size_t shapeCount();
  // The memory the stored shapes hold (live and deleted marks), estimated
  // as the store's bounds count it, counted afresh.
  size_t storeBytes();
  // Live shapes of one owner share (ids 0-7, or 8 for every other id) as
  // the bounds count them.
  size_t liveShapesOf(int32_t ownerId);
  // Their estimated bytes, as the bounds count them.
  size_t liveBytesOf(int32_t ownerId);
  // The most deleted marks the store ever held at once.
  size_t deletedMarksPeak();
  ShapePtr findShape(const GEO_GeoIndent& indent);
  std::vector<ShapePtr> shapes();
  int32_t finishedCounter() const { return m_finishedCount.load(); }
  int32_t editCounter() const { return m_editCount.load(); }
  GEO_Rect moveRect() const { return m_moveRect; }
  int32_t manageId() const { return m_manageId.load(); }
  int32_t workBufferLength() const { return m_workLen; }
  std::map<uint8_t, GeoManageContext> manageContexts();
  int32_t wholeDataApplied() const { return m_wholeCount.load(); }
  uint16_t lastWholeDataId() const { return m_lastWholeId.load(); }
  std::vector<ShapePtr> selectedShapes();
  void setEditFlag(bool on) { m_editFlag.store(on); }

 protected:
  // Finishes the owner's previous shape when a new one starts.
  void proGeoStatus(GEO_DrawActionParam* action);
  void recordCreation(const GEO_GeoIndent& indent);

  // Looks `indent` up in the shape map (shape lock held).
  ShapePtr findLastOptGeoSptr(const GEO_GeoIndent& indent);
  // A new shape of the identity's geo type, or null; counted as made and
  // logged.
  ShapePtr createOptGeoSptr(const GEO_GeoIndent& indent);
  // The same shape made aside: neither counted nor logged until
  // noteShapeMade, so that a record the store refuses leaves no trace.
  ShapePtr newShapeAside(const GEO_GeoIndent& indent);
  void noteShapeMade(const GEO_GeoIndent& indent, const MediaDrawBase& shape);

 private:
  // Paints one shape on `layer`; grows the work buffer once when the shape
  // says it is too small (-5).
  void paintShape(MediaDrawBase& shape, int32_t layer, int32_t line, const char* walkText, const char* afterText,
                  bool afterList);
  void removeInvalid();
  // One shape of a layer walk: painted now, or kept for the end (selected
  // shapes first, laser pointers last).
  void paintOrDefer(MediaDrawBase& s, std::vector<MediaDrawBase*>& after, std::atomic<int32_t>& counter,
                    int32_t layer, int32_t line, const char* walkText);
  // The end of a layer walk: paints the after-list, drops status-6 shapes,
  // logs `doneText` with the count and the time spent.
  void finishWalk(const std::vector<MediaDrawBase*>& after, std::atomic<int32_t>& counter, int32_t layer,
                  int32_t line, const char* afterText, const char* doneText, int32_t counted, int64_t start);
  // Makes the work buffer hold `size` bytes (replaced by one of size +
  // `slack` when short). False when it cannot be had.
  bool ensureWork(int32_t size, int32_t slack);
  // Stamps `cmd` with the packet id, writes it into the work buffer and
  // sends it. Shape lock held. The bytes sent, 0 when nothing was sent.
  int32_t sendListCmd(GEO_CmdBase& cmd, uint32_t cmdType, int32_t waitMs);
  // The end of a board operation: erase, repaint and flush `layer` of
  // every dirty source. Shape lock held.
  void refreshDirty(int32_t streamId, const GeoDirtyRegions& dirty, int32_t layer);
  // Each dirty area of `sourceId`, widened by the widest pen, repainted on
  // `layer` (not flushed). Shape lock held.
  void repaintAreas(int32_t streamId, int32_t sourceId, const GeoDirtyRegions& dirty, int32_t layer);
  // The valid ones of `count` `areas` repainted on `layer` (not flushed),
  // those that overlap as one, the others each alone. Shape lock held.
  void repaintApart(int32_t streamId, int32_t sourceId, GEO_Rect* areas, size_t count, int32_t layer);
  // Adds a new shape to the store (shape lock held); its callbacks set.
  void adoptShape(const GEO_GeoIndent& indent, const ShapePtr& shape);
  // Whether a new shape of `ownerId` fits its owner share (geo_limits.h:
  // live shapes and bytes), counting the least a shape holds; what its
  // record adds is asked of storeTakesGrowth. A refusal is logged once
  // until a check finds room for a whole charge. Shape lock held.
  bool storeHasRoom(int32_t ownerId);
  // Whether `ownerId`'s live shapes or bytes went past its share (shapes
  // brought back by whole data, before it trims them). Shape lock held.
  bool storeOverShare(int32_t ownerId);
  // Whether the owner's share takes `shape` grown until its
  // GetSerlizeDataLen is `serialisedBytes` (a full record replacing a
  // summary or a short curve: MediaDrawBase::GrowthOfRecord). Asked
  // before the record is applied. Shape lock held.
  bool storeTakesGrowth(MediaDrawBase& shape, int32_t serialisedBytes);
  // The same for a shape just made for `ownerId`, which it does not carry
  // until its first record or step is applied.
  bool storeTakesGrowth(MediaDrawBase& shape, int32_t serialisedBytes, int32_t ownerId);
  // Whether the owner's share takes a deleted mark back live (find-back,
  // undo or redo): one more shape, and the mark's bytes. Shape lock held.
  bool storeTakesBack(MediaDrawBase& mark);
  // A record that made no shape for a new identity (`road` names the
  // command): logged once per burst, until a record makes one again.
  // Shape lock held.
  void noteEmptyRecord(const GEO_GeoIndent& id, const char* road);
  // Counts a stored shape again at its present status and size. Shape lock
  // held.
  void recharge(MediaDrawBase& shape);
  // A shape leaves the store: it no longer counts. Shape lock held.
  void unstore(MediaDrawBase& shape);
  // The store changed by removals: the tally is counted again before the
  // next new shape. Shape lock held.
  void storeShrank() { m_tallyStale = true; }
  // Counts the whole store afresh, and forgets the oldest deleted marks of
  // other owners past kMaxDeletedShapes or kMaxDeletedBytes. Shape lock
  // held.
  void recountStore();
  // After a local operation that deleted shapes: the oldest marks past
  // their bound are forgotten now (the local road brings no received shape
  // that would count the store again). Shape lock held.
  void forgetDeletedPastBound() {
    if (m_tallyStale) recountStore();
  }
  void OnShapeStatusChanged(MediaDrawBase& shape) override { recharge(shape); }
  // A new shape of another owner, `started`, is in progress: that owner's
  // oldest shapes in progress (laser uses too) beyond
  // kMaxOpenShapesPerOwner - 1 are finished, drawn into the down layer.
  // Returns where each ended shape was drawn on the up layer, for the
  // caller to repaint once `started` is stored (its first stretch is
  // already drawn there). Shape lock held.
  std::vector<std::pair<GEO_GeoIndent, GEO_Rect>> limitOpenShapes(int32_t ownerId, const GEO_GeoIndent& started);
  // The first step of a local shape: the geo id counter moves on past ids
  // that a finished (moved, deleted) shape of the action's stream, source
  // and owner holds, wrapping as upGeoMangeId does; a shape still in
  // progress keeps its id. Shape lock held.
  void takeFreeGeoId(const GEO_DrawActionParam& action);
  // True (logged) when a received step names a stored shape of another geo
  // type (the store's key leaves the type out, and the step would read its
  // points into a shape of the wrong layout), or grows a stored shape past
  // its owner's share. Shape lock held, and kept until the step is applied:
  // nothing may take the room between the answer and the step.
  bool refusesStep(const GEO_DrawActionParam& action);
  // Whether the owner's share has room for what a received step adds to a
  // stored shape (a stroke's points). Shape lock held.
  bool storeTakesStep(MediaDrawBase& shape, const GEO_DrawActionParam& action);
  // Whether the owner's share has room for the shape a received first step
  // makes, as it stands after that step (one more shape, and its bytes).
  // Changes nothing but the logged-once bit. Shape lock held.
  bool storeTakesNewShape(const GEO_DrawActionParam& action);
  // Removes status-6 shapes with `text` (shape lock held).
  void dropInvalid(const char* text);
  // Reads a received list command into `cmd`: 0, or -1 for no packet and
  // -2 for one `cmd` refuses (both logged under `name`).
  static int32_t readRemoteList(const uint8_t* packet, int32_t len, GEO_CmdBase& cmd, const char* name);
  // The stored shape a received item names, or null (logged under `name`,
  // with `what` saying what the command did). Shape lock held.
  ShapePtr findItemShape(int32_t streamId, uint8_t sourceId, uint8_t ownerId, uint16_t geoId, const char* name,
                         const char* what);
  int32_t drawBackGroundCmd(const std::string& localPath);
  void flushBackGround(int32_t sourceId);
  // The render of the share stream's `sourceId` took a background picture.
  void noteBackgroundShown(int32_t sourceId);
  int32_t unSerlizeWholeData2(const uint8_t* block, int32_t len, uint16_t opt);
  void genRetransCmd(const GeoLostSet& lost, uint16_t opt);  // shape lock held

  DrawDataCallBackClass* m_dataCallBack = nullptr;  // not owned
  std::atomic<int32_t> m_manageId{-1};
  int32_t m_localUserId = 0;
  AvCoreInitParam m_initParam{};
  std::atomic<int32_t> m_shareUserId{-1};
  std::atomic<int32_t> m_shareStreamId{-1};

  std::mutex m_shapeMutex;
  std::vector<ShapePtr> m_shapeList;                       // guarded by m_shapeMutex
  std::map<GEO_GeoIndent, ShapePtr> m_shapeMap;            // guarded by m_shapeMutex
  std::vector<ShapePtr> m_selectGeoList;                   // guarded by m_shapeMutex
  std::map<int32_t, GEO_GeoIndent> m_lastShapeByOwner;     // guarded by m_shapeMutex
  // What the store's bounds count (geo_limits.h): live shapes and their
  // estimated bytes by owner share (ids 0-7 each, 8-15 and anything else
  // together in the last), and the deleted marks kept. Each stored shape
  // carries what it was counted at (MediaDrawBase::StoreCharge); a step, a
  // record or a status change counts it again (recharge), removals count
  // everything afresh before the next new shape.
  struct StoreTally {
    size_t shapes = 0;
    size_t bytes = 0;
    std::array<size_t, inkgeo::limits::kOwnerShares> ownerShapes{};
    std::array<size_t, inkgeo::limits::kOwnerShares> ownerBytes{};
    size_t deletedShapes = 0;
    size_t deletedBytes = 0;
  };
  StoreTally m_tally;                                      // guarded by m_shapeMutex
  // Received shapes started and maybe still in progress, by owner slot, in
  // the order they began.
  std::array<std::deque<GEO_GeoIndent>, inkgeo::limits::kOwnerSlots + 1> m_openByOwner;  // guarded by m_shapeMutex
  bool m_tallyStale = false;                               // guarded by m_shapeMutex
  // While whole data applies, deleted marks are counted but none is
  // forgotten: a mark the data brings back later in the same data must
  // still be there. The oldest go once the data is applied.
  bool m_holdMarks = false;  // guarded by m_shapeMutex
  // Once the data's first round is applied, only the marks of identities a
  // record still to apply names (count of such records by identity) are
  // held; the others go past their bound as usual.
  const std::map<GEO_GeoIndent, int32_t>* m_pinnedMarks = nullptr;  // guarded by m_shapeMutex
  size_t m_deletedPeak = 0;                                          // guarded by m_shapeMutex
  uint32_t m_storeFullNoted = 0;  // a bit per owner share refused and logged; guarded by m_shapeMutex
  int64_t m_lastIdleCheck = 0;                             // guarded by m_shapeMutex
  bool m_emptyRecordNoted = false;                         // guarded by m_shapeMutex
  int64_t m_lastRecordedPacket = -1;                       // guarded by m_shapeMutex (-1: not on record time)

  std::atomic<int32_t> m_geoIdCounter{0};
  GEO_Rect m_moveRect = kUnsetRect;  // the command thread's (moves)
  uint16_t m_lastLocalGeoId = 0xffff;                      // guarded by m_shapeMutex
  std::atomic<int32_t> m_finishedCount{0};
  std::atomic<int32_t> m_editCount{0};

  std::unique_ptr<uint8_t[]> m_work;                       // guarded by m_shapeMutex
  int32_t m_workLen = 0;
  std::unique_ptr<uint8_t[]> m_wholeBuff;
  int32_t m_wholeCap = 0;
  std::unique_ptr<uint8_t[]> m_whole2Buff;
  int32_t m_whole2Cap = 0;

  // Synchronisation.
  std::mutex m_seqMutex;
  std::map<uint8_t, GeoManageContext> m_manageContexts;  // guarded by m_seqMutex
  std::mutex m_lostMutex;
  GeoLostSet m_lostSet;                                  // guarded by m_lostMutex (sharer's requests)
  bool m_lostFullNoted = false;                          // guarded by m_lostMutex
  int32_t m_wholeLen = 0;                                // query thread's (the stored packet)
  uint16_t m_wholeDataId = 0;                            // query thread's
  bool m_fullDetail = false;                             // query thread's
  std::atomic<uint16_t> m_lastWholeId{0xffff};
  std::atomic<int32_t> m_wholeCount{0};
  std::atomic<bool> m_resync{false};
  std::atomic<bool> m_editFlag{false};
  std::atomic<int32_t> m_currentSourceId{-1};

  // Undo history: the newest operation at the front.
  std::deque<std::shared_ptr<GEO_DrawOptContext>> m_drawOptList;  // guarded by m_shapeMutex
  std::deque<std::shared_ptr<GEO_DrawOptContext>> m_undoOptList;  // guarded by m_shapeMutex
  ShapePtr m_editShape;                                           // guarded by m_shapeMutex
  int32_t m_moveStepCount = 0;                                    // the command thread's (moves)
  int32_t m_moveSendCount = 0;                                    // the command thread's (moves)

  // Background pictures.
  std::mutex m_bgMutex;
  std::map<std::string, GeoBackground> m_backgrounds;  // guarded by m_bgMutex
  // The streams and sources whose renders took a background picture: their
  // down layer is repainted whole (a clipped clear would erase the picture).
  std::set<std::pair<int32_t, int32_t>> m_bgShown;     // guarded by m_bgMutex
  std::atomic<uint16_t> m_whole2Id{0xffff};
  std::atomic<GEO_DrawContextCallBack> m_drawContextCb{nullptr};
};
