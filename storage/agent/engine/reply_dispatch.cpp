// Completion of requests: by reply (dispatch_reply) and by failure
// (complete_with_error). Both select by command code and call the one
// completion of the request exactly once.
#include <cstring>
#include <memory>
#include <vector>

#include "platform/clock.h"
#include "storage/wire/agent_log.h"
#include "storage/wire/cmd_codes.h"
#include "storage/agent/engine/agent_requests.h"
#include "storage/agent/engine/asyn_block_agent.h"
#include "storage/wire/msg_admin.h"
#include "storage/wire/msg_data.h"
#include "storage/wire/msg_file.h"

namespace {

template <class T>
T* as(void* completion) {
  return static_cast<T*>(completion);
}

template <class N>
const N* array_or_null(const std::vector<N>& v) {
  return v.empty() ? nullptr : v.data();
}

void notify_create_file(const FileCreateCmd& r, void* completion, uint32_t error, uint64_t handle,
                        const std::string& path, uint32_t open_value, const StorageStrategy& strategy,
                        void* context) {
  if (completion == nullptr) return;
  switch (r.create_kind) {
    case 0:
      as<ISACreatFileCB>(completion)->on_creat_file(error, path.c_str(), r.file_length, r.file_type, context);
      break;
    case 1:
      as<ISACreatFileCB2>(completion)->on_creat_file2(error, path.c_str(), r.file_length, r.file_type,
                                                      strategy.only_in_cache, strategy.expire_type,
                                                      strategy.expire_period, strategy.expired_access, context);
      break;
    case 2:
      as<ISACreatOpenCB>(completion)->on_creat_open(error, handle, path.c_str(), r.file_length, r.file_type,
                                                    open_value, &strategy, context);
      break;
    default:
      agent_log(3, "AsynBlockAgent::notify_create_file", "%s bad_parameter CF_TPYE %d", path.c_str(), r.create_kind);
  }
}

// Parses the whole reply into `resp`; throws XS_NoSpaceException.
template <class Resp>
void parse(Resp& resp, const char* buffer, uint32_t length) {
  XS_Buffer reader(buffer, length);
  resp.unserialize(reader);
}

}  // namespace

