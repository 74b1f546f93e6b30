// The .exe's icon (installer/orvane.ico, packed by installer/make_icon.py) is
// the one the tray draws, at each of its sizes; and the icon's states tell
// apart without their colours.
#include "setup/tray/tray_icon.h"

#include <QImage>
#include <QImageReader>
#include <QPainter>

#include <gtest/gtest.h>

#include <cstdlib>
#include <iterator>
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

// The icon as a grey screen (or a cashier who cannot tell blue from grey)
// shows it: over a light taskbar, in 8-bit grey.
QImage grey_rendering(int size, orvane::TillState state) {
    QImage shown(size, size, QImage::Format_ARGB32);
    shown.fill(QColor(0xf3, 0xf4, 0xf6));
    QPainter painter(&shown);
    painter.drawImage(0, 0, orvane::draw_icon(size, state));
    painter.end();
    return shown.convertToFormat(QImage::Format_Grayscale8);
}

// The share of pixels whose grey differs by more than a fifth of the range.
double differing_share(const QImage& a, const QImage& b) {
    int differing = 0;
    for (int y = 0; y < a.height(); ++y) {
        const uchar* row_a = a.constScanLine(y);
        const uchar* row_b = b.constScanLine(y);
        for (int x = 0; x < a.width(); ++x) differing += std::abs(row_a[x] - row_b[x]) > 51;
    }
    return double(differing) / (a.width() * a.height());
}

// Ready and no reader differed only by blue against grey, which are nearly
// the same grey; waiting by a dot a 16 px icon barely showed.
TEST(IconStates, EveryTwoStatesDifferInGrey) {
    const char* names[] = {"ready", "waiting", "attention", "no reader"};
    for (const int size : {16, 32}) {
        for (std::size_t i = 0; i < std::size(orvane::kTillStates); ++i)
            for (std::size_t j = i + 1; j < std::size(orvane::kTillStates); ++j) {
                const double share = differing_share(grey_rendering(size, orvane::kTillStates[i]),
                                                     grey_rendering(size, orvane::kTillStates[j]));
                EXPECT_GE(share, 0.08) << names[i] << " and " << names[j] << " at " << size << " px";
            }
    }
}

} // namespace
