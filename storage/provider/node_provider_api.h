// The exports of libNodeProvider.so: the asynchronous provider for a
// parameter string, the synchronous one, and their release. The
// user-administration C interface is node_provider_c.h.
//
// Parameter string: five fields separated by "," (runs of "," count as
// one; empty fields disappear): "host:port" of a meta server (dotted
// IPv4), user, password, the relative-paths flag and the quick-listing
// flag ("0" false, any other text true).
//
// The root account's initial password, used only when the namespace has
// no root record yet, is the deployment setting
// REPLAYER_ROOT_INITIAL_PASSWORD (environment); without it no root record
// is created and such a start fails.
//
// Thread-safety: any thread; a provider is destroyed once per create.
#pragma once

#include <cstdint>

#include "storage/provider/velfs_asyn_provider.h"

#if defined(NODEPROVIDER_BUILDING)
#define NODEPROVIDER_API __attribute__((visibility("default")))
#else
#define NODEPROVIDER_API
#endif

// Makes, starts (password checked, public addresses) and hands out a
// provider with one reference. 0, 22 for a null or malformed string, or
// the start's error (nothing left running; *provider untouched).
NODEPROVIDER_API int create_velfs_asyn_provider(const char* paramstr, IVelFSAsynProvider** provider,
                                                const char* config_dir);
// Drops one reference; the last one stops and frees the provider. Null is
// logged and ignored.
NODEPROVIDER_API void destroy_velfs_asyn_provider(IVelFSAsynProvider* provider);

class NodeProviderAPI;
// The synchronous provider (node_provider_sync.h) over a new provider made
// as create_velfs_asyn_provider makes it; that call's error, or 0 with
// *api set (12 when the object cannot be made).
NODEPROVIDER_API int create_velfs_provider(const char* paramstr, NodeProviderAPI** api, const char* config_dir);
// The synchronous provider over an existing one, with one more reference
// to it; 22 for null arguments.
NODEPROVIDER_API int create_velfs_provider2(IVelFSAsynProvider* provider, NodeProviderAPI** api);
// Releases the object and its reference; null is ignored.
NODEPROVIDER_API void destroy_velfs_provider(NodeProviderAPI* api);
