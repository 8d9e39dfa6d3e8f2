// The operations of IAsynBlockAgent3_1 other than reads and writes: each
// checks its arguments, builds its request and hands it to dotask; a
// refused request completes through post_error.
#include <cstring>
#include <vector>

#include "platform/guarded_copy.h"
#include "platform/process.h"
#include "storage/wire/agent_config.h"
#include "storage/wire/agent_log.h"
#include "storage/agent/engine/agent_requests.h"
#include "storage/agent/engine/asyn_block_agent.h"
#include "storage/wire/msg_admin.h"
#include "storage/wire/msg_file.h"

namespace {

// Null, empty, or too long for the message's path field.
bool bad_path(const char* path) { return path == nullptr || path[0] == 0 || std::strlen(path) >= kPathLimit; }

// The full check refuses a null, empty or overlong path. The length check differs only in letting
// an empty path through, which the memory-usage and block-reference queries further down rely on.
enum PathCheck { kFullCheck, kLengthCheck };

// Reads the configuration on each call and turns the two booleans into 1 or 0. Only
// asyn_create_file takes its strategy from here; the other create calls fall back to a
// default-constructed StorageStrategy when the caller gives none.
StorageStrategy default_strategy() {
  const AgentConfig& c = AgentConfig::instance();
  StorageStrategy s;
  s.only_in_cache = c.m_only_in_cache ? 1 : 0;
  s.expired_access = c.m_expired_access ? 1 : 0;
  s.expire_type = c.m_expire_type;
  s.expire_period = c.m_expire_period;
  s.reserved = 0;
  return s;
}

// Copies `length` bytes of the caller's data; false when they cannot be
// read.
bool guarded_copy(void* to, const void* from, uint32_t length) {
  // Folds every kind of copy fault into false, so callers can't tell them apart and answer each
  // one with error 14.
  return plat::guarded_copy(to, from, length) == plat::CopyFault::none;
}

}  // namespace

// A path that fails its check refuses the request with 22; else the path
// goes into `field` without its drive letter and the request to dotask.
void AsynBlockAgent::submit_path(CmdHead* r, std::string& field, const char* path, int check, void* cb, void* context,
                                 uint32_t timeout, const GMAddrEx* address) {
  // The null test has to stand before strlen in both branches. A path of exactly kPathLimit
  // characters is already refused, so the longest one accepted has kPathLimit - 1.
  const bool bad = check == kFullCheck ? bad_path(path) : path == nullptr || std::strlen(path) >= kPathLimit;
  if (bad) {
    // The refused request still carries the path, since it completes like any other. An overlong
    // one is cut to kPathLimit - 1 characters here, and null becomes an empty string because a
    // std::string can't be built from null.
    field = path == nullptr ? "" : std::string(path, 0, kPathLimit - 1);
    post_error(22, r, context, cb, 0, nullptr, 0);
    return;
  }
  // `field` is a member of `r` at every call, so it must be filled before dotask receives the
  // request. From dotask or post_error onwards the request is no longer this code's to use or
  // free.
  const char drive = split_drive(path, field);
  dotask(drive, address, r, timeout, context, cb, nullptr, 0, 0);
}

// ---- create ----

void AsynBlockAgent::create_imp(uint8_t kind, const char* path, uint64_t length, uint32_t file_type,
                                const StorageStrategy& strategy, const InlineAttr* inline_block, uint8_t create_flag,
                                void* cb, void* context, uint32_t timeout, const GMAddrEx* address) {
  // The callback arrives as void*, so its type is lost here and `kind` has to match it: 0 goes
  // with ISACreatFileCB, 1 with ISACreatFileCB2 and 2 with ISACreatOpenCB. A new caller that pairs
  // them differently would still compile.
  auto* r = new FileCreateCmd;
  r->create_kind = kind;
  r->strategy = strategy;
  r->create_flag = create_flag;
  r->file_length = length;
  r->file_type = file_type;
  r->instance_id = agent_instance_id();
  r->process_id = plat::process_id();
  // The flag is what tells a given block from an absent one. The block is assigned into the
  // request, so the pointer itself isn't kept; with null, both fields stay as the constructor left
  // them.
  if (inline_block != nullptr) {
    r->inline_present = 1;
    r->inline_attr = *inline_block;
  }
  submit_path(r, r->path, path, kFullCheck, cb, context, timeout, address);
}

