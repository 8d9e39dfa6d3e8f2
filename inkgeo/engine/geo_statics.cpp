/*
 * Turns running totals of messages and bytes into per-second averages for the log. No timer drives
 * either class: a window closes only inside a call that reports traffic, so after a quiet spell
 * the average covers the whole gap.
 */
#include "inkgeo/engine/geo_statics.h"

#include "inkgeo/shapes/geo_log.h"
#include "inkgeo/shapes/geo_types.h"

namespace {
constexpr int64_t kMsgWindowMs = 1000;
constexpr int64_t kLenWindowMs = 4000;
}  // namespace

GEO_MsgStatic::GEO_MsgStatic(const char* name) : window_start_(GetTickMs()), name_(name) {}

void GEO_MsgStatic::pushMsgCount(int32_t count, int32_t bytes) { pushMsgCount(count, bytes, GetTickMs()); }

void GEO_MsgStatic::pushMsgCount(int32_t count, int32_t bytes, int64_t now) {
  count_ += count;
  bytes_ += bytes;
  int64_t elapsed = now - window_start_;
  // Past this check the divisor is above zero; the call that ends a window is counted in it.
  if (elapsed <= kMsgWindowMs) return;
  // Divides by the real elapsed time, not the nominal window: 50 messages in 1250 ms give 40.
  int32_t rate = static_cast<int32_t>(int64_t{count_} * 1000 / elapsed);
  int32_t byteRate = static_cast<int32_t>(int64_t{bytes_} * 1000 / elapsed);
  count_ = 0;
  bytes_ = 0;
  window_start_ = now;
  GEO_LOG_MESSAGE("[GEO]GEO_MsgStatic::pushMsgCount %s,statics:%d,dataLen:%d(B)", name_.c_str(), rate, byteRate);
}

GEO_CallBackLenStatic::GEO_CallBackLenStatic() : window_start_(static_cast<int32_t>(GetTickMs())) {}

void GEO_CallBackLenStatic::NotifyDataLen(int32_t kind, uint32_t bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Another kind would index outside the array, yet its call can still close the window.
  if (kind >= 0 && kind < 4) totals_[kind] += bytes;
  int32_t now = static_cast<int32_t>(GetTickMs());
  uint32_t elapsed = static_cast<uint32_t>(now - window_start_);
  if (elapsed <= kLenWindowMs) return;
  window_start_ = now;
  uint32_t rates[4];
  for (int i = 0; i < 4; ++i) {
    // Widened before multiplying: 6,000,000 bytes * 1000 exceeds 32 bits; over 5000 ms it gives
    // 1,200,000.
    rates[i] = static_cast<uint32_t>(uint64_t{totals_[i]} * 1000 / elapsed);
    totals_[i] = 0;
  }
  GEO_LOG_MESSAGE("[GEO]GEO_CallBackLenStatic::NotifyDataLen DrawCmd Qos Icr:%d,Whol:%d,Conver:%d,Recv:%d",
                  static_cast<int32_t>(rates[0]), static_cast<int32_t>(rates[1]), static_cast<int32_t>(rates[2]),
                  static_cast<int32_t>(rates[3]));
}
