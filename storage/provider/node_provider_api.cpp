/*
 * Makes and releases node providers behind a reference count. A provider is configured from the
 * parameter string, started and handed out with one reference. A synchronous wrapper either takes
 * over that reference or adds its own, and gives it back when it is destroyed. The release that
 * brings the count to zero stops and deletes the provider, so holders of separate references can
 * let go in any order.
 */
#include "storage/provider/node_provider_api.h"

#include <cstdlib>
#include <new>
#include <cstring>
#include <string>
#include <vector>

#include "storage/common/sa_error.h"
#include "storage/provider/node_provider.h"
#include "storage/provider/provider_log.h"
#include "storage/provider/node_provider_sync.h"
#include "storage/provider/param_string.h"

namespace {

const char* text_of(int e) {
  const char* t = sa_error_text(e);
  return t != nullptr ? t : "unknown error number";
}

}  // namespace

int create_velfs_asyn_provider(const char* paramstr, IVelFSAsynProvider** provider, const char* config_dir) {
  ProviderParams params;
  // The null tests come first, so parse_paramstr runs only on a real string.
  if (paramstr == nullptr || provider == nullptr || !parse_paramstr(paramstr, params)) {
    provider_log(3, "create_velfs_asyn_provider", "bad parameter %s",
                 paramstr != nullptr ? masked_paramstr(paramstr).c_str() : "(null)");
    return static_cast<int>(sa_err::kInvalid);
  }
  auto* made = new NodeProvider();
  NodeProvider::StartArgs args;
  args.host = params.host;
  args.port = params.port;
  args.user = params.user;
  args.password = params.password;
  args.relative_paths = params.relative_paths;
  args.quick_listing = params.quick_listing;
  args.check_login = true;
  args.config_dir = config_dir != nullptr ? config_dir : "";
  args.mapped = true;
  if (const char* root = std::getenv("REPLAYER_ROOT_INITIAL_PASSWORD"); root != nullptr && *root != '\0')
    args.root_initial_password = root;
  const int r = made->start(args);
  if (r != 0) {
    provider_log(3, "create_velfs_asyn_provider", "fail to start node provider. paramstr%s.  %s",
                 masked_paramstr(paramstr).c_str(), text_of(r));
    delete made;
    return r;
  }
  // The count is set before the pointer is handed out, so the caller's first release finds exactly
  // 1.
  made->ref_count.store(1);
  *provider = made;
  return 0;
}

void destroy_velfs_asyn_provider(IVelFSAsynProvider* provider) {
  if (provider == nullptr) {
    provider_log(3, "destroy_velfs_asyn_provider", "null pointer");
    return;
  }
  auto* node = static_cast<NodeProvider*>(provider);
  // fetch_sub returns the count before the subtraction: with two references the first release sees
  // 2 and leaves the provider running, the second sees 1 and ends it.
  if (node->ref_count.fetch_sub(1) == 1) {
    node->stop();
    delete node;
  }
}

int create_velfs_provider(const char* paramstr, NodeProviderAPI** api, const char* config_dir) {
  if (api == nullptr) return static_cast<int>(sa_err::kInvalid);
  IVelFSAsynProvider* provider = nullptr;
  const int r = create_velfs_asyn_provider(paramstr, &provider, config_dir);
  if (r != 0) return r;
  // The wrapper takes over the one reference made above, so the count stays at 1 until
  // destroy_velfs_provider drops it.
  auto* node = static_cast<NodeProvider*>(provider);
  *api = new (std::nothrow) NodeProviderAPI(node, node->user().c_str());
  if (*api == nullptr) {
    destroy_velfs_asyn_provider(provider);
    return static_cast<int>(sa_err::kNoMemory);
  }
  return 0;
}

int create_velfs_provider2(IVelFSAsynProvider* provider, NodeProviderAPI** api) {
  if (provider == nullptr || api == nullptr) return static_cast<int>(sa_err::kInvalid);
  auto* node = static_cast<NodeProvider*>(provider);
  *api = new (std::nothrow) NodeProviderAPI(node, node->user().c_str());
  if (*api == nullptr) return static_cast<int>(sa_err::kNoMemory);
  // Counted only once the wrapper exists, so a failed allocation leaves the count as it was.
  node->ref_count.fetch_add(1);
  return 0;
}

void destroy_velfs_provider(NodeProviderAPI* api) {
  if (api == nullptr) return;
  // The provider pointer is read out of the wrapper, so this must come before the delete.
  destroy_velfs_asyn_provider(api->provider());
  delete api;
}