// The plain create: kind 0, create flag fixed at 1, and the strategy taken from the configuration
// because the caller has no parameter for it.
void AsynBlockAgent::asyn_create_file(const char* path, uint64_t length, uint32_t file_type, ISACreatFileCB* cb,
                                      const InlineAttr* inline_block, void* context, uint32_t timeout,
                                      const GMAddrEx* address) {
  create_imp(0, path, length, file_type, default_strategy(), inline_block, 1, cb, context, timeout, address);
}

// Passing nullptr for the inline block makes this an eight-argument call, which selects the
// overload above rather than calling itself.
void AsynBlockAgent::asyn_create_file(const char* path, uint64_t length, uint32_t file_type, ISACreatFileCB* cb,
                                      void* context, uint32_t timeout, const GMAddrEx* address) {
  asyn_create_file(path, length, file_type, cb, nullptr, context, timeout, address);
}

// Drops the first number and forwards the rest. The two overloads differ only in that extra
// uint64_t, so a caller must take care which position holds the file length: third here, second in
// the next one.
void AsynBlockAgent::asyn_create_file2(const char* path, uint64_t /*ignored*/, uint64_t length,
                                       const StorageStrategy* strategy, ISACreatFileCB2* cb,
                                       const InlineAttr* inline_block, void* context, uint32_t file_type,
                                       uint32_t timeout, const GMAddrEx* address) {
  asyn_create_file2(path, length, strategy, cb, inline_block, context, file_type, timeout, address);
}

void AsynBlockAgent::asyn_create_file2(const char* path, uint64_t length, const StorageStrategy* strategy,
                                       ISACreatFileCB2* cb, const InlineAttr* inline_block, void* context,
                                       uint32_t file_type, uint32_t timeout, const GMAddrEx* address) {
  // A null strategy means a default-constructed one, not the configured values that
  // asyn_create_file uses. The strategy is passed on by value, so the caller's object isn't
  // referred to later.
  create_imp(1, path, length, file_type, strategy != nullptr ? *strategy : StorageStrategy(), inline_block, 1, cb, context, timeout, address);
}

void AsynBlockAgent::asyn_create_file2(const char* path, uint64_t length, const StorageStrategy* strategy,
                                       ISACreatFileCB2* cb, void* context, uint32_t file_type, uint32_t timeout,
                                       const GMAddrEx* address) {
  asyn_create_file2(path, length, strategy, cb, nullptr, context, file_type, timeout, address);
}

void AsynBlockAgent::asyn_create_open_file(const char* path, uint64_t length, const StorageStrategy* strategy,
                                           uint32_t file_type, const InlineAttr* inline_block, ISACreatOpenCB* cb,
                                           void* context, uint32_t timeout, const GMAddrEx* address,
                                           uint8_t create_flag) {
  // Kind 2 is the only create whose flag the caller chooses; the shorter overload below and the
  // other kinds fix it at 1.
  create_imp(2, path, length, file_type, strategy != nullptr ? *strategy : StorageStrategy(), inline_block, create_flag, cb, context, timeout, address);
}

void AsynBlockAgent::asyn_create_open_file(const char* path, uint64_t length, const StorageStrategy* strategy,
                                           uint32_t file_type, ISACreatOpenCB* cb, void* context, uint32_t timeout,
                                           const GMAddrEx* address) {
  asyn_create_open_file(path, length, strategy, file_type, nullptr, cb, context, timeout, address, 1);
}

