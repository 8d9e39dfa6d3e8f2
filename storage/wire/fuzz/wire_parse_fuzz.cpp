// Fuzz target: every message class parses any bytes without reading past
// them or crashing; what parses serializes again.
#include <memory>
#include <vector>

#include "cmake/fuzz/fuzz_seeds.h"
#include "storage/wire/msg_admin.h"
#include "storage/wire/msg_data.h"
#include "storage/wire/msg_file.h"

namespace {

// Parses the bytes as a T, whatever command code they carry, then writes the object back. T needs
// a default constructor. Running out of input or output space is an expected outcome and ends
// quietly in the catch.
template <class T>
void parse_one(const uint8_t* data, size_t size) {
  T m;
  try {
    XS_Buffer r(data, static_cast<uint32_t>(size));
    m.unserialize(r);
    // Being static inside a template, this is one 2 MiB buffer per message class, kept between
    // runs. It is twice the largest input accepted below.
    static std::vector<uint8_t> out(2u << 20);  // one target thread
    XS_Buffer w(out.data(), static_cast<uint32_t>(out.size()));
    m.serialize(w);
  } catch (const XS_NoSpaceException&) {
  }
}

// The comma fold runs the classes one after another in list order, each on the full input with a
// fresh object.
template <class... T>
void parse_all(const uint8_t* data, size_t size) {
  (parse_one<T>(data, size), ...);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Inputs above 1 MiB are skipped, which also keeps the size well within the uint32_t that
  // parse_one() casts it to.
  if (size > (1u << 20)) return 0;
  parse_all<CmdHead, DirCreateCmd, DirDelCmd, DirGetContentReq, DirGetContentResp, DirGetStatisticReq,
            DirGetStatisticResp, FileCreateCmd, FileDeleteCmd, FileOpenCmd, FileCloseCmd, FileFlushCmd, FileMoveCmd,
            FileSetEndCmd, FileSetAttrReq, FileSetAttrResp, FileGetAttrReq, FileGetAttrResp, FileSetExtAttrReq,
            FileSetExtAttrResp, FileGetExtAttrReq, FileGetExtAttrResp, FileReadReq, FileReadResp, FileWriteReq,
            FileWriteResp, ReleaseBlockCmd, GetFMReq, GetFMResp, KeepConnetionAlive, ShakeHandReq, ShakeHandResp,
            DiskRemoveCmd, DiskAddCmd, DiskReplaceCmd, MakeDisksNormalReq, MakeDisksNormalResp,
            GetLocalSvrKeyListenAddrResp, GetServerRunInfoResp, GetBadReportResp, GetSvrOverallMemUsageReq,
            GetSvrOverallMemUsageResp, GetSvrMemUsageByProcessReq, GetMemUsageByProcessResp, GetMemUsageByHandleReq,
            GetMemUsageByHandleResp, GetMemUsageByFileReq, GetMemUsageByFileResp, GetMemUsageByBlockReq,
            GetMemUsageByBlockResp, QueryBlockValidInfoReq, QueryBlockValidInfoResp, GetStorageTypeResp,
            GetBlockRefsByHandleReq, GetBlockRefsByHandleResp>(data, size);
  return 0;
}
