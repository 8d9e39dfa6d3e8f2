// IStorageAccessAgent3_1: the blocking form of the storage agent's
// interface (create_storage_access_agent hands out objects of it).
//
// Every waiting operation forwards to the process's IAsynBlockAgent3_1 with
// a completion of its own on the caller's stack, waits until that completion
// has been called (it always is: on a reply, an error, the request's
// time-out (110) or the agent's stop (125)), copies the results out and
// returns the error number. 300 when no event could be had (nothing is
// started then). Any thread may call; each call blocks only its own thread.
#pragma once

#include <cstdint>
#include <vector>

#include "storage/agent/sa_callbacks.h"

// One entry of get_bad_report: `text` names a caller buffer of 260 bytes.
struct SABadReportEntry {
  // Both members have initialisers, so a fresh array of entries holds length 0 and null text; the
  // entry owns no memory.
  uint32_t length = 0;
  // Point this at the caller's buffer before the call. With a capacity of 4 and 6 entries
  // received, four entries are filled while count says 6, so loop to the smaller of the two
  // numbers and not to count.
  char* text = nullptr;
};

// The time-out is not a strict bound on how long a call blocks, because a completion can be held
// back until a send is over. A stop of the agent during a pending connect may also surface as the
// not-connected error instead of 125, so callers should accept both.
class IStorageAccessAgent3_1 {
 public:
  // The two channel calls return a bool, not an error number: true is success here, while 0 is
  // success in the operations below.
  virtual bool init_local_channel() = 0;
  virtual bool init_remote_channel(const GMAddrEx* address) = 0;
  virtual uint32_t create_file(const char* path, uint64_t length, const InlineAttr* inline_block, uint32_t file_type,
                               uint32_t timeout, const GMAddrEx* address) = 0;
  // The argument count picks the overload: five here, six with the inline block. create_file2 and
  // create_open_file are paired the same way.
  virtual uint32_t create_file(const char* path, uint64_t length, uint32_t file_type, uint32_t timeout,
                               const GMAddrEx* address) = 0;
  virtual uint32_t create_file2(const char* path, uint64_t length, const StorageStrategy* strategy,
                                const InlineAttr* inline_block, uint32_t file_type, uint32_t timeout,
                                const GMAddrEx* address) = 0;
  virtual uint32_t create_file2(const char* path, uint64_t length, const StorageStrategy* strategy,
                                uint32_t file_type, uint32_t timeout, const GMAddrEx* address) = 0;
  // The handle comes back through the second argument, ahead of the length, unlike in create_file2
  // where the length is second.
  virtual uint32_t create_open_file(const char* path, uint64_t* handle, uint64_t length,
                                    const StorageStrategy* strategy, void* unused, const InlineAttr* inline_block,
                                    uint32_t file_type, uint32_t timeout, const GMAddrEx* address) = 0;
  virtual uint32_t create_open_file(const char* path, uint64_t* handle, uint64_t length,
                                    const StorageStrategy* strategy, void* unused, uint32_t file_type,
                                    uint32_t timeout, const GMAddrEx* address) = 0;
  // Always 95.
  virtual uint32_t create_write_file(const char* path, uint64_t length, void* pointer, uint32_t file_type,
                                     uint64_t value, const char* data, uint32_t data_length,
                                     const InlineAttr* inline_block, uint32_t* written, uint32_t timeout,
                                     const GMAddrEx* address) = 0;
  virtual uint32_t create_write_file(const char* path, uint64_t length, void* pointer, uint32_t file_type,
                                     uint64_t value, const char* data, uint32_t data_length, uint32_t* written,
                                     uint32_t timeout, const GMAddrEx* address) = 0;
  virtual uint32_t del_file(const char* path, uint32_t timeout, const GMAddrEx* address) = 0;
  // The flag is 8 bits wide and stands before the time-out. Swapping the two still compiles: a
  // time-out of 10000 passed as the flag becomes 16.
  virtual uint32_t del_file2(const char* path, uint8_t delete_flag, uint32_t timeout, const GMAddrEx* address) = 0;
  // A reply whose cluster flag differs from the request's is refused with 74, since it answers
  // some other form of open.
  virtual uint32_t open_file(const char* path, uint64_t* handle, uint32_t* open_value, uint32_t timeout,
                             const GMAddrEx* address) = 0;
  virtual uint32_t close_file(uint64_t handle, uint32_t timeout, const GMAddrEx* address) = 0;
  // The data is copied into `buffer` (`length` bytes of room); a buffer
  // that cannot be written gives 14 and read length 0.
  virtual uint32_t read_file(uint64_t handle, char* buffer, uint64_t offset, uint32_t length, uint32_t* read_length,
                             uint8_t cache, uint32_t preread_block_size, uint32_t priority, uint32_t timeout,
                             const GMAddrEx* address) = 0;
  // Hands out an object instead of filling a buffer. Check it for null, then give it back with
  // release(). Over TCP the bytes must be in the reply itself: one that merely names a shared
  // block ends in 74.
  virtual uint32_t read_file_2(uint64_t handle, ISharedMem** data, uint64_t offset, uint32_t length, uint8_t cache,
                               uint32_t preread_block_size, uint32_t priority, uint32_t timeout,
                               const GMAddrEx* address) = 0;
  // Takes exactly the arguments of read_file_2, so it needs a name of its own and could not be an
  // overload.
  virtual uint32_t read_file_2_check(uint64_t handle, ISharedMem** data, uint64_t offset, uint32_t length,
                                     uint8_t cache, uint32_t preread_block_size, uint32_t priority,
                                     uint32_t timeout, const GMAddrEx* address) = 0;
  // A remote write that times out while its send is in flight is reported once that send is over.
  // With a time-out of 300 and a peer that has stopped reading, the call can therefore block well
  // past 300 before it returns 110. In exchange, the buffer may be reused as soon as the call
  // returns.
  virtual uint32_t write_file(uint64_t handle, uint64_t offset, const char* buffer, uint32_t length,
                              uint32_t* written, uint32_t timeout, const GMAddrEx* address) = 0;
  virtual uint32_t write_file_2(uint64_t handle, uint64_t offset, const GMBUF* buffers, uint32_t count,
                                uint32_t* written, uint32_t timeout, const GMAddrEx* address) = 0;
  // There is no address parameter, so a caller cannot direct this to a chosen remote service.
  virtual uint32_t get_file_mapping_block(uint64_t handle, uint64_t offset, IFileMappingBlock** block,
                                          uint32_t timeout) = 0;
  virtual uint32_t flush_file(const char* path, uint64_t offset, uint64_t length, uint32_t timeout,
                              const GMAddrEx* address) = 0;
  virtual uint32_t get_file_len(const char* path, uint64_t* length, uint32_t timeout, const GMAddrEx* address) = 0;
  virtual uint32_t set_end_of_file(const char* path, uint64_t end, uint32_t timeout, const GMAddrEx* address) = 0;
  virtual uint32_t set_file_inline_attr(const char* path, const void* data, uint32_t offset, uint32_t length,
                                        uint32_t timeout, const GMAddrEx* address) = 0;
  virtual uint32_t get_file_attr(const char* path, FileAttr* attr, uint32_t ignored, uint32_t timeout,
                                 const GMAddrEx* address) = 0;
  // The third argument is the time-out here but the ignored value in the five-argument form;
  // dropping or adding an argument changes its meaning.
  virtual uint32_t get_file_attr(const char* path, FileAttr* attr, uint32_t timeout, const GMAddrEx* address) = 0;
  virtual uint32_t set_file_ext_attr(const char* path, const void* data, uint32_t offset, uint32_t length,
                                     uint32_t timeout, const GMAddrEx* address) = 0;
  virtual uint32_t get_file_ext_attr(const char* path, uint32_t offset, uint32_t length, void* buffer,
                                     uint32_t timeout, const GMAddrEx* address) = 0;
  // No size is passed with bits, so the caller alone must ensure that the array has enough room.
  virtual uint32_t query_block_valid_info(const char* path, uint32_t begin_index, uint8_t* bits, uint32_t timeout,
                                          const GMAddrEx* address) = 0;
  virtual uint32_t move_file(const char* source, const char* destination, uint8_t move_flag, uint32_t timeout,
                             const GMAddrEx* address) = 0;
  // A reply carrying another command code ends the call with 74, and the agent remains usable for
  // the next request.
  virtual uint32_t create_dir(const char* path, uint32_t timeout, const GMAddrEx* address) = 0;
  virtual uint32_t del_dir(const char* path, uint32_t timeout, const GMAddrEx* address) = 0;
  virtual uint32_t del_dir2(const char* path, uint32_t timeout, const GMAddrEx* address) = 0;
  // A listing may come in several parts, each a round trip. The time-out covers them all together
  // and does not restart per part. The number of parts is bounded too: a service that never marks
  // one as the last ends in 74, or in 110 if the time runs out first.
  virtual uint32_t get_dir_content(const char* path, SADirMap& entries, uint8_t value1, uint8_t value2,
                                   uint32_t timeout, const GMAddrEx* address) = 0;
  virtual uint32_t get_dir_statistic(const char* path, DirStatistic* statistic, uint32_t timeout,
                                     const GMAddrEx* address) = 0;
  virtual uint32_t replace_disk(uint32_t disk, uint32_t timeout, const GMAddrEx* address) = 0;
  virtual uint32_t add_disk(const char* disk, uint32_t timeout, const GMAddrEx* address) = 0;
  virtual uint32_t remove_disk(const char* disk, uint32_t timeout, const GMAddrEx* address) = 0;
  virtual uint32_t get_run_info(RunInfo* info, uint32_t timeout, const GMAddrEx* address) = 0;
  // Fills min(capacity, received) entries; `count` receives the received
  // number, which may exceed the capacity.
  virtual uint32_t get_bad_report(SABadReportEntry* entries, uint32_t capacity, uint32_t* count, uint32_t timeout,
                                  const GMAddrEx* address) = 0;
  // Here the address is an output, unlike the const address that selects the service elsewhere.
  virtual uint32_t get_service_addr(GMAddrEx* address, uint32_t timeout) = 0;
  // The write option sits before the time-out, so the sixth argument is the option here and the
  // time-out in the seven-argument form.
  virtual uint32_t write_file_2(uint64_t handle, uint64_t offset, const GMBUF* buffers, uint32_t count,
                                uint32_t* written, uint32_t write_option, uint32_t timeout,
                                const GMAddrEx* address) = 0;
  // The reply must carry the cluster flag too; a plain reply gives 74. Unlike data, block is not
  // const, so the call may write through it.
  virtual uint32_t set_cluster_file_inline_attr(const char* path, const void* data, uint32_t offset,
                                                uint32_t length, InlineAttr* block, uint32_t option, uint32_t timeout,
                                                const GMAddrEx* address) = 0;
  // The cluster form of write_file_2 (its own name: its argument list is
  // that of write_file_2 above).
  virtual uint32_t write_file_2_cluster(uint64_t handle, uint64_t offset, const GMBUF* buffers, uint32_t count,
                                        uint32_t* written, uint32_t timeout, const GMAddrEx* address) = 0;
  // Shares its request code with set_end_of_file and is told apart by the cluster flag, which the
  // reply must echo or the call gives 74.
  virtual uint32_t set_cluster_file_end(const char* path, uint64_t end, const InlineAttr* inline_block,
                                        uint32_t timeout, const GMAddrEx* address) = 0;
  virtual uint32_t make_disks_normal(const std::vector<uint8_t>& disks, uint32_t timeout,
                                     const GMAddrEx* address) = 0;

 protected:
  // Protected and not virtual, so deleting through an interface pointer does not compile; the
  // object has to be ended through its concrete type.
  ~IStorageAccessAgent3_1() = default;
};
