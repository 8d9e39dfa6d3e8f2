// Link buffers: chain lengths, serialising into a short buffer, and the
// free function of caller data called exactly once whatever the path.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "corekit/mempool/xmem_pool.h"
#include "evmodel/include/link_buff.h"

namespace {

using Chain = GMEmbedSmartPtr<LinkBuff>;

// Every block given to free_block, by its first byte (addresses are reused).
std::map<char, int>& freed() {
  static std::map<char, int> blocks;
  return blocks;
}
void free_block(char* data) {
  ++freed()[data[0]];
  delete[] data;
}

void keep_block(char*) {}

char* caller_block(const std::string& bytes) {
  char* data = new char[bytes.size() + 1];
  std::memcpy(data, bytes.data(), bytes.size());
  return data;
}

// Links of borrowed static text (a free function that does nothing),
// joined in order.
Chain chain_of(const std::vector<std::pair<const char*, uint32_t>>& links) {
  Chain first, last;
  for (auto [text, length] : links) {
    Chain link(new LinkBuff(const_cast<char*>(text), length, &keep_block));
    if (!first)
      first = link;
    else
      last->set_next(link);
    last = link;
  }
  return first;
}

}  // namespace

TEST(LinkBuff, ChainLengthsCountLinksWithData) {
  Chain chain = chain_of({{"0123456789", 10}, {"zz", 0}, {"abcde", 5}});
  EXPECT_EQ(chain->GetTotalLinkBuffLen(), 15u);
  char out[15];
  EXPECT_EQ(chain->SeralizeTotalLinkBuff(out, sizeof out), 15);
  EXPECT_EQ(std::string(out, 15), "0123456789abcde");

  // A link with a length but no data counts only when it is the first.
  Chain dataless(new LinkBuff(nullptr, 7, &keep_block));
  dataless->set_next(chain_of({{"abcd", 4}, {nullptr, 9}}));
  EXPECT_EQ(dataless->GetTotalLinkBuffLen(), 11u);
}

TEST(LinkBuff, SerialiseIntoShortBuffer) {
  Chain chain(new LinkBuff());
  chain->set_next(chain_of({{"abcd", 4}, {"efghij", 6}}));
  EXPECT_EQ(chain->GetTotalLinkBuffLen(), 10u);

  char out[10];
  EXPECT_EQ(chain->SeralizeTotalLinkBuff(out, 10), 10);
  EXPECT_EQ(std::string(out, 10), "abcdefghij");

  std::memset(out, '.', sizeof out);
  EXPECT_EQ(chain->SeralizeTotalLinkBuff(out, 9), -2);
  EXPECT_EQ(std::string(out, 10), "abcd......");  // the first link stays written

  Chain first = chain_of({{"abcdef", 6}, {"gh", 2}});
  std::memset(out, '.', sizeof out);
  EXPECT_EQ(first->SeralizeTotalLinkBuff(out, 5), -2);
  EXPECT_EQ(std::string(out, 10), "..........");  // nothing copied
  EXPECT_EQ(first->SeralizeTotalLinkBuff(nullptr, 100), -1);
}

TEST(LinkBuff, FreeFunctionCalledOnce) {
  freed().clear();
  char* a = caller_block("aaaa");
  char* b = caller_block("bbbb");
  char* c = caller_block("cccc");
  char* d = caller_block("dddd");
  {
    Chain first(new LinkBuff(a, 4, &free_block));
    first->DeAllocateBuff();  // frees now ...
    EXPECT_EQ(first->data(), nullptr);
    EXPECT_EQ(first->capacity(), 0u);
    first->DeAllocateBuff();
  }  // ... and not again at destruction
  {
    Chain owner(new LinkBuff(b, 4, &free_block));
    {
      LinkBuff copy(*owner);  // shares the data, never owns it
      EXPECT_EQ(copy.data(), b);
      EXPECT_EQ(copy.capacity(), 0u);
    }
    EXPECT_EQ(freed().count('b'), 0u);
    char out[4];
    EXPECT_EQ(owner->SeralizeTotalLinkBuff(out, 4), 4);  // still there after the copy went
  }
  {
    LinkBuff target(c, 4, &free_block);
    LinkBuff source(d, 4, &free_block);
    target = source;  // target's own block goes; it borrows d now
    EXPECT_EQ(freed()['c'], 1);
    EXPECT_EQ(target.data(), d);
    target = target;
  }
  // A block handed over with its free function and a length of 0 is still
  // handed back.
  { LinkBuff empty(caller_block("e"), 0, &free_block); }
  EXPECT_EQ(freed(), (std::map<char, int>{{'a', 1}, {'b', 1}, {'c', 1}, {'d', 1}, {'e', 1}}));
}

TEST(LinkBuff, PoolBlocksAndCallerBlocks) {
  freed().clear();
  LinkBuff link(caller_block("xy"), 2, &free_block);
  char* pool = link.AllocateBuff(64);  // the caller's block goes back first
  EXPECT_EQ(freed().size(), 1u);
  ASSERT_NE(pool, nullptr);
  EXPECT_EQ(link.capacity(), 64u);
  EXPECT_EQ(link.length(), 2u);  // the length is the caller's to set
  link.DeAllocateBuff();         // to the pool, not to free_block
  EXPECT_EQ(freed().size(), 1u);

  // A pool block handed over without a free function goes back to the pool.
  LinkBuff handed(XMemPool::alloc(32, "test"), 32, nullptr);
  EXPECT_EQ(handed.capacity(), 32u);
  EXPECT_EQ(link.AllocateBuff(0), nullptr);
  EXPECT_EQ(link.capacity(), 0u);
}

// A chain is released link after link: a long one must not nest its
// destructors as deep as it is long.
TEST(LinkBuff, LongChainReleasesWithoutDeepNesting) {
  Chain first(new LinkBuff());
  LinkBuff* last = first.get();
  for (int i = 0; i < 200000; ++i) {
    Chain link(new LinkBuff(const_cast<char*>("x"), 1, &keep_block));
    last->set_next(link);
    last = link.get();
  }
  EXPECT_EQ(first->GetTotalLinkBuffLen(), 200000u);
  Chain middle = first->next();  // a link still held elsewhere survives
  first = nullptr;
  EXPECT_EQ(middle->GetTotalLinkBuffLen(), 200000u);
}

TEST(LinkBuff, PrivateHeapIsMadeAgainAfterDestroy) {
  { Chain link(new LinkBuff()); }
  LinkBuff::DestroyMemAllocMethod();
  Chain again(new LinkBuff());
  EXPECT_NE(again.get(), nullptr);
  EXPECT_EQ(GMPrivateHeapMemAllocMethod<LinkBuff>::Allocate(0), nullptr);
}