void AsynBlockAgent::asyn_create_write_file(const char* path, uint64_t length, void* pointer, uint32_t file_type,
                                            uint64_t value, const char* data, uint32_t data_length,
                                            const InlineAttr* /*inline_block*/, ISACreateWriteFileCB* cb,
                                            void* context, uint32_t /*timeout*/, const GMAddrEx* /*address*/) {
  // No request is built and nothing is sent. The callback runs on the caller's own thread before
  // this returns, always with error 95 and the caller's arguments handed back, so a caller must
  // not hold a lock that its callback also takes. Inline block, timeout and address have no
  // effect.
  if (cb != nullptr) cb->on_create_write_file(95, path, length, file_type, pointer, data, value, data_length, 0, context);
}

void AsynBlockAgent::asyn_create_write_file(const char* path, uint64_t length, void* pointer, uint32_t file_type,
                                            uint64_t value, const char* data, uint32_t data_length,
                                            ISACreateWriteFileCB* cb, void* context, uint32_t timeout,
                                            const GMAddrEx* address) {
  asyn_create_write_file(path, length, pointer, file_type, value, data, data_length, nullptr, cb, context, timeout,
                         address);
}

// ---- delete, open, close ----

void AsynBlockAgent::asyn_del_file(const char* path, ISADelFileCB* cb, void* context, uint32_t timeout,
                                   const GMAddrEx* address) {
  // A delete with flag 0; asyn_del_file2 is the way to send another flag.
  asyn_del_file2(path, 0, cb, context, timeout, address);
}

void AsynBlockAgent::asyn_del_file2(const char* path, uint8_t delete_flag, ISADelFileCB* cb, void* context,
                                    uint32_t timeout, const GMAddrEx* address) {
  auto* r = new FileDeleteCmd;
  r->delete_flag = delete_flag;
  submit_path(r, r->path, path, kFullCheck, cb, context, timeout, address);
}

void AsynBlockAgent::asyn_open_file(const char* path, ISAOpenFileCB* cb, void* context, uint32_t timeout,
                                    const GMAddrEx* address) {
  // Owner 0 isn't sent as such: the overload below replaces it with this agent's instance id.
  asyn_open_file(0, path, cb, context, timeout, address);
}

void AsynBlockAgent::asyn_open_file(uint64_t owner_id, const char* path, ISAOpenFileCB* cb, void* context,
                                    uint32_t timeout, const GMAddrEx* address) {
  auto* r = new FileOpenCmd;
  r->process_id = plat::process_id();
  // Zero stands for "no owner given", so a caller can't open a file under owner id 0. Any other
  // value is sent unchanged.
  r->owner_id = owner_id != 0 ? owner_id : agent_instance_id();
  // A given address is used twice: it is listed in the request's targets and also passed to dotask
  // through submit_path. With a null address this function adds no target.
  if (address != nullptr) r->targets.push_back(*address);
  submit_path(r, r->path, path, kFullCheck, cb, context, timeout, address);
}

// Sends one open request to the first target and lists the remaining ones inside it. With targets
// A, B and C the request goes to A and carries B and C.
void AsynBlockAgent::asyn_open_cluster_file(const char* path, ISAOpenClusterFileCB* cb, void* context,
                                            uint32_t timeout, const std::vector<GMAddrEx>& targets) {
  auto* r = new FileOpenCmd;
  r->cluster = 1;
  r->process_id = plat::process_id();
  r->owner_id = agent_instance_id();
  GMAddrEx first;
  // Runs before the argument check so that a refused request also carries its targets; the
  // emptiness test guards targets[0] and begin() + 1. With a single target the carried list ends
  // up empty.
  if (!targets.empty()) {
    first = targets[0];
    r->targets.assign(targets.begin() + 1, targets.end());
  }
  // At least two targets are needed, because one would leave nobody to list in the request. A zero
  // timeout is refused here as well, a check the other operations in this file don't make.
  if (targets.size() < 2 || timeout == 0 || bad_path(path)) {
    r->path = path == nullptr ? "" : path;
    post_error(22, r, context, cb, 0, nullptr, 0);
    return;
  }
  const char drive = split_drive(path, r->path);
  dotask(drive, &first, r, timeout, context, cb, nullptr, 0, 0);
}

