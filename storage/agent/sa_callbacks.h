// The completion interfaces of the asynchronous storage agent, and the
// objects it hands to readers and writers of shared blocks.
//
// Every asynchronous operation reports through exactly one call of the one
// operation of its completion interface: the error number first (0 success,
// else the storage stack's numbers, see sa_str_error) and the caller's
// context last. The caller owns the completion object; it must stay valid
// until that call and may be deleted inside it. Paths, records, arrays and
// data pointers handed to a completion are valid during the call only
// (except ISharedMem and IFileMappingBlock objects, which live until their
// release()).
//
// Completions run on an agent thread (a transport worker, the notifier,
// a channel loop), never inside the call that issued the operation, except
// where IAsynBlockAgent3_1 says so.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/gmhelper/gm_addr_ex.h"
#include "evmodel/include/gm_buf.h"
#include "storage/wire/msg_admin.h"
#include "storage/wire/msg_file.h"
#include "storage/wire/wire_records.h"

// One entry of a directory listing (name -> entry). A directory gives
// `second` its value and dir_mark 1; a file gives first/second/third its
// values 3/2/1 and its inline block.
struct SADirEntry {
  // A directory differs from these defaults only in second and dir_mark. Look at dir_mark first:
  // second is filled for both kinds of entry, while first, third and the inline block stay zero
  // for a directory.
  uint64_t first = 0;
  uint64_t second = 0;
  uint8_t dir_mark = 0;
  uint64_t third = 0;
  uint8_t spare = 0;
  InlineAttr inline_attr = {};
};
using SADirMap = std::map<std::string, SADirEntry>;

// Data of a read held for the reader: from a TCP reply or in place in a
// block of the local service. release() exactly once, from any thread.
class ISharedMem {
 public:
  // The pointer may be kept after the completion returns, but not past release().
  virtual const char* data() = 0;
  // Bound for reading data(). on_read_file2 passes no returned count, so a short read can only be
  // noticed by comparing this with requested.
  virtual uint32_t length() = 0;
  virtual void release() = 0;

 protected:
  // Protected and not virtual, so a reader cannot delete the object through this interface.
  // release() is the way to give it back, and the implementation decides what happens to the
  // memory behind it.
  ~ISharedMem() = default;
};

// A block of the local service lent for writing in place.
class IFileMappingBlock {
 public:
  virtual char* data() = 0;
  virtual uint32_t block_size() = 0;
  virtual uint64_t file_offset() = 0;
  // The offset counts from the start of the block, not of the file: with file_offset() 65536, a
  // change at file position 70000 is given as 4464. Call it before release(), which ends the life
  // of the block.
  virtual void set_modified_range(uint32_t offset_in_block, uint32_t length) = 0;
  virtual void release() = 0;

 protected:
  ~IFileMappingBlock() = default;
};

// A task holds its completion as an untyped pointer. An object that implements several of these
// interfaces must therefore be cast to the exact one before it is handed over, as the fuzz
// target's table does: each base can sit at its own address, and a void pointer cannot be adjusted
// later.
class ISACreatFileCB {
 public:
  // Public and virtual, unlike the destructors of the block objects above, because the caller owns
  // a completion and may delete it through the interface.
  virtual ~ISACreatFileCB() = default;
  virtual void on_creat_file(uint32_t error, const char* path, uint64_t length, uint32_t file_type, void* context) = 0;
};

class ISACreatFileCB2 {
 public:
  virtual ~ISACreatFileCB2() = default;
  // The separate name lets one class implement both create completions without one operation
  // hiding the other. expire_period is signed, unlike the length.
  virtual void on_creat_file2(uint32_t error, const char* path, uint64_t length, uint32_t file_type,
                              uint8_t only_in_cache, uint32_t expire_type, int64_t expire_period,
                              uint8_t expired_access, void* context) = 0;
};

class ISACreatOpenCB {
 public:
  virtual ~ISACreatOpenCB() = default;
  // Reports creation and opening in one call, so the handle arrives here and no on_open_file
  // follows for the same operation.
  virtual void on_creat_open(uint32_t error, uint64_t handle, const char* path, uint64_t length,
                             uint32_t file_type, uint32_t open_value, const StorageStrategy* strategy,
                             void* context) = 0;
};

