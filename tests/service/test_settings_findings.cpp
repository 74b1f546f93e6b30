// Settings files that once crashed the loader.
#include "setup/settings/settings.h"
#include "tests/support/temp_appdata.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string nested(int depth, const std::string& inner = "1") {
    return std::string(depth, '[') + inner + std::string(depth, ']');
}

// The library copies values recursively: 100 000 levels (200 kB of brackets)
// overflowed the stack when load_config returned the object.
TEST(SettingsFindings, DeeplyNestedMemberGivesTheDefaults) {
    orvane::test::TempAppData appdata;
    appdata.write_config(R"({"device_id": "dev-1", "notes": )" + nested(100000) + "}");
    EXPECT_EQ(orvane::load_config(), orvane::default_settings());
}

TEST(SettingsFindings, ModestNestingIsKeptAndSavedBack) {
    orvane::test::TempAppData appdata;
    appdata.write_config(R"({"device_id": "dev-1", "notes": )" + nested(50) + "}");
    const auto loaded = orvane::load_config();
    EXPECT_EQ(loaded["device_id"], "dev-1");
    orvane::save_config(loaded);
    EXPECT_EQ(orvane::load_config(), loaded);
}

} // namespace