// A close names the file by handle alone, so there is no path to split and the drive passed to
// dotask is 0. The instance id is the same one that create requests carry and that opens use as
// their default owner.
void AsynBlockAgent::asyn_close_file(uint64_t handle, ISACloseFileCB* cb, void* context, uint32_t timeout,
                                     const GMAddrEx* address) {
  auto* r = new FileCloseCmd;
  r->handle = handle;
  r->instance_id = agent_instance_id();
  dotask(0, address, r, timeout, context, cb, nullptr, 0, 0);
}

// ---- attributes and moves ----

void AsynBlockAgent::asyn_flush_file(const char* path, uint64_t offset, uint64_t length, ISAFlushFileCB* cb,
                                     void* context, uint32_t timeout, const GMAddrEx* address) {
  auto* r = new FileFlushCmd;
  r->offset = offset;
  r->length = length;
  submit_path(r, r->path, path, kFullCheck, cb, context, timeout, address);
}

void AsynBlockAgent::asyn_get_file_len(const char* path, ISAGetFileLenCB* cb, void* context, uint32_t timeout,
                                       const GMAddrEx* address) {
  // There is no request of its own for the length: the caller's callback is wrapped in an adapter
  // that receives the attribute answer. Each call allocates one adapter and this function doesn't
  // free it.
  asyn_get_file_attr(path, new GetFileAttrForLen(cb), context, timeout, address);
}

void AsynBlockAgent::asyn_set_end_of_file(const char* path, uint64_t end, ISASetEndOfFileCB* cb, void* context,
                                          uint32_t timeout, const GMAddrEx* address) {
  // Cluster flag 0 and no inline block; asyn_set_cluster_file_end sends the same request with flag
  // 1 and an optional block.
  set_end_imp(path, end, nullptr, 0, cb, context, timeout, address);
}

void AsynBlockAgent::asyn_set_cluster_file_end(const char* path, uint64_t end, const InlineAttr* inline_block,
                                               ISASetEndOfFileCB* cb, void* context, uint32_t timeout,
                                               const GMAddrEx* address) {
  set_end_imp(path, end, inline_block, 1, cb, context, timeout, address);
}

void AsynBlockAgent::set_end_imp(const char* path, uint64_t end, const InlineAttr* inline_block, uint8_t cluster,
                                 ISASetEndOfFileCB* cb, void* context, uint32_t timeout, const GMAddrEx* address) {
  auto* r = new FileSetEndCmd;
  r->end_of_file = end;
  r->cluster = cluster;
  if (inline_block != nullptr) {
    r->inline_present = 1;
    r->inline_attr = *inline_block;
  }
  submit_path(r, r->path, path, kFullCheck, cb, context, timeout, address);
}

void AsynBlockAgent::asyn_set_file_inline_attr(const char* path, const void* data, uint32_t offset, uint32_t length,
                                               ISASetFileInlineAttr* cb, void* context, uint32_t timeout,
                                               const GMAddrEx* address) {
  auto* r = new FileSetAttrReq;
  r->offset = offset;
  r->length = length;
  r->cluster = 0;
  r->cluster_option = 0;
  // Stores the whole path first so that both refusals below can carry it. split_drive later
  // overwrites it with the form without the drive letter, the one that is sent.
  r->path = path == nullptr ? "" : path;
  // The area is 16 bytes. Offset 12 with length 4 passes and with length 5 is refused; offset 16
  // passes only with length 0. Testing the offset first keeps 16 - offset from wrapping, and
  // subtracting avoids the sum offset + length, which for 8 and 0xFFFFFFFF would wrap to 7 and
  // pass.
  if (bad_path(path) || offset > 16 || length > 16 - offset) {
    post_error(22, r, context, cb, 0, nullptr, 0);
    return;
  }
  // The data goes to the start of `bytes`, not to `offset`, which travels separately. The copy
  // must follow the range check, which bounds `length`, and it is finished before dotask, so the
  // caller's buffer isn't needed after the call returns.
  if (!guarded_copy(r->bytes.data(), data, length)) {
    agent_log(3, "AsynBlockAgent::asyn_set_file_inline_attr", "用户地址非法:%p", data);
    post_error(14, r, context, cb, 0, nullptr, 0);
    return;
  }
  const char drive = split_drive(path, r->path);
  dotask(drive, address, r, timeout, context, cb, nullptr, 0, 0);
}

