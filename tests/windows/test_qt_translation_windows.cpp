// Qt's own buttons in Croatian on a till, which has no Qt translations
// folder: the translation is built into the program.
#include "setup/tray/texts/qt_translation.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

namespace {

TEST(QtTranslationOnWindows, BuiltInAndLoaded) {
    int argc = 0;
    QCoreApplication app(argc, nullptr);
    ASSERT_TRUE(orvane::install_qt_translation());
    EXPECT_EQ(QCoreApplication::translate("QPlatformTheme", "OK"), "U redu");
    EXPECT_EQ(QCoreApplication::translate("QPlatformTheme", "Cancel"), "Odustani");
}

} // namespace
