// The .exe's icon (installer/orvane.ico, packed by installer/make_icon.py) is
// the one the tray draws, at each of its sizes.
#include "setup/tray/tray_icon.h"

#include <QImage>
#include <QImageReader>

#include <gtest/gtest.h>

#include <set>

namespace {

TEST(ExeIcon, EveryImageOfTheIcoIsTheTraysIcon) {
    QImageReader reader(ORVANE_ICO);
    std::set<int> sizes;
    for (int i = 0; i < reader.imageCount(); ++i) {
        ASSERT_TRUE(reader.jumpToImage(i));
        auto image = reader.read().convertToFormat(QImage::Format_ARGB32);
        ASSERT_FALSE(image.isNull()) << i;
        EXPECT_EQ(image, orvane::draw_icon(image.width())) << "image " << i << " (" << image.width() << " px)";
        sizes.insert(image.width());
    }
    EXPECT_EQ(sizes, (std::set<int>(std::begin(orvane::kIconSizes), std::end(orvane::kIconSizes))))
        << reader.errorString().toStdString();
}

} // namespace
