// The exports of libBlockAgent.so: plain C functions, the whole outside face
// of the storage agent.
//
// create_asynblock_agent(2) hands out the process's one asynchronous agent
// (IAsynBlockAgent3_1), counted: the first creation starts the storage
// service when block_agent.cfg asks for it and starts the agent; every
// creation that succeeds takes one reference, destroy_asynblock_agent gives
// one back, and the last one stops the agent (given back in a completion,
// on a thread the stop would join, it stops on a thread of its own, and a
// creation waits for that stop to end). create_storage_access_agent(2)
// makes a synchronous facade (IStorageAccessAgent3_1) holding one such
// reference; destroy_storage_access_agent frees it and gives the reference
// back. Options, remote_only and cfg_dir of creations after the first have
// no effect while the agent runs. `options` may hold "ctn=N" (the local
// transport's thread count).
//
// The administration exports use one facade made on first use (with
// remote_only false and no configuration directory) and return the storage
// stack's error numbers; 300 when no agent could be made.
//
// Every export may be called from any thread; creation and destruction are
// serialised inside. Nothing crosses the boundary as an exception.
#pragma once

#include <cstdint>

#include "storage/agent/asyn_block_agent_intf.h"
#include "storage/agent/bad_file_records.h"
#include "storage/agent/disk_run_info.h"
#include "storage/agent/storage_access_agent_intf.h"

#define BLOCKAGENT_API __attribute__((visibility("default")))

extern "C" {

BLOCKAGENT_API IAsynBlockAgent3_1* create_asynblock_agent(bool remote_only, const char* cfg_dir);
BLOCKAGENT_API IAsynBlockAgent3_1* create_asynblock_agent2(const char* options, bool remote_only, const char* cfg_dir);
BLOCKAGENT_API void destroy_asynblock_agent(IAsynBlockAgent3_1* agent);

BLOCKAGENT_API IStorageAccessAgent3_1* create_storage_access_agent(bool remote_only, const char* cfg_dir);
BLOCKAGENT_API IStorageAccessAgent3_1* create_storage_access_agent2(const char* options, bool remote_only,
                                                                    const char* cfg_dir);
BLOCKAGENT_API void destroy_storage_access_agent(IStorageAccessAgent3_1* agent);

BLOCKAGENT_API int32_t replace_disk(uint32_t disk, uint32_t timeout_ms);
BLOCKAGENT_API int32_t make_disks_normal(const uint8_t* disks, uint32_t count, uint32_t timeout_ms);
BLOCKAGENT_API int32_t set_file_inline_attr(const char* path, const void* data, uint32_t offset, uint32_t length,
                                            uint32_t timeout_ms, const GMAddrEx* address);
BLOCKAGENT_API int32_t get_file_attr(const char* path, FileAttr* attr, uint32_t timeout_ms, const GMAddrEx* address);

// The newest bad-file report of the storage service (*.br files in the
// report folder under the service's base directory): record `index`
// (0 with *out set, 2 none, 9 another report is current, 12 no memory,
// 22 a null argument); *report_id 0 takes the current id.
BLOCKAGENT_API int32_t get_bad_file_report(int32_t* report_id, int32_t index, int32_t* total, BadFile** out);
BLOCKAGENT_API void release_bad_file_report(BadFile* record);
BLOCKAGENT_API int32_t repair_bad_file_finished(int32_t report_id);
// The current report's path, valid until a newer report is taken; null
// when `report_id` is not the current one.
BLOCKAGENT_API const char* get_bad_file_report_name(int32_t report_id);

// Figures of one volume ("_total", a drive such as "c:" or a path; drive
// names are lower-cased in place): 0, or -1 when it cannot be measured.
// A figure that cannot be computed (a division by zero) is -1. The drive
// named in "mountvolset.cfg" (the mounted cluster storage) is answered from
// the storage service's run information instead: space, speed and
// operations of the whole storage, idle time and queues summed over the
// service's disks as mounted under the base directory (idle: the mean over
// all its disks, a disk that cannot be measured counting as 0).
BLOCKAGENT_API int32_t sa_disk_space(char* volume, int32_t* total_mb, int32_t* free_mb);
BLOCKAGENT_API int32_t sa_disk_speed(char* volume, int32_t* write_mb_per_s, int32_t* read_mb_per_s);
BLOCKAGENT_API int32_t sa_disk_iops(char* volume, int32_t* write_iops, int32_t* read_iops);
BLOCKAGENT_API int32_t sa_disk_idle_percent(char* volume, int32_t* idle_percent);
BLOCKAGENT_API int32_t sa_disk_queue(char* volume, int32_t* write_queue, int32_t* read_queue);

// The storage service's disks with their figures, ascending by disk number:
// an array of *count records freed by release_disk_run_infos, or null with
// *error set (22 null count, 300 no agent, the run-information request's
// error; 0 with a null array when the service lists no disk). A disk
// number listed twice fills one record; the count still names both.
BLOCKAGENT_API DiskRunInfo* get_disk_run_infos(int32_t* count, int32_t* error);
BLOCKAGENT_API void release_disk_run_infos(DiskRunInfo* infos);

// The text of an error number of the storage stack (never freed).
BLOCKAGENT_API const char* sa_str_error(int number);

}  // extern "C"