class ISACreateWriteFileCB {
 public:
  virtual ~ISACreateWriteFileCB() = default;
  // Two untyped pointers are passed: the caller's context is the last one, not pointer.
  // data_length and written are neighbours of the same type, so an override that swaps them still
  // compiles.
  virtual void on_create_write_file(uint32_t error, const char* path, uint64_t length, uint32_t file_type,
                                    void* pointer, const char* data, uint64_t value, uint32_t data_length,
                                    uint32_t written, void* context) = 0;
};

class ISADelFileCB {
 public:
  virtual ~ISADelFileCB() = default;
  // on_del_dir and on_create_dir take the same parameters. Only the different names keep them
  // apart in a class that implements several; with a shared name one function would override them
  // all.
  virtual void on_del_file(uint32_t error, const char* path, void* context) = 0;
};

class ISAOpenFileCB {
 public:
  virtual ~ISAOpenFileCB() = default;
  // The fuzz target's completion reads path up to its terminator without looking at error, so the
  // agent has to pass a terminated string on failure too. The same holds for the other path
  // completions it implements.
  virtual void on_open_file(uint32_t error, const char* path, uint64_t handle, uint32_t open_value,
                            void* context) = 0;
};

class ISAOpenClusterFileCB {
 public:
  virtual ~ISAOpenClusterFileCB() = default;
  // There is no single error number here: the outcome is in results, and a handler has to look
  // through it. Both vectors are read through the pointers without a null check by the fuzz
  // target, so an empty outcome must come as an empty vector. Bound each loop by that vector's own
  // size.
  virtual void on_open_cluster_file(const std::vector<uint32_t>* results, const char* path,
                                    const std::vector<uint64_t>* handles, uint32_t open_value, void* context) = 0;
};

class ISACloseFileCB {
 public:
  virtual ~ISACloseFileCB() = default;
  // Only the handle identifies the file here, whereas on_flush_file reports a path. A caller that
  // needs the other one has to carry it in context.
  virtual void on_close_file(uint32_t error, uint64_t handle, void* context) = 0;
};

class ISAFlushFileCB {
 public:
  virtual ~ISAFlushFileCB() = default;
  virtual void on_flush_file(uint32_t error, const char* path, uint64_t offset, uint64_t length, void* context) = 0;
};

class ISAGetFileLenCB {
 public:
  virtual ~ISAGetFileLenCB() = default;
  virtual void on_get_file_len(uint32_t error, const char* path, uint64_t length, void* context) = 0;
};

class ISASetEndOfFileCB {
 public:
  virtual ~ISASetEndOfFileCB() = default;
  virtual void on_set_end_of_file(uint32_t error, const char* path, uint64_t end, void* context) = 0;
};

class ISASetFileInlineAttr {
 public:
  virtual ~ISASetFileInlineAttr() = default;
  // Test block for null before reading it, as the fuzz target's completion does, whatever error
  // says.
  virtual void on_set_file_inline_attr(uint32_t error, const char* path, const InlineAttr* block, uint32_t value1,
                                       uint32_t value2, void* context) = 0;
};

class ISASetClusterFileInlineAttr {
 public:
  virtual ~ISASetClusterFileInlineAttr() = default;
  // Unlike the cluster open and write, this one reports a single error. The request and response
  // blocks have the same type and are tested for null separately; having one does not imply having
  // the other.
  virtual void on_set_cluster_file_inline_attr(uint32_t error, const char* path, const InlineAttr* request_block,
                                               uint32_t value1, uint32_t value2, const InlineAttr* response_block,
                                               void* context) = 0;
};

class ISAGetFileAttr {
 public:
  virtual ~ISAGetFileAttr() = default;
  virtual void on_get_file_attr(uint32_t error, const char* path, const FileAttr* attr, void* context) = 0;
};

class ISASetFileExtAttr {
 public:
  virtual ~ISASetFileExtAttr() = default;
  virtual void on_set_file_ext_attr(uint32_t error, const char* path, uint32_t value1, uint32_t value2,
                                    void* context) = 0;
};

class ISAGetFileExtAttr {
 public:
  virtual ~ISAGetFileExtAttr() = default;
  // data_length, not value, is the number of bytes at data. The two are neighbours of the same
  // type, and mixing them up would read past the end without any compiler complaint.
  virtual void on_get_file_ext_attr(uint32_t error, const char* path, const uint8_t* data, uint32_t value,
                                    uint32_t data_length, void* context) = 0;
};