void AsynBlockAgent::complete_with_error(uint32_t error, CmdHead* request, void* context, void* completion,
                                         char drive, const GMBUF* buffers, uint32_t count) {
  std::unique_ptr<CmdHead> owned(request);
  if (request == nullptr || completion == nullptr) return;
  auto path_of = [drive](const std::string& p) { return join_drive(drive, p); };
  switch (request->cmd_type) {
    case SA_CREATE_DIR_REQ: {
      auto* r = static_cast<DirCreateCmd*>(request);
      as<ISACreateDirCB>(completion)->on_create_dir(error, path_of(r->path).c_str(), context);
      break;
    }
    case SA_DEL_DIR_REQ: {
      auto* r = static_cast<DirDelCmd*>(request);
      as<ISADelDirCB>(completion)->on_del_dir(error, path_of(r->path).c_str(), context);
      break;
    }
    case SA_LIST_DIR_REQ: {
      auto* r = static_cast<AgentListReq*>(request);
      SADirMap empty;
      as<ISAGetDirContentCB>(completion)->on_get_dir_content(error, path_of(r->path).c_str(), &empty, context);
      break;
    }
    case SA_GET_DIR_STATISTIC_REQ: {
      auto* r = static_cast<DirGetStatisticReq*>(request);
      DirStatistic zero;
      as<ISAGetDirStatisticCB>(completion)->on_get_dir_statistic(error, path_of(r->path).c_str(), &zero, context);
      break;
    }
    case SA_CREATE_FILE_REQ: {
      auto* r = static_cast<FileCreateCmd*>(request);
      notify_create_file(*r, completion, error, 0, path_of(r->path), 0, r->strategy, context);
      break;
    }
    case SA_DEL_FILE_REQ: {
      auto* r = static_cast<FileDeleteCmd*>(request);
      as<ISADelFileCB>(completion)->on_del_file(error, path_of(r->path).c_str(), context);
      break;
    }
    case SA_OPEN_FILE_REQ: {
      auto* r = static_cast<FileOpenCmd*>(request);
      if (r->cluster != 0) {
        std::vector<uint32_t> results(r->targets.size(), error);
        std::vector<uint64_t> handles(r->targets.size(), 0);
        as<ISAOpenClusterFileCB>(completion)->on_open_cluster_file(&results, path_of(r->path).c_str(), &handles, 0,
                                                                   context);
      } else {
        as<ISAOpenFileCB>(completion)->on_open_file(error, path_of(r->path).c_str(), 0, 0, context);
      }
      break;
    }
    case SA_CLOSE_FILE_REQ: {
      auto* r = static_cast<FileCloseCmd*>(request);
      as<ISACloseFileCB>(completion)->on_close_file(error, r->handle, context);
      break;
    }
    case SA_READ_FILE_REQ: {
      auto* r = static_cast<AgentReadReq*>(request);
      if (r->form == AgentReadReq::kPlain) {
        as<ISAReadFileCB>(completion)->on_read_file(error, r->handle, nullptr, r->offset, r->length, 0, context);
      } else {
        as<ISAReadFileCB2>(completion)->on_read_file2(error, r->handle, nullptr, r->offset, r->length, context);
      }
      break;
    }
    case SA_WRITE_FILE_REQ: {
      auto* r = static_cast<AgentWriteReq*>(request);
      const uint64_t handle = r->handles.empty() ? 0 : r->handles[0];
      switch (r->form) {
        case AgentWriteReq::kOneBuffer:
          as<ISAWriteFileCB>(completion)->on_write_file(error, handle, count > 0 ? buffers[0].buf : nullptr,
                                                        r->offset, r->total_length, 0, context);
          break;
        case AgentWriteReq::kList:
          as<ISAWriteFileCB2>(completion)->on_write_file2(error, handle, r->offset, buffers, count, 0, context);
          break;
        case AgentWriteReq::kMultiTarget: {
          std::vector<uint32_t> results(r->handles.size(), error);
          as<ISAWriteClusterFileCB2>(completion)->on_write_cluster_file2(&results, &r->handles, r->offset, buffers,
                                                                         count, 0, context);
          break;
        }
        default:
          as<ISAGetFileMappingBlockCB>(completion)->on_get_file_mapping_block(error, handle, r->offset, nullptr,
                                                                              context);
      }
      break;
    }
    case SA_FLUSH_FILE_REQ: {
      auto* r = static_cast<FileFlushCmd*>(request);
      as<ISAFlushFileCB>(completion)->on_flush_file(error, path_of(r->path).c_str(), r->offset, r->length, context);
      break;
    }
    case SA_MOVE_FILE_REQ: {
      auto* r = static_cast<FileMoveCmd*>(request);
      as<ISAMoveFileCB>(completion)->on_move_file(error, path_of(r->source).c_str(), path_of(r->destination).c_str(),
                                                  r->move_flag, context);
      break;
    }
    case SA_SET_ENF_OF_FILE_REQ: {
      auto* r = static_cast<FileSetEndCmd*>(request);
      as<ISASetEndOfFileCB>(completion)->on_set_end_of_file(error, path_of(r->path).c_str(), r->end_of_file, context);
      break;
    }
    case SA_SET_FILE_ATTR_REQ: {
      auto* r = static_cast<FileSetAttrReq*>(request);
      if (r->cluster != 0) {
        as<ISASetClusterFileInlineAttr>(completion)->on_set_cluster_file_inline_attr(
            error, path_of(r->path).c_str(), &r->bytes, r->offset, r->length, nullptr, context);
      } else {
        as<ISASetFileInlineAttr>(completion)->on_set_file_inline_attr(error, path_of(r->path).c_str(), &r->bytes,
                                                                      r->offset, r->length, context);
      }
      break;
    }
    case SA_GET_FILE_ATTR_REQ: {
      auto* r = static_cast<FileGetAttrReq*>(request);
      FileAttr zero;
      as<ISAGetFileAttr>(completion)->on_get_file_attr(error, path_of(r->path).c_str(), &zero, context);
      break;
    }
    case SA_SET_FILE_EXT_ATTR_REQ: {
      auto* r = static_cast<FileSetExtAttrReq*>(request);
      as<ISASetFileExtAttr>(completion)->on_set_file_ext_attr(error, path_of(r->path).c_str(), r->offset,
                                                              static_cast<uint32_t>(r->value.size()), context);
      break;
    }
    case SA_GET_FILE_EXT_ATTR_REQ: {
      auto* r = static_cast<FileGetExtAttrReq*>(request);
      as<ISAGetFileExtAttr>(completion)->on_get_file_ext_attr(error, path_of(r->path).c_str(), nullptr, r->offset,
                                                              r->length, context);
      break;
    }
    case SA_REMOVE_DISK_REQ: {
      auto* r = static_cast<DiskRemoveCmd*>(request);
      as<ISARemoveDiskCB>(completion)->on_remove_disk(error, r->disk_name.c_str(), context);
      break;
    }
    case SA_ADD_DISK_REQ: {
      auto* r = static_cast<DiskAddCmd*>(request);
      as<ISAAddDiskCB>(completion)->on_add_disk(error, r->disk_name.c_str(), context);
      break;
    }
    case SA_REPLACE_DISK_REQ: {
      auto* r = static_cast<DiskReplaceCmd*>(request);
      as<ISAReplaceDiskCB>(completion)->on_replace_disk(error, r->disk_number, context);
      break;
    }
    case SA_GET_SVR_KEY_ADDR_REQ: {
      GMAddrEx empty;
      as<ISAGetServiceAddrCB>(completion)->on_get_service_addr(error, &empty, context);
      break;
    }
    case SA_QUERY_SVR_RUNINFO_REQ: {
      RunInfo zero;
      as<ISAGetRunInfoCB>(completion)->on_get_run_info(error, &zero, context);
      break;
    }
    case SA_GET_BAD_REPORT_REQ:
      as<ISAGetBadReportCB>(completion)->on_get_bad_report(error, nullptr, 0, context);
      break;
    case SA_SVR_OVERALL_MEM_USAGE_REQ:
      as<ISAGetSvrOverallMemUsageCB>(completion)->on_get_svr_overall_mem_usage(error, 1, 0, 0, nullptr, context);
      break;
    case SA_PROCESS_MEM_USAGE_REQ: {
      WireBytes<16> zero{};
      as<ISAGetMemUsageByProcessCB>(completion)->on_get_mem_usage_by_process(error, 1, &zero, 0, nullptr, context);
      break;
    }
    case SA_HANDLE_MEM_USAGE_REQ: {
      WireBytes<280> zero{};
      as<ISAGetMemUsageByHandleCB>(completion)->on_get_mem_usage_by_handle(error, 1, &zero, 0, nullptr, context);
      break;
    }
    case SA_FILE_MEM_USAGE_REQ: {
      auto* r = static_cast<GetMemUsageByFileReq*>(request);
      as<ISAGetMemUsageByFileCB>(completion)->on_get_mem_usage_by_file(error, 1, path_of(r->path).c_str(), 0, 0,
                                                                       nullptr, context);
      break;
    }
    case SA_BLOCK_MEM_USAGE_BY_REQ: {
      auto* r = static_cast<GetMemUsageByBlockReq*>(request);
      as<ISAGetMemUsageByBlockCB>(completion)->on_get_mem_usage_by_block(error, 1, r->value,
                                                                         path_of(r->path).c_str(), 0, 0, nullptr,
                                                                         context);
      break;
    }
    case SA_QUERY_BLOCK_VALID_INFO_REQ: {
      auto* r = static_cast<QueryBlockValidInfoReq*>(request);
      as<ISAQueryBlockValidInfo>(completion)->on_query_block_valid_info(error, path_of(r->path).c_str(),
                                                                        r->begin_block, 0, context);
      break;
    }
    case SA_QUERY_BLOCK_REFS_REQ: {
      auto* r = static_cast<GetBlockRefsByHandleReq*>(request);
      as<ISAGetBlockRefsByHandleCB>(completion)->on_get_block_refs_by_handle(error, 1, r->handle,
                                                                             path_of(r->path).c_str(), 0, nullptr,
                                                                             context);
      break;
    }
    case SA_MAKE_DISKS_NORMAL_REQ: {
      auto* r = static_cast<MakeDisksNormalReq*>(request);
      as<ISAMakeDisksNormalCB>(completion)->on_make_disks_normal(error, &r->disks, context);
      break;
    }
    default:  // the engine's own requests (41, 43, 51) have no completion
      break;
  }
}

