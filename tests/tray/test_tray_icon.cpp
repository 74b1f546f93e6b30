// The .exe's icon (installer/orvane.ico, made by installer/make_icon.py) is
// the one the tray draws.
#include "setup/tray/orvane_app.h"

#include <QIcon>
#include <QImage>
#include <QImageReader>

#include <gtest/gtest.h>

namespace {

TEST(ExeIcon, EveryImageOfTheIcoIsTheTraysIcon) {
    auto tray = orvane::OrvaneApp::create_icon().pixmap(32, 32).toImage();
    QImageReader reader(ORVANE_ICO);
    ASSERT_GE(reader.imageCount(), 3) << reader.errorString().toStdString();
    for (int i = 0; i < reader.imageCount(); ++i) {
        ASSERT_TRUE(reader.jumpToImage(i));
        auto image = reader.read().convertToFormat(QImage::Format_ARGB32);
        ASSERT_FALSE(image.isNull()) << i;
        auto expected = tray.scaled(image.size()).convertToFormat(QImage::Format_ARGB32);
        EXPECT_EQ(image, expected) << "image " << i << " (" << image.width() << " px)";
    }
}

} // namespace