// The one interface whose operation has a body: it does nothing.
class ISAQueryBlockValidInfo {
 public:
  virtual ~ISAQueryBlockValidInfo() = default;
  // Because of this body a derived class can leave the operation out and still be instantiated.
  // Mark overrides with override: a signature that differs slightly would otherwise compile and
  // this empty one would run.
  virtual void on_query_block_valid_info(uint32_t /*error*/, const char* /*path*/, uint32_t /*begin_index*/,
                                         uint8_t /*bits*/, void* /*context*/) {}
};

class ISAMoveFileCB {
 public:
  virtual ~ISAMoveFileCB() = default;
  // Both paths have the same type, so an override that swaps source and destination still
  // compiles.
  virtual void on_move_file(uint32_t error, const char* source, const char* destination, uint8_t flag,
                            void* context) = 0;
};

class ISACreateDirCB {
 public:
  virtual ~ISACreateDirCB() = default;
  virtual void on_create_dir(uint32_t error, const char* path, void* context) = 0;
};

class ISADelDirCB {
 public:
  virtual ~ISADelDirCB() = default;
  virtual void on_del_dir(uint32_t error, const char* path, void* context) = 0;
};

class ISAGetDirContentCB {
 public:
  virtual ~ISAGetDirContentCB() = default;
  // The map holds one entry per name and iterates in name order, not in the order the server
  // listed them. The fuzz target's completion walks it without testing error or null, so a failed
  // listing has to bring a map as well.
  virtual void on_get_dir_content(uint32_t error, const char* path, SADirMap* entries, void* context) = 0;
};

class ISAGetDirStatisticCB {
 public:
  virtual ~ISAGetDirStatisticCB() = default;
  virtual void on_get_dir_statistic(uint32_t error, const char* path, const DirStatistic* statistic,
                                    void* context) = 0;
};

class ISAReplaceDiskCB {
 public:
  virtual ~ISAReplaceDiskCB() = default;
  // The disk is a number here, but a string in the add and remove completions.
  virtual void on_replace_disk(uint32_t error, uint32_t disk, void* context) = 0;
};

class ISAMakeDisksNormalCB {
 public:
  virtual ~ISAMakeDisksNormalCB() = default;
  virtual void on_make_disks_normal(uint32_t error, const std::vector<uint8_t>* disks, void* context) = 0;
};

class ISAAddDiskCB {
 public:
  virtual ~ISAAddDiskCB() = default;
  virtual void on_add_disk(uint32_t error, const char* disk, void* context) = 0;
};

class ISARemoveDiskCB {
 public:
  virtual ~ISARemoveDiskCB() = default;
  virtual void on_remove_disk(uint32_t error, const char* disk, void* context) = 0;
};

class ISAGetRunInfoCB {
 public:
  virtual ~ISAGetRunInfoCB() = default;
  // info can be null, so test it before reading any field.
  virtual void on_get_run_info(uint32_t error, const RunInfo* info, void* context) = 0;
};

// Names are 260-character slots.
class ISAGetBadReportCB {
 public:
  virtual ~ISAGetBadReportCB() = default;
  // names points to whole slots, so names[i] steps by 260 bytes: names[2] starts 520 bytes in.
  // Stop at count, and test names for null first.
  virtual void on_get_bad_report(uint32_t error, const char (*names)[260], uint32_t count, void* context) = 0;
};

class ISAGetServiceAddrCB {
 public:
  virtual ~ISAGetServiceAddrCB() = default;
  virtual void on_get_service_addr(uint32_t error, const GMAddrEx* address, void* context) = 0;
};

class ISAGetSvrOverallMemUsageCB {
 public:
  virtual ~ISAGetSvrOverallMemUsageCB() = default;
  // The record type differs between the memory usage completions, and the records pointer steps by
  // the size of that type. A handler copied from one to another must take over the new type too.
  virtual void on_get_svr_overall_mem_usage(uint32_t error, uint8_t complete, uint32_t value, uint32_t count,
                                            const WireBytes<16>* records, void* context) = 0;
};

