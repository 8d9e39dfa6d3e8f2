// The source record of a send stream (SetSource / GetSource): its type
// (0 capture, 1-2 stored only, 3 shared document), the stream's own copy of
// the text and the reserved word. Not thread-safe: the stream's control
// lock guards it.
#pragma once

#include <cstring>
#include <string>

#include "avcore/include/stream_params.h"
#include "avcore/tracelog/trace_log.h"

namespace avcore {

class SendSource {
 public:
  // The longest text a device name field holds.
  static constexpr size_t kMaxChars = 255;

  // False for null, a type outside 0-3 or a text above kMaxChars.
  static bool Valid(const StreamSource* source) {
    return source != nullptr && source->type >= 0 && source->type <= 3 &&
           (source->source == nullptr || strnlen(source->source, kMaxChars + 1) <= kMaxChars);
  }
  // Keeps a valid record; false (logged with `tag`, nothing kept) for one
  // that is not.
  bool Take(const StreamSource* source, const char* tag) {
    if (!Valid(source)) {
      LogError("[%s] : SetSource invalid param (null, type, or a text above %d characters)", tag, int(kMaxChars));
      return false;
    }
    Store(*source);
    return true;
  }
  // Keeps a valid record (Valid checked first).
  void Store(const StreamSource& source) {
    type_ = source.type;
    hasText_ = source.source != nullptr;
    text_ = hasText_ ? source.source : "";
    reserved_ = source.reserved;
  }
  // The record as stored; its text pointer is this record's copy (null when
  // none was given), valid until the next Store.
  void CopyTo(StreamSource* out) const {
    out->type = type_;
    out->source = hasText_ ? text_.c_str() : nullptr;
    out->sourceLen = static_cast<int32_t>(text_.size());
    out->reserved = reserved_;
  }
  int type() const { return type_; }
  const std::string& text() const { return text_; }

 private:
  int type_ = 0;
  bool hasText_ = false;
  std::string text_;
  int reserved_ = 0;
};

}  // namespace avcore
