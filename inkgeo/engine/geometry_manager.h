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
// last.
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
// Later parts of the engine (sequence tracking, finishing the previous
// shape of an owner, operation history, whole data, selection) reach the
// manager through the narrow virtual hooks marked "seam" below.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "avcore/include/avcore_init.h"
#include "inkgeo/engine/draw_data_callback.h"
#include "inkgeo/engine/geo_cmd.h"
#include "inkgeo/engine/source_manage.h"
#include "inkgeo/shapes/draw_base.h"

class InkGeometryManager : public GlobalSourceManage {
 public:
  static constexpr int32_t kWorkBufferSize = 0x40000;
  static constexpr int32_t kWholeBufferSize = 0x100000;
  static constexpr int32_t kWhole2BufferSize = 0x80000;
  // A finished shape left moving or editing this long goes back to
  // finished at the next down-layer repaint.
  static constexpr int64_t kMoveStatusTimeoutMs = 150000;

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
  void upGeoMangeId();

  int32_t OnSetShareUserInfo(int32_t userId, int32_t streamId);
  // The local participant's manage id, geo id and op version from a context
  // response or from the sharer's own context.
  void SetGeoManagContext(int32_t manageId, int32_t geoId, int32_t opVersion);
  // The sharer hands out a context: seam until the synchronisation part.
  // Gives geo id 0, sequence 0 and manage id 255 (none) and returns -1.
  virtual int32_t OnJoinRozidov(int32_t userId, uint16_t* geoId, uint16_t* sequence, uint8_t* manageId);
  void clearManageContext();

  // Packets whose handling belongs to later parts (whole data, whole data 2,
  // retransmission requests, sync, selection and list commands,
  // background pictures): seams that log the packet and return -1.
  virtual int32_t OnPushGeoData(const uint8_t* data, int32_t len, int32_t streamId);
  virtual int32_t OnPushWholeData_other(const uint8_t* data, int32_t len, int32_t streamId);
  virtual int32_t OnAnalysisRetransCmdRequest(const uint8_t* data, int32_t len);
  virtual int32_t OnRecvSynGeoDataMsg(const uint8_t* data, int32_t len);
  virtual int32_t OnListCommand(int32_t cmdType, const uint8_t* data, int32_t len, int32_t streamId);
  virtual int32_t onDrawBackGround(const char* remotePath, const char* localPath, int32_t tag);
  // Forgets the whole-data state when a stream is added: seam.
  virtual void ResetWholeData();

  // Both layers of one source cleared and repainted; the caller holds the
  // shape lock (LockShapes).
  void rePaintDownLayer(int32_t streamId, int32_t sourceId, const GEO_Rect& rect, const GEO_GeoIndent& indent,
                        int32_t line);
  void rePaintUpLayer(int32_t streamId, int32_t sourceId, const GEO_Rect& rect, const GEO_GeoIndent& indent,
                      int32_t line);
  void clearBoard(int32_t streamId, int32_t sourceId, int32_t layer);
  int32_t getPointRelativePos(int32_t streamId, int32_t sourceId, GEO_Point point, GEO_Point* out);
  // The path (fewer than 1000 bytes) for the renders to save the board to;
  // DrawCommand's result, 0 when the path is too long (nothing sent).
  int32_t OnScreenCapture(const char* path, int32_t length, const GEO_Rect* rect);
  int32_t updateMoveRect(const GEO_Point& point, int32_t mouseStatus);

  int32_t eraseRectRegion(int32_t streamId, int32_t sourceId, const GEO_Rect& rect, int32_t lineWidth,
                          GEO_Rect* out, int32_t layer);
  int32_t rePaintRegion(int32_t streamId, int32_t sourceId, const GEO_Rect& rect, const GEO_GeoIndent* indent,
                        int32_t line, int32_t layer);

  // The shape lock, for callers that walk the store or repaint.
  std::unique_lock<std::mutex> LockShapes() { return std::unique_lock<std::mutex>(m_shapeMutex); }

  // Drops every shape and the large buffers: what a stopped engine keeps is
  // small. Takes the shape lock.
  void ReleaseAll();

  // Diagnostics and tests; each takes the shape lock.
  size_t shapeCount();
  ShapePtr findShape(const GEO_GeoIndent& indent);
  std::vector<ShapePtr> shapes();
  int32_t finishedCounter() const { return m_finishedCount.load(); }
  int32_t editCounter() const { return m_editCount.load(); }
  GEO_Rect moveRect() const { return m_moveRect; }
  int32_t manageId() const { return m_manageId.load(); }
  int32_t workBufferLength() const { return m_workLen; }

 protected:
  // Seams of later parts; the defaults do nothing.
  virtual void OnUpdateSquence(int32_t ownerId, uint16_t sequence, uint16_t geoId, bool force);
  // Finishes the owner's previous shape when a new one starts.
  virtual void proGeoStatus(GEO_DrawActionParam* action);
  virtual void recordCreation(const GEO_GeoIndent& indent);

  // Looks `indent` up in the shape map (shape lock held).
  ShapePtr findLastOptGeoSptr(const GEO_GeoIndent& indent);
  // A new shape of the identity's geo type, or null.
  ShapePtr createOptGeoSptr(const GEO_GeoIndent& indent);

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
};
