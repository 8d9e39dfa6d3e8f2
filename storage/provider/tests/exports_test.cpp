// The provider's exports through libNodeProvider.so.
#include <gtest/gtest.h>

#include "storage/common/sa_error.h"
#include "storage/provider/node_provider_api.h"

TEST(ProviderExports, BadParameterStringsAndUnreachableMetaServer) {
  IVelFSAsynProvider* provider = nullptr;
  for (const char* bad : {static_cast<const char*>(nullptr), "", "127.0.0.1:80,alice,,1,0", "127.0.0.1,a,b,1,0"})
    EXPECT_EQ(create_velfs_asyn_provider(bad, &provider, "/tmp"), static_cast<int>(sa_err::kInvalid))
        << (bad ? bad : "null");
  EXPECT_EQ(provider, nullptr);
  // Port 1 on loopback refuses at once: the bootstrap's error comes back.
  EXPECT_EQ(create_velfs_asyn_provider("127.0.0.1:1,alice,pw,1,0", &provider, "/tmp"),
            static_cast<int>(sa_err::kTimedOut));
  EXPECT_EQ(provider, nullptr);
  destroy_velfs_asyn_provider(nullptr);  // logged, ignored
}