void AsynBlockAgent::asyn_set_cluster_file_inline_attr(const char* path, const void* data, uint32_t offset,
                                                       uint32_t length, ISASetClusterFileInlineAttr* cb,
                                                       uint32_t option, void* context, uint32_t timeout,
                                                       const GMAddrEx* address) {
  auto* r = new FileSetAttrReq;
  r->offset = offset;
  r->length = length;
  r->cluster = 1;
  // Only the low eight bits of the option are sent: 0x101 arrives as 1.
  r->cluster_option = static_cast<uint8_t>(option);
  r->path = path == nullptr ? "" : path;
  if (bad_path(path) || offset > 16 || length > 16 - offset) {
    post_error(22, r, context, cb, 0, nullptr, 0);
    return;
  }
  if (!guarded_copy(r->bytes.data(), data, length)) {
    agent_log(3, "AsynBlockAgent::asyn_set_cluster_file_inline_attr", "用户地址非法:%p", data);
    post_error(14, r, context, cb, 0, nullptr, 0);
    return;
  }
  const char drive = split_drive(path, r->path);
  dotask(drive, address, r, timeout, context, cb, nullptr, 0, 0);
}

// The second argument is accepted but has no effect; the call is the same as the overload without
// it.
void AsynBlockAgent::asyn_get_file_attr(const char* path, uint32_t /*ignored*/, ISAGetFileAttr* cb, void* context,
                                        uint32_t timeout, const GMAddrEx* address) {
  asyn_get_file_attr(path, cb, context, timeout, address);
}

void AsynBlockAgent::asyn_get_file_attr(const char* path, ISAGetFileAttr* cb, void* context, uint32_t timeout,
                                        const GMAddrEx* address) {
  auto* r = new FileGetAttrReq;
  submit_path(r, r->path, path, kFullCheck, cb, context, timeout, address);
}

void AsynBlockAgent::asyn_set_file_ext_attr(const char* path, const void* data, uint32_t offset, uint32_t length,
                                            ISASetFileExtAttr* cb, void* context, uint32_t timeout,
                                            const GMAddrEx* address) {
  auto* r = new FileSetExtAttrReq;
  r->offset = offset;
  r->path = path == nullptr ? "" : path;
  if (bad_path(path) || offset > kExtAttrArea || length > kExtAttrArea - offset) {
    // No length field is set on this request, so the size of `value` is what carries it. A refused
    // request keeps the asked length as zero bytes when it fits the area; a larger one becomes
    // empty, so a huge length can't cause a huge allocation.
    r->value.resize(length > kExtAttrArea ? 0 : length);
    post_error(22, r, context, cb, 0, nullptr, 0);
    return;
  }
  // Has to come before the copy, which writes through data() and needs the room. The range check
  // above has already limited the size to kExtAttrArea.
  r->value.resize(length);
  if (!guarded_copy(r->value.data(), data, length)) {
    agent_log(3, "AsynBlockAgent::asyn_set_file_ext_attr", "用户地址非法:%p", data);
    post_error(14, r, context, cb, 0, nullptr, 0);
    return;
  }
  const char drive = split_drive(path, r->path);
  dotask(drive, address, r, timeout, context, cb, nullptr, 0, 0);
}

