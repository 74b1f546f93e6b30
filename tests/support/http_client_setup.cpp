// Linked into every test program that may post (see orvane_add_gtest): what
// tray mode's start does, before the first test starts a thread.
#include "setup/http/http_post.h"

#include <gtest/gtest.h>

namespace {

class HttpClientSetup : public ::testing::Environment {
public:
    void SetUp() override { ASSERT_TRUE(orvane::init_http_client()); }
};

[[maybe_unused]] ::testing::Environment* const setup =
    ::testing::AddGlobalTestEnvironment(new HttpClientSetup);

} // namespace
