// The key-frame cache of one (speaker, resource): `KeyFrameModule` keeps
// the pieces of the current key frame (messages 6040), forwards each new
// piece at once to its receivers and all of them again on `broadcastData`;
// `ms_KeyFrameControl` owns a module and passes what it forwards on to the
// frame assembler.
//
// The module's lock is held while it calls its receivers, so a forwarded
// piece runs through the assembler under it; nothing it calls may call back
// into the same module. The clock must outlive the module.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "recfeed/ms_ticks.h"

namespace recfeed {

class KeyFrameModule;

// What the module forwards to (the owning control). `data` is valid only
// during the call.
class IKeyFrameDataCallback {
 public:
  virtual ~IKeyFrameDataCallback() = default;
  virtual int OnControlKeyFrameData(const uint8_t* data, int32_t len, const std::string& name,
                                    KeyFrameModule& module) = 0;
};

class KeyFrameModule {
 public:
  static constexpr int32_t kMaxPiece = 1500;
  // Pieces of one key frame at most: the key path's frame buffer
  // (kKeyFrameBufferSize) holds no more.
  static constexpr uint32_t kMaxPieces = 1024;
  // Role of the feed's modules: a receiver.
  static constexpr int32_t kRoleReceiver = 3;

  explicit KeyFrameModule(const MsTicks& ticks);
  KeyFrameModule(const KeyFrameModule&) = delete;
  KeyFrameModule& operator=(const KeyFrameModule&) = delete;

  // Caches one key piece (its 18-byte `KeyPieceHead` and the embedded
  // message) and forwards the embedded message to every receiver. 0 when
  // cached and forwarded; -1 when refused (null, shorter than 50 bytes,
  // longer than 1500, a piece count of 0 or above kMaxPieces, a piece
  // number not below the count, a repeat, an older key frame, a stream
  // change within 500 ms) or when there is nobody to forward to (the piece stays cached).
  int SetFrameDataOnRecv(const uint8_t* piece, int32_t len);
  // Forwards every cached piece, in piece-number order, to every receiver.
  void broadcastData();
  // 0, or -1 when the name exists or nothing could be sent (the receiver is
  // registered in that case too, unless it existed).
  int AddReceiver(const std::string& name);

  void set_callback(IKeyFrameDataCallback* callback);
  void set_forward_mode(uint8_t mode);
  void set_ids(int32_t meeting, int32_t speaker, int32_t resid, int32_t media_type, int32_t role);

  size_t cached_pieces() const;
  uint32_t frame_id() const;

 private:
  struct Piece {
    std::vector<uint8_t> bytes;
  };
  struct SendStats {
    uint32_t bytes = 0;
    uint32_t pieces = 0;
  };

  void forward(const std::vector<uint8_t>& piece, const std::string& name);
  void ClearFrameData();
  void log_receive_stats() const;

  const MsTicks& ticks_;
  mutable std::mutex mutex_;
  bool have_stream_ = false;                    // guarded by mutex_
  uint32_t word_a_ = 0, word_b_ = 0, word_c_ = 0;  // guarded by mutex_
  std::map<uint16_t, Piece> pieces_;            // guarded by mutex_
  uint32_t m_iIndexFrameID = 0;                 // guarded by mutex_
  uint32_t stream_change_time_ = 0;             // guarded by mutex_
  std::map<std::string, int32_t> receivers_;    // name -> RTT value; guarded by mutex_
  std::map<std::string, SendStats> send_stats_;  // guarded by mutex_
  uint8_t forward_mode_ = 0;                    // guarded by mutex_
  IKeyFrameDataCallback* callback_ = nullptr;   // guarded by mutex_
  int32_t meeting_ = 0, speaker_ = 0, resid_ = 0, media_type_ = 0, role_ = 0;  // guarded by mutex_
  uint32_t piece_count_ = 0;                    // guarded by mutex_
  uint32_t first_piece_time_ = 0;               // guarded by mutex_
  uint32_t last_piece_time_ = 0;                // guarded by mutex_
};

// Where a control hands forwarded pieces: the frame assembler.
class ms_KeyFrameControl;
class IKeyFrameDataControlCallback {
 public:
  virtual ~IKeyFrameDataControlCallback() = default;
  virtual int OnKeyFrameDataControl(const uint8_t* data, int32_t len, const std::string& name,
                                    ms_KeyFrameControl& control) = 0;
};

class ms_KeyFrameControl final : public IKeyFrameDataCallback {
 public:
  // `owner` must outlive the control (may be null: pieces are then logged
  // and dropped).
  ms_KeyFrameControl(const MsTicks& ticks, IKeyFrameDataControlCallback* owner);
  int OnControlKeyFrameData(const uint8_t* data, int32_t len, const std::string& name,
                            KeyFrameModule& module) override;
  KeyFrameModule& module() { return module_; }
  uint32_t created() const { return created_; }

 private:
  uint32_t created_;
  KeyFrameModule module_;
  IKeyFrameDataControlCallback* owner_;
};

}  // namespace recfeed