// Does nothing: no request is built and the caller hears nothing back.
void AsynBlockAgent::asyn_unused_29(const char*, uint32_t, void*) {}

void AsynBlockAgent::asyn_get_file_ext_attr(const char* path, uint32_t offset, uint32_t length,
                                            ISAGetFileExtAttr* cb, void* context, uint32_t timeout,
                                            const GMAddrEx* address) {
  auto* r = new FileGetExtAttrReq;
  r->offset = offset;
  r->length = length;
  // Same range rule as when setting: the offset is tested first so that the subtraction can't
  // wrap. Offset equal to kExtAttrArea with length 0 is accepted.
  if (bad_path(path) || offset > kExtAttrArea || length > kExtAttrArea - offset) {
    r->path = path == nullptr ? "" : path;
    post_error(22, r, context, cb, 0, nullptr, 0);
    return;
  }
  const char drive = split_drive(path, r->path);
  dotask(drive, address, r, timeout, context, cb, nullptr, 0, 0);
}

void AsynBlockAgent::asyn_query_block_valid_info(const char* path, uint32_t begin_index, ISAQueryBlockValidInfo* cb,
                                                 void* context, uint32_t timeout, const GMAddrEx* address) {
  auto* r = new QueryBlockValidInfoReq;
  r->begin_block = begin_index;
  submit_path(r, r->path, path, kFullCheck, cb, context, timeout, address);
}

void AsynBlockAgent::asyn_move_file(const char* source, const char* destination, uint8_t move_flag,
                                    ISAMoveFileCB* cb, void* context, uint32_t timeout, const GMAddrEx* address) {
  auto* r = new FileMoveCmd;
  r->move_flag = move_flag;
  // Both paths are checked before either is split, so a refused request carries them whole, drive
  // letters included.
  if (bad_path(source) || bad_path(destination)) {
    r->source = source == nullptr ? "" : source;
    r->destination = destination == nullptr ? "" : destination;
    post_error(22, r, context, cb, 0, nullptr, 0);
    return;
  }
  const char drive = split_drive(source, r->source);
  const char other = split_drive(destination, r->destination);
  // dotask takes a single drive, so a move from one drive to another is refused with 22. By now
  // both stored paths have lost their drive letters, so the callback gets the caller's original
  // strings, directly and before this returns. The request was handed to nobody and must be
  // deleted here.
  if (drive != other) {
    delete r;
    if (cb != nullptr) cb->on_move_file(22, source, destination, move_flag, context);
    return;
  }
  dotask(drive, address, r, timeout, context, cb, nullptr, 0, 0);
}

// ---- directories ----

void AsynBlockAgent::asyn_create_dir(const char* path, ISACreateDirCB* cb, void* context, uint32_t timeout,
                                     const GMAddrEx* address) {
  auto* r = new DirCreateCmd;
  submit_path(r, r->path, path, kFullCheck, cb, context, timeout, address);
}

namespace {
// The two directory deletes differ only in this flag: asyn_del_dir sends 0 and asyn_del_dir2 sends
// 1.
DirDelCmd* make_del_dir(uint8_t flag) {
  auto* r = new DirDelCmd;
  r->delete_flag = flag;
  return r;
}
}  // namespace

void AsynBlockAgent::asyn_del_dir(const char* path, ISADelDirCB* cb, void* context, uint32_t timeout,
                                  const GMAddrEx* address) {
  DirDelCmd* r = make_del_dir(0);
  submit_path(r, r->path, path, kFullCheck, cb, context, timeout, address);
}

void AsynBlockAgent::asyn_del_dir2(const char* path, ISADelDirCB* cb, void* context, uint32_t timeout,
                                   const GMAddrEx* address) {
  DirDelCmd* r = make_del_dir(1);
  submit_path(r, r->path, path, kFullCheck, cb, context, timeout, address);
}

