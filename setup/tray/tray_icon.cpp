#include "setup/tray/tray_icon.h"

#include <QPainter>
#include <QPixmap>

#include <algorithm>
#include <cmath>

namespace orvane {

namespace {

const QColor kBlue(0x25, 0x63, 0xeb);
const QColor kGrey(0x6b, 0x72, 0x80);
const QColor kAmber(0xf5, 0x9e, 0x0b);

} // namespace

QImage draw_icon(int size, IconLook look) {
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    // Drawn on a 32-unit grid; the card's edges fall on whole pixels.
    const double unit = size / 32.0;
    const auto pixel = [unit](double units) { return std::round(units * unit); };
    const QColor ground = look.simulated ? kGrey : kBlue;

    painter.setPen(Qt::NoPen);
    painter.setBrush(ground);
    painter.drawRoundedRect(QRectF(0, 0, size, size), 6 * unit, 6 * unit);

    // A card held upright, with its chip...
    painter.setBrush(Qt::white);
    painter.drawRoundedRect(QRectF(pixel(5), pixel(7), pixel(11), pixel(18)), 2 * unit, 2 * unit);
    painter.setBrush(ground);
    painter.drawRect(QRectF(pixel(7), pixel(10), pixel(4), pixel(4)));

    // ...and the contactless waves beside it.
    painter.setPen(QPen(Qt::white, std::max(1.0, 2 * unit), Qt::SolidLine, Qt::RoundCap));
    painter.setBrush(Qt::NoBrush);
    for (const double radius : {6.0, 10.0, 14.0}) {
        const double r = radius * unit;
        painter.drawArc(QRectF(14 * unit - r, 16 * unit - r, 2 * r, 2 * r), -40 * 16, 80 * 16);
    }

    if (look.waiting) {
        painter.setPen(QPen(Qt::white, std::max(1.0, 1.5 * unit)));
        painter.setBrush(kAmber);
        // Not smaller than 8 px across, or a 16 px icon hides it.
        const double radius = std::max(6 * unit, 4.0), centre = size - radius - unit;
        painter.drawEllipse(QPointF(centre, centre), radius, radius);
    }
    painter.end();
    return image.convertToFormat(QImage::Format_ARGB32);
}

QIcon tray_icon(IconLook look) {
    QIcon icon;
    for (const int size : kIconSizes) icon.addPixmap(QPixmap::fromImage(draw_icon(size, look)));
    return icon;
}

} // namespace orvane
