// A chain read by several threads while each lets go of it: every read sees
// the whole chain, and each block goes back exactly once, after the last
// reader.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "evmodel/include/link_buff.h"

namespace {

std::atomic<int> g_freed{0};
void free_counted(char* data) {
  g_freed.fetch_add(1);
  delete[] data;
}

}  // namespace

TEST(LinkBuffConcurrency, ReadersReleasingTogetherFreeEachBlockOnce) {
  constexpr int kLinks = 50, kReaders = 6, kReads = 200;
  for (int round = 0; round < 20; ++round) {
    g_freed = 0;
    GMEmbedSmartPtr<LinkBuff> first;
    LinkBuff* last = nullptr;
    for (int i = 0; i < kLinks; ++i) {
      char* data = new char[4]{'a', 'b', 'c', 'd'};
      GMEmbedSmartPtr<LinkBuff> link(new LinkBuff(data, 4, &free_counted));
      if (last)
        last->set_next(link);
      else
        first = link;
      last = link.get();
    }
    std::vector<std::thread> readers;
    std::atomic<int> wrong{0};
    for (int r = 0; r < kReaders; ++r)
      readers.emplace_back([chain = first, &wrong]() mutable {
        char out[kLinks * 4];
        for (int i = 0; i < kReads; ++i)
          if (chain->GetTotalLinkBuffLen() != kLinks * 4 || chain->SeralizeTotalLinkBuff(out, sizeof out) != kLinks * 4)
            wrong.fetch_add(1);
        chain = nullptr;
      });
    first = nullptr;  // the readers hold the chain now
    for (std::thread& reader : readers) reader.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(g_freed.load(), kLinks);
  }
}