// The two unnamed arguments are ignored; only the path shapes the request.
void AsynBlockAgent::asyn_get_dir_content(const char* path, ISAGetDirContentCB* cb, uint8_t, uint32_t, void* context,
                                          uint32_t timeout, const GMAddrEx* address) {
  auto* r = new AgentListReq;
  submit_path(r, r->path, path, kFullCheck, cb, context, timeout, address);
}

void AsynBlockAgent::asyn_get_dir_statistic(const char* path, ISAGetDirStatisticCB* cb, void* context,
                                            uint32_t timeout, const GMAddrEx* address) {
  auto* r = new DirGetStatisticReq;
  submit_path(r, r->path, path, kFullCheck, cb, context, timeout, address);
}

// ---- channels ----

bool AsynBlockAgent::init_local_channel() {
  // A null address is how make_key is asked for the local channel's key. init_channel reports
  // success as 0, which becomes true here.
  ChannelKey key;
  make_key(nullptr, key);
  return channels_.init_channel(key) == 0;
}

bool AsynBlockAgent::init_remote_channel(const GMAddrEx* address) {
  // A null address must stop here, because make_key would take it as the local channel. A missing
  // remote protocol and a missing address give the same log text, so the message alone doesn't
  // tell which one it was.
  if (protocol_ == kKeyNone || address == nullptr) {
    agent_log(2, "AsynBlockAgent::init_remote_channel", "there is no tcp or ib channel,please check config file");
    return false;
  }
  ChannelKey key;
  make_key(address, key);
  return channels_.init_channel(key) == 0;
}

// ---- administration and diagnostics ----

void AsynBlockAgent::asyn_replace_disk(uint32_t disk, ISAReplaceDiskCB* cb, void* context, uint32_t timeout,
                                       const GMAddrEx* address) {
  // The disk is named by number, so no drive is passed, and the number is sent without a range
  // check here.
  auto* r = new DiskReplaceCmd(SA_REPLACE_DISK_REQ);
  r->disk_number = disk;
  dotask(0, address, r, timeout, context, cb, nullptr, 0, 0);
}

void AsynBlockAgent::asyn_make_disks_normal(const std::vector<uint8_t>& disks, ISAMakeDisksNormalCB* cb,
                                            void* context, uint32_t timeout, const GMAddrEx* address) {
  auto* r = new MakeDisksNormalReq;
  // The list is copied into the request and sent as given, even when it is empty.
  r->disks = disks;
  dotask(0, address, r, timeout, context, cb, nullptr, 0, 0);
}

void AsynBlockAgent::asyn_add_disk(const char* disk, ISAAddDiskCB* cb, void* context, uint32_t timeout,
                                   const GMAddrEx* address) {
  auto* r = new DiskAddCmd(SA_ADD_DISK_REQ);
  // Unlike file paths, a null or empty disk name isn't refused: null becomes an empty string and
  // is sent. Only a name of kPathLimit characters or more is answered with 22.
  r->disk_name = disk == nullptr ? "" : disk;
  if (r->disk_name.size() >= kPathLimit) {
    post_error(22, r, context, cb, 0, nullptr, 0);
    return;
  }
  dotask(0, address, r, timeout, context, cb, nullptr, 0, 0);
}

void AsynBlockAgent::asyn_remove_disk(const char* disk, ISARemoveDiskCB* cb, void* context, uint32_t timeout,
                                      const GMAddrEx* address) {
  auto* r = new DiskRemoveCmd(SA_REMOVE_DISK_REQ);
  // Follows the same rule as adding a disk: only the length is checked, and an empty name is sent
  // on.
  r->disk_name = disk == nullptr ? "" : disk;
  if (r->disk_name.size() >= kPathLimit) {
    post_error(22, r, context, cb, 0, nullptr, 0);
    return;
  }
  dotask(0, address, r, timeout, context, cb, nullptr, 0, 0);
}