class ISAGetMemUsageByProcessCB {
 public:
  virtual ~ISAGetMemUsageByProcessCB() = default;
  virtual void on_get_mem_usage_by_process(uint32_t error, uint8_t complete, const WireBytes<16>* summary,
                                           uint32_t count, const WireBytes<280>* records, void* context) = 0;
};

class ISAGetMemUsageByHandleCB {
 public:
  virtual ~ISAGetMemUsageByHandleCB() = default;
  // Here even the summary has another type than the one in on_get_mem_usage_by_process, so the two
  // cannot share a parser by casting.
  virtual void on_get_mem_usage_by_handle(uint32_t error, uint8_t complete, const WireBytes<280>* summary,
                                          uint32_t count, const WireBytes<288>* records, void* context) = 0;
};

class ISAGetMemUsageByFileCB {
 public:
  virtual ~ISAGetMemUsageByFileCB() = default;
  virtual void on_get_mem_usage_by_file(uint32_t error, uint8_t complete, const char* path, uint32_t value,
                                        uint32_t count, const WireBytes<16>* records, void* context) = 0;
};

class ISAGetMemUsageByBlockCB {
 public:
  virtual ~ISAGetMemUsageByBlockCB() = default;
  // value1 comes before path and value2 after it, next to count. Use count, not value2, as the
  // limit for records.
  virtual void on_get_mem_usage_by_block(uint32_t error, uint8_t complete, uint32_t value1, const char* path,
                                         uint32_t value2, uint32_t count, const WireBytes<24>* records,
                                         void* context) = 0;
};

class ISAGetBlockRefsByHandleCB {
 public:
  virtual ~ISAGetBlockRefsByHandleCB() = default;
  virtual void on_get_block_refs_by_handle(uint32_t error, uint8_t complete, uint64_t value, const char* path,
                                           uint32_t count, const WireBytes<16>* records, void* context) = 0;
};

class ISAReadFileCB {
 public:
  virtual ~ISAReadFileCB() = default;
  // Only returned bytes may be read at data, not requested: if 4096 were requested and 100
  // returned, the last readable byte is data[99]. data can be null, so test it first.
  virtual void on_read_file(uint32_t error, uint64_t handle, const char* data, uint64_t offset,
                            uint32_t requested, uint32_t returned, void* context) = 0;
};

class ISAReadFileCB2 {
 public:
  virtual ~ISAReadFileCB2() = default;
  // The handler takes over data and must release it, during the call or later from another thread.
  // With a null pointer there is nothing to release.
  virtual void on_read_file2(uint32_t error, uint64_t handle, ISharedMem* data, uint64_t offset, uint32_t requested,
                             void* context) = 0;
};

class ISAWriteFileCB {
 public:
  virtual ~ISAWriteFileCB() = default;
  // Compare written with requested, since the two are reported separately.
  virtual void on_write_file(uint32_t error, uint64_t handle, const char* buffer, uint64_t offset,
                             uint32_t requested, uint32_t written, void* context) = 0;
};

class ISAWriteFileCB2 {
 public:
  virtual ~ISAWriteFileCB2() = default;
  // count is the number of entries in buffers, while written is one figure for the whole list. An
  // entry may be empty: the fuzz target issues a list whose first entry has length 0 and a null
  // pointer and whose second has 16 bytes, so a zero length does not mark the end.
  virtual void on_write_file2(uint32_t error, uint64_t handle, uint64_t offset, const GMBUF* buffers,
                              uint32_t count, uint32_t written, void* context) = 0;
};

class ISAWriteClusterFileCB2 {
 public:
  virtual ~ISAWriteClusterFileCB2() = default;
  // As in the cluster open, results replaces the error number, but written remains a single figure
  // that is not split by handle.
  virtual void on_write_cluster_file2(const std::vector<uint32_t>* results, const std::vector<uint64_t>* handles,
                                      uint64_t offset, const GMBUF* buffers, uint32_t count, uint32_t written,
                                      void* context) = 0;
};

class ISAGetFileMappingBlockCB {
 public:
  virtual ~ISAGetFileMappingBlockCB() = default;
  // The block outlives this call, so it can be stored and filled later. Until its release() it
  // stays lent to the handler, even if the completion object has been deleted meanwhile.
  virtual void on_get_file_mapping_block(uint32_t error, uint64_t handle, uint64_t offset, IFileMappingBlock* block,
                                         void* context) = 0;
};
