// CreateRecord and DestroyRecord.
#include <new>

#include "avcore/tracelog/trace_log.h"
#include "plugin/snapwriter/snap_writer.h"
#include "plugin/snapwriter/win_soft_record.h"

extern "C" SNAPWRITER_API IZRRecord* CreateRecord(int type) {
  if (type != 1) return nullptr;
  // With nothrow, a failed allocation comes back as null instead of throwing bad_alloc through the
  // C interface.
  return new (std::nothrow) snapwriter::ZRWinSoftRecord();
}

extern "C" SNAPWRITER_API void DestroyRecord(IZRRecord* record) {
  if (!record) {
    LogError("DestroyRecord failed.");
    return;
  }
  // IZRRecord's virtual destructor lets this delete destroy the whole ZRWinSoftRecord.
  delete record;
}