void AsynBlockAgent::asyn_get_run_info(ISAGetRunInfoCB* cb, void* context, uint32_t timeout,
                                       const GMAddrEx* address) {
  dotask(0, address, new GetServerRunInfoReq, timeout, context, cb, nullptr, 0, 0);
}

void AsynBlockAgent::asyn_get_bad_report(ISAGetBadReportCB* cb, void* context, uint32_t timeout,
                                         const GMAddrEx* address) {
  dotask(0, address, new GetBadReportReq, timeout, context, cb, nullptr, 0, 0);
}

void AsynBlockAgent::asyn_get_service_addr(ISAGetServiceAddrCB* cb, void* context, uint32_t timeout) {
  // This allocation is the one in the file that doesn't throw. Without a request there is nothing
  // to give post_error, so the callback is called directly with 12 and an empty address.
  auto* r = new (std::nothrow) GetLocalSvrKeyListenAddrReq;
  if (r == nullptr) {
    GMAddrEx empty;
    if (cb != nullptr) cb->on_get_service_addr(12, &empty, context);
    return;
  }
  // The null address is fixed, since this operation has no address parameter.
  dotask(0, nullptr, r, timeout, context, cb, nullptr, 0, 0);
}

void AsynBlockAgent::asyn_get_svr_overall_mem_usage(uint32_t value1, uint32_t value2, ISAGetSvrOverallMemUsageCB* cb,
                                                    void* context, uint32_t timeout, const GMAddrEx* address) {
  auto* r = new GetSvrOverallMemUsageReq;
  r->value1 = value1;
  r->value2 = value2;
  dotask(0, address, r, timeout, context, cb, nullptr, 0, 0);
}

void AsynBlockAgent::asyn_get_mem_usage_by_process(uint32_t value1, uint32_t value2, uint32_t value3,
                                                   ISAGetMemUsageByProcessCB* cb, void* context, uint32_t timeout,
                                                   const GMAddrEx* address) {
  auto* r = new GetSvrMemUsageByProcessReq;
  r->value1 = value1;
  r->value2 = value2;
  r->value3 = value3;
  dotask(0, address, r, timeout, context, cb, nullptr, 0, 0);
}

void AsynBlockAgent::asyn_get_mem_usage_by_handle(uint64_t handle, uint32_t value1, uint32_t value2,
                                                  ISAGetMemUsageByHandleCB* cb, void* context, uint32_t timeout,
                                                  const GMAddrEx* address) {
  auto* r = new GetMemUsageByHandleReq;
  r->handle = handle;
  r->value1 = value1;
  r->value2 = value2;
  dotask(0, address, r, timeout, context, cb, nullptr, 0, 0);
}

void AsynBlockAgent::asyn_get_mem_usage_by_file(const char* path, ISAGetMemUsageByFileCB* cb, void* context,
                                                uint32_t timeout, const GMAddrEx* address) {
  auto* r = new GetMemUsageByFileReq;
  // With the length check, an empty path goes out as a valid query while null is still refused
  // with 22.
  submit_path(r, r->path, path, kLengthCheck, cb, context, timeout, address);
}

void AsynBlockAgent::asyn_get_mem_usage_by_block(uint32_t value, const char* path, ISAGetMemUsageByBlockCB* cb,
                                                 void* context, uint32_t timeout, const GMAddrEx* address) {
  auto* r = new GetMemUsageByBlockReq;
  r->value = value;
  submit_path(r, r->path, path, kLengthCheck, cb, context, timeout, address);
}

void AsynBlockAgent::asyn_get_block_refs_by_handle(uint64_t handle, const char* path, ISAGetBlockRefsByHandleCB* cb,
                                                   void* context, uint32_t timeout, const GMAddrEx* address) {
  auto* r = new GetBlockRefsByHandleReq;
  r->handle = handle;
  // Handle and path travel together, and the path may be empty, so a caller can ask by handle
  // alone.
  submit_path(r, r->path, path, kLengthCheck, cb, context, timeout, address);
}
