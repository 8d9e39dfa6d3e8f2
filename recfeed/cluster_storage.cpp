#include "recfeed/cluster_storage.h"

#include "storage/common/sa_error.h"
#include "storage/provider/node_provider_api.h"

namespace recfeed {
namespace {

// The cluster's storage: a login through the namespace provider, then
// the four operations forwarded to it. Without a provider (no login, or a
// failed one) every operation fails at once without reaching one.
class ClusterStorage final : public IStorageAccess {
 public:
  ~ClusterStorage() override { stop(); }
  int start(const std::string& login) override {
    if (provider_ != nullptr) return 0;
    IVelFSAsynProvider* made = nullptr;
    const int error = create_velfs_asyn_provider(login.c_str(), &made, nullptr);
    if (error != 0) return error;
    provider_ = made;
    return 0;
  }
  void stop() override {
    if (provider_ == nullptr) return;
    destroy_velfs_asyn_provider(provider_);
    provider_ = nullptr;
  }
  void asyn_open_file(const std::string& path, IOpenFileNT* nt, uint64_t context,
                      uint32_t timeout) override {
    if (provider_ == nullptr) return nt->on_open_file(kNoProvider, path.c_str(), 0, 0, context);
    // The feed only reads: it asks for read rights alone.
    provider_->asyn_open_file(path.c_str(), 1, nt, context, timeout);
  }
  void asyn_read_file(uint64_t handle, uint64_t offset, uint32_t length, IReadFileNT* nt,
                      uint64_t context, uint32_t timeout) override {
    if (provider_ == nullptr)
      return nt->on_read_file(kNoProvider, handle, nullptr, offset, length, 0, context);
    provider_->asyn_read_file(handle, offset, length, nt, 0, true, 2, false, context, timeout);
  }
  void asyn_close_file(uint64_t handle, ICloseFileNT* nt, uint64_t context,
                       uint32_t timeout) override {
    if (provider_ == nullptr) return nt->on_close_file(kNoProvider, handle, context);
    provider_->asyn_close_file(handle, nt, context, timeout);
  }
  void asyn_list_dir(const std::string& path, IContentDirNT* nt, uint64_t context,
                     uint32_t timeout) override {
    if (provider_ == nullptr) {
      VLDirContent empty;
      return nt->on_list_dir(kNoProvider, path.c_str(), &empty, context);
    }
    provider_->asyn_list_dir(path.c_str(), nt, context, timeout);
  }

 private:
  static constexpr int kNoProvider = static_cast<int>(sa_err::kBadHandle);
  IVelFSAsynProvider* provider_ = nullptr;  // start and stop on the controller's thread
};

}  // namespace

std::unique_ptr<IStorageAccess> make_cluster_storage() { return std::make_unique<ClusterStorage>(); }

}  // namespace recfeed
