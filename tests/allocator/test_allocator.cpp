// The service links mimalloc so that it replaces malloc for the whole process.
#include <mimalloc.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "support/support.h"

using namespace std::chrono_literals;

namespace {

// This program is linked the same way as the service.
TEST(Allocator, MallocAndNewComeFromMimalloc) {
  void* p = std::malloc(100);
  auto q = std::make_unique<std::string>(1000, 'x');
  EXPECT_TRUE(mi_is_in_heap_region(p));
  EXPECT_TRUE(mi_is_in_heap_region(q->data()));
  std::free(p);
}

// And the service itself: mimalloc's statistics at exit show pages it handed out.
TEST(Allocator, TheServiceAllocatesThroughMimalloc) {
  testsupport::ServerProcess server;
  setenv("MIMALLOC_SHOW_STATS", "1", 1);
  ASSERT_TRUE(server.Start({"-h"}));
  unsetenv("MIMALLOC_SHOW_STATS");
  ASSERT_EQ(server.WaitExit(10s), 0);
  std::string err = server.Stderr();
  ASSERT_NE(err.find("heap stats"), std::string::npos) << err;
  EXPECT_EQ(err.find("touched:      0 "), std::string::npos) << "no page was ever used:\n" << err;
}

}  // namespace
