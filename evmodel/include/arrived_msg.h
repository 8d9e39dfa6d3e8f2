// Message bodies and contexts that travel through the model by reference:
// MsgObj (an application body posted without copying), CtxObj (a caller's
// context that comes back in a completion callback) and ArrivedMsg (a
// received message). All are counted; the last reference deletes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>

#include "base/gmhelper/gm_embed_smart_ptr.h"
#include "base/gmhelper/gm_ref_counter.h"
#include "evmodel/include/evmodel_api.h"

class MsgObj : public GMRefCounterBase<MsgObj> {
 public:
  virtual ~MsgObj() = default;
};

class CtxObj : public GMRefCounterBase<CtxObj> {
 public:
  virtual ~CtxObj() = default;
};

// A received message. Type kOwnBody: `body` is a block of XMemPool the
// message owns and frees. Type kObjectBody: the body is `object` (an
// uncopied local post); `body` is null. Read it on the receiving session's
// core; keep a reference to keep it.
class EVMODEL_API ArrivedMsg : public GMRefCounterBase<ArrivedMsg> {
 public:
  enum ARRIVED_MSG_TYPE : int32_t { kOwnBody = 0, kObjectBody = 1 };

  explicit ArrivedMsg(ARRIVED_MSG_TYPE type) : type_(type) {}
  ~ArrivedMsg();
  ArrivedMsg(const ArrivedMsg&) = delete;
  ArrivedMsg& operator=(const ArrivedMsg&) = delete;

  uint32_t length() const { return length_; }
  const char* body() const { return body_; }
  const GMEmbedSmartPtr<MsgObj>& object() const { return object_; }
  ARRIVED_MSG_TYPE type() const { return type_; }

  // Takes over `body` (from XMemPool) of `length` bytes (type kOwnBody).
  void own_body(char* body, uint32_t length) {
    body_ = body;
    length_ = length;
  }
  void set_object(const GMEmbedSmartPtr<MsgObj>& object) { object_ = object; }

  // From XMemPool; the plain form throws std::bad_alloc when it is empty.
  static void* operator new(size_t size);
  static void* operator new(size_t size, const std::nothrow_t&) noexcept;
  static void operator delete(void* memory);
  static void operator delete(void* memory, const std::nothrow_t&) noexcept;

 private:
  uint32_t length_ = 0;
  char* body_ = nullptr;
  GMEmbedSmartPtr<MsgObj> object_;
  ARRIVED_MSG_TYPE type_;
};