bool AsynBlockAgent::dispatch_reply(AgentTask* task, const ConnHandle& connection, char* buffer, uint32_t length,
                                    bool& keep_buffer) {
  keep_buffer = false;
  void* cb = task->completion;
  void* ctx = task->context;
  const char drive = task->drive;
  auto path_of = [drive](const std::string& p) { return join_drive(drive, p); };
  bool resent = false;
  CmdHead head;
  peek_cmd_head(buffer, length, head);
  // The ids matched; the code must as well, or the reply would be read as a
  // message class (and its completion called through an interface) that is
  // not the request's.
  if (head.cmd_type != task->request->cmd_type + 1) {
    agent_log(3, "AsynBlockAgent::dispatch_reply", "reply %s to request %s (cmd_id %X passwd %X): not its answer",
              cmd_name(head.cmd_type), cmd_name(task->request->cmd_type), head.cmd_id, head.passwd);
    return false;
  }
  try {
    switch (head.cmd_type) {
      case SA_READ_FILE_RESP:
        if (!on_read_file(task, buffer, length, keep_buffer)) return false;
        break;
      case SA_WRITE_FILE_RESP:
        if (!on_write_file(task, buffer, length)) return false;
        break;
      case SA_SHAKE_HAND_RESP:
        on_shake_hand(buffer, length);
        break;
      case SA_GET_MAPPING_HANDLES_RESP: {
        GetFMResp resp;
        parse(resp, buffer, length);
        smm_.prefetch_share_mem_handles(resp.finished != 0, resp.service_instance, resp.service_pid, resp.records,
                                        resp.slots_per_view);
        break;
      }
      case SA_CREATE_DIR_RESP: {
        DirCreateCmd resp(SA_CREATE_DIR_RESP);
        parse(resp, buffer, length);
        if (cb) as<ISACreateDirCB>(cb)->on_create_dir(resp.result, path_of(resp.path).c_str(), ctx);
        break;
      }
      case SA_DEL_DIR_RESP: {
        DirDelCmd resp(SA_DEL_DIR_RESP);
        parse(resp, buffer, length);
        if (cb) as<ISADelDirCB>(cb)->on_del_dir(resp.result, path_of(resp.path).c_str(), ctx);
        break;
      }
      case SA_LIST_DIR_RESP: {
        DirGetContentResp resp;
        parse(resp, buffer, length);
        auto* req = static_cast<AgentListReq*>(task->request);
        if (resp.result == 0) {
          for (const DirEntry& d : resp.dirs) {
            SADirEntry e;
            e.second = d.value;
            e.dir_mark = 1;
            req->entries[d.name] = e;
          }
          for (const FileEntry& f : resp.files) {
            SADirEntry e;
            e.first = f.value3;
            e.second = f.value2;
            e.third = f.value1;
            e.inline_attr = f.inline_attr;
            req->entries[f.name] = e;
          }
        }
        if (resp.result == 0 && resp.complete == 0 && (!resp.dirs.empty() || !resp.files.empty())) {
          if (++req->parts >= kMaxListParts) {
            agent_log(3, "AsynBlockAgent::dispatch_reply", "listing of %s not complete after %u parts",
                      req->path.c_str(), req->parts);
            return false;
          }
          if (!resp.dirs.empty()) req->resume_dir = resp.dirs.back().name;
          if (!resp.files.empty()) req->resume_file = resp.files.back().name;
          const GMAddrEx* address = !task->local && task->key.service.ipv4 != 0 && task->key.service.port != 0
                                        ? &task->key.service
                                        : nullptr;
          const GMAddrEx service = task->key.service;
          task->request = nullptr;
          CmdHead* again = req;
          const uint32_t timeout = task->timeout;
          free_task(task);
          dotask(drive, address != nullptr ? &service : nullptr, again, timeout, ctx, cb, nullptr, 0, 0);
          resent = true;
          break;
        }
        if (cb) as<ISAGetDirContentCB>(cb)->on_get_dir_content(resp.result, path_of(req->path).c_str(), &req->entries, ctx);
        break;
      }
      case SA_GET_DIR_STATISTIC_RESP: {
        DirGetStatisticResp resp;
        parse(resp, buffer, length);
        if (cb) as<ISAGetDirStatisticCB>(cb)->on_get_dir_statistic(resp.result, path_of(resp.path).c_str(), &resp.statistic, ctx);
        break;
      }
      case SA_CREATE_FILE_RESP: {
        FileCreateCmd resp(SA_CREATE_FILE_RESP);
        parse(resp, buffer, length);
        auto* req = static_cast<FileCreateCmd*>(task->request);
        FileCreateCmd values = resp;
        values.create_kind = req->create_kind;
        notify_create_file(values, cb, resp.result, resp.handle, path_of(resp.path), resp.open_value, resp.strategy, ctx);
        break;
      }
      case SA_DEL_FILE_RESP: {
        FileDeleteCmd resp(SA_DEL_FILE_RESP);
        parse(resp, buffer, length);
        if (cb) as<ISADelFileCB>(cb)->on_del_file(resp.result, path_of(resp.path).c_str(), ctx);
        break;
      }
      case SA_OPEN_FILE_RESP: {
        FileOpenCmd resp(SA_OPEN_FILE_RESP);
        parse(resp, buffer, length);
        if (!cb) break;
        // The caller's completion form is the request's, whatever the reply says.
        if (static_cast<FileOpenCmd*>(task->request)->cluster != 0) {
          as<ISAOpenClusterFileCB>(cb)->on_open_cluster_file(&resp.results, path_of(resp.path).c_str(), &resp.handles,
                                                             resp.open_value, ctx);
        } else {
          as<ISAOpenFileCB>(cb)->on_open_file(resp.results.empty() ? 300 : resp.results[0], path_of(resp.path).c_str(),
                                              resp.handles.empty() ? 0 : resp.handles[0], resp.open_value, ctx);
        }
        break;
      }
      case SA_CLOSE_FILE_RESP: {
        FileCloseCmd resp(SA_CLOSE_FILE_RESP);
        parse(resp, buffer, length);
        if (cb) as<ISACloseFileCB>(cb)->on_close_file(resp.result, resp.handle, ctx);
        break;
      }
      case SA_FLUSH_FILE_RESP: {
        FileFlushCmd resp(SA_FLUSH_FILE_RESP);
        parse(resp, buffer, length);
        if (cb) as<ISAFlushFileCB>(cb)->on_flush_file(resp.result, path_of(resp.path).c_str(), resp.offset, resp.length, ctx);
        break;
      }
      case SA_MOVE_FILE_RESP: {
        FileMoveCmd resp(SA_MOVE_FILE_RESP);
        parse(resp, buffer, length);
        if (cb) {
          as<ISAMoveFileCB>(cb)->on_move_file(resp.result, path_of(resp.source).c_str(),
                                              path_of(resp.destination).c_str(), resp.move_flag, ctx);
        }
        break;
      }
      case SA_SET_ENF_OF_FILE_RESP: {
        FileSetEndCmd resp(SA_SET_ENF_OF_FILE_RESP);
        parse(resp, buffer, length);
        if (cb) as<ISASetEndOfFileCB>(cb)->on_set_end_of_file(resp.result, path_of(resp.path).c_str(), resp.end_of_file, ctx);
        break;
      }
      case SA_SET_FILE_ATTR_RESP: {
        FileSetAttrResp resp;
        parse(resp, buffer, length);
        if (!cb) break;
        auto* req = static_cast<FileSetAttrReq*>(task->request);
        if (req->cluster != 0) {
          as<ISASetClusterFileInlineAttr>(cb)->on_set_cluster_file_inline_attr(
              resp.result, path_of(resp.path).c_str(), &req->bytes, resp.value_b, resp.value_a, &resp.inline_attr, ctx);
        } else {
          as<ISASetFileInlineAttr>(cb)->on_set_file_inline_attr(resp.result, path_of(resp.path).c_str(),
                                                                &resp.inline_attr, resp.value_b, resp.value_a, ctx);
        }
        break;
      }
      case SA_GET_FILE_ATTR_RESP: {
        FileGetAttrResp resp;
        parse(resp, buffer, length);
        if (cb) as<ISAGetFileAttr>(cb)->on_get_file_attr(resp.result, path_of(resp.path).c_str(), &resp.attr, ctx);
        break;
      }
      case SA_SET_FILE_EXT_ATTR_RESP: {
        FileSetExtAttrResp resp;
        parse(resp, buffer, length);
        if (cb) as<ISASetFileExtAttr>(cb)->on_set_file_ext_attr(resp.result, path_of(resp.path).c_str(), resp.value1, resp.value2, ctx);
        break;
      }
      case SA_GET_FILE_EXT_ATTR_RESP: {
        FileGetExtAttrResp resp;
        parse(resp, buffer, length);
        if (cb) {
          as<ISAGetFileExtAttr>(cb)->on_get_file_ext_attr(resp.result, path_of(resp.path).c_str(), resp.data,
                                                          resp.value, resp.data_length, ctx);
        }
        break;
      }
      case SA_REMOVE_DISK_RESP: {
        DiskRemoveCmd resp(SA_REMOVE_DISK_RESP);
        parse(resp, buffer, length);
        if (cb) as<ISARemoveDiskCB>(cb)->on_remove_disk(resp.result, resp.disk_name.c_str(), ctx);
        break;
      }
      case SA_ADD_DISK_RESP: {
        DiskAddCmd resp(SA_ADD_DISK_RESP);
        parse(resp, buffer, length);
        if (cb) as<ISAAddDiskCB>(cb)->on_add_disk(resp.result, resp.disk_name.c_str(), ctx);
        break;
      }
      case SA_REPLACE_DISK_RESP: {
        DiskReplaceCmd resp(SA_REPLACE_DISK_RESP);
        parse(resp, buffer, length);
        if (cb) as<ISAReplaceDiskCB>(cb)->on_replace_disk(resp.result, resp.disk_number, ctx);
        break;
      }
      case SA_GET_SVR_KEY_ADDR_RESP: {
        GetLocalSvrKeyListenAddrResp resp;
        parse(resp, buffer, length);
        if (cb) as<ISAGetServiceAddrCB>(cb)->on_get_service_addr(0, &resp.key, ctx);
        break;
      }
      case SA_QUERY_SVR_RUNINFO_RESP: {
        auto resp = std::make_unique<GetServerRunInfoResp>();
        parse(*resp, buffer, length);
        if (cb) as<ISAGetRunInfoCB>(cb)->on_get_run_info(resp->result, &resp->info, ctx);
        break;
      }
      case SA_GET_BAD_REPORT_RESP: {
        GetBadReportResp resp;
        parse(resp, buffer, length);
        if (!cb) break;
        std::unique_ptr<char[][260]> names;
        uint32_t result = resp.result;
        if (!resp.names.empty()) {
          names.reset(new (std::nothrow) char[resp.names.size()][260]);
          if (!names) result = 12;
        }
        if (names) {
          for (size_t i = 0; i < resp.names.size(); ++i) {
            std::snprintf(names[i], 260, "%s", resp.names[i].c_str());
          }
        }
        as<ISAGetBadReportCB>(cb)->on_get_bad_report(result, names.get(),
                                                     names ? static_cast<uint32_t>(resp.names.size()) : 0, ctx);
        break;
      }
      case SA_SVR_OVERALL_MEM_USAGE_RESP: {
        GetSvrOverallMemUsageResp resp;
        parse(resp, buffer, length);
        if (cb) {
          as<ISAGetSvrOverallMemUsageCB>(cb)->on_get_svr_overall_mem_usage(
              0, resp.complete, resp.value, static_cast<uint32_t>(resp.records.size()), array_or_null(resp.records), ctx);
        }
        break;
      }
      case SA_PROCESS_MEM_USAGE_RESP: {
        GetMemUsageByProcessResp resp;
        parse(resp, buffer, length);
        if (cb) {
          as<ISAGetMemUsageByProcessCB>(cb)->on_get_mem_usage_by_process(
              0, resp.complete, &resp.summary, static_cast<uint32_t>(resp.records.size()), array_or_null(resp.records),
              ctx);
        }
        break;
      }
      case SA_HANDLE_MEM_USAGE_RESP: {
        GetMemUsageByHandleResp resp;
        parse(resp, buffer, length);
        if (cb) {
          as<ISAGetMemUsageByHandleCB>(cb)->on_get_mem_usage_by_handle(
              0, resp.complete, &resp.summary, static_cast<uint32_t>(resp.records.size()), array_or_null(resp.records),
              ctx);
        }
        break;
      }
      case SA_FILE_MEM_USAGE_RESP: {
        GetMemUsageByFileResp resp;
        parse(resp, buffer, length);
        if (cb) {
          as<ISAGetMemUsageByFileCB>(cb)->on_get_mem_usage_by_file(
              resp.result, resp.complete, path_of(resp.path).c_str(), resp.value,
              static_cast<uint32_t>(resp.records.size()), array_or_null(resp.records), ctx);
        }
        break;
      }
      case SA_BLOCK_MEM_USAGE_BY_RESP: {
        GetMemUsageByBlockResp resp;
        parse(resp, buffer, length);
        if (cb) {
          as<ISAGetMemUsageByBlockCB>(cb)->on_get_mem_usage_by_block(
              resp.result, resp.complete, resp.value1, path_of(resp.path).c_str(), resp.value2,
              static_cast<uint32_t>(resp.records.size()), array_or_null(resp.records), ctx);
        }
        break;
      }
      case SA_QUERY_BLOCK_VALID_INFO_RESP: {
        QueryBlockValidInfoResp resp;
        parse(resp, buffer, length);
        if (cb) {
          as<ISAQueryBlockValidInfo>(cb)->on_query_block_valid_info(resp.result, path_of(resp.path).c_str(),
                                                                    resp.begin_block, resp.valid_bits, ctx);
        }
        break;
      }
      case SA_QUERY_BLOCK_REFS_RESP: {
        GetBlockRefsByHandleResp resp;
        parse(resp, buffer, length);
        if (cb) {
          as<ISAGetBlockRefsByHandleCB>(cb)->on_get_block_refs_by_handle(
              resp.result, resp.complete, resp.value, path_of(resp.path).c_str(),
              static_cast<uint32_t>(resp.records.size()), array_or_null(resp.records), ctx);
        }
        break;
      }
      case SA_MAKE_DISKS_NORMAL_RESP: {
        MakeDisksNormalResp resp;
        parse(resp, buffer, length);
        if (cb) {
          as<ISAMakeDisksNormalCB>(cb)->on_make_disks_normal(
              resp.result, &static_cast<MakeDisksNormalReq*>(task->request)->disks, ctx);
        }
        break;
      }
      default:  // nothing is called
        break;
    }
  } catch (const XS_NoSpaceException&) {
    return false;
  }
  (void)connection;
  if (!resent) free_task(task);
  return true;
}

void AsynBlockAgent::on_shake_hand(char* buffer, uint32_t length) {
  ShakeHandResp resp;
  parse(resp, buffer, length);
  ChannelKey channel;
  channel.protocol = protocol_;
  channel.local = local_address_;
  channel.service = resp.key;
  channel.connection_number = remote_connection_number_;
  channels_.set_shaken(channel);
  agent_log(1, "AsynBlockAgent::on_shake_hand", "get shake hands response for channle(%s). total addr num:%u",
            channel.name().c_str(), static_cast<unsigned>(resp.addresses.size()));
  for (const GMAddrEx& a : resp.addresses) {
    ChannelKey address;
    address.protocol = protocol_;
    address.service = a;
    address.connection_number = remote_connection_number_;
    if (address == channel) continue;
    agent_log(1, "AsynBlockAgent::on_shake_hand", "shake hands response for channle(%s). new addr:%s",
              channel.name().c_str(), a.toText().c_str());
    channels_.add_con_address(channel, address);
  }
}
