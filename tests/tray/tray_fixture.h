#pragma once

// The fixture the in-process tray tests share: a tray host up, a fresh
// settings folder and a scripted reader.
#include "setup/tray/orvane_app.h"
#include "tests/support/substitute_service.h"
#include "tests/support/temp_appdata.h"
#include "tray_support.h"

#include <QAction>
#include <QMenu>
#include <QString>

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace orvane::test {

// Settings registered as "dev-1" at "Ulaz", reporting to `service`.
inline std::string registered_config(const SubstituteService& service) {
    return R"({"api_url": ")" + service.base_url() + R"(", "device_id": "dev-1", "location": "Ulaz"})";
}

class TrayFixture : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(wait_for_tray()) << "no tray host"; }

    QAction* action(OrvaneApp& app, const QString& text) {
        for (auto* a : app.menu()->actions())
            if (a->text() == text) return a;
        ADD_FAILURE() << "no menu entry " << text.toStdString();
        return nullptr;
    }

    TempAppData appdata;
    std::shared_ptr<ReaderScript> reader = std::make_shared<ReaderScript>();
};

} // namespace orvane::test
