/*
 * Formats the reports for wrong headers and oversized requests. Those about headers go to standard
 * output with the local time and to the error log; the oversize report goes to the log alone. The
 * functions change nothing in the block, so what becomes of it is up to the caller.
 */
#include "corekit/mempool/block_header.h"

#include <cstdio>

#include "corekit/internal/log_records.h"

namespace corekit::detail {

void report_bad_header_at_alloc(unsigned size, int bucket, const AllocInfo& old) {
  char now[32];
  // The format has no newline because the ctime text brings its own.
  std::printf("XMemPool::alloc->AllocInfo is wrong.current(size:%u,bucket id:%d),old(bucket id:%d,ref:%d)-%s",
              size, bucket, int(old.bucket_id), int(old.ref), ctime_text(now));
  write_error("XMemPool::alloc->AllocInfo is wrong.current(size:%u,bucket id:%d),old(bucket id:%d,ref:%d)",
              size, bucket, int(old.bucket_id), int(old.ref));
}

void report_bad_header_at_dealloc(int bucket_id, int entry_ref, int ref) {
  char now[32];
  std::printf("XMemPool::dealloc->AllocInfo is wrong.old(bucket id:%d,tmp_ref:%d ref:%d)-%s", bucket_id,
              entry_ref, ref, ctime_text(now));
  write_error("XMemPool::dealloc->AllocInfo is wrong.old(bucket id:%d,tmp_ref:%d,ref:%d)", bucket_id, entry_ref,
              ref);
}

void report_bad_bucket_at_dealloc(const char* who, int bucket_id, int ref) {
  char now[32];
  std::printf("%s->bucket id out of range.old(bucket id:%d,ref:%d)-%s", who, bucket_id, ref, ctime_text(now));
  write_error("%s->bucket id out of range.old(bucket id:%d,ref:%d)", who, bucket_id, ref);
}

void report_too_large(const char* tag, unsigned size) {
  // A null must not reach %s, so a missing tag is written as an empty string.
  write_error("XMemPool:alloc->the mem requested by %s is too large,size=%u", tag ? tag : "", size);
}

}  // namespace corekit::detail
