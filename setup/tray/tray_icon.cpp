/*
 * Paints the tray icon with QPainter, separately for each pixel size. draw_icon lays down the card
 * and waves first and then the state's badge over the bottom right corner; the order matters,
 * since a badge covers what lies under it. The drawing helpers share one painter and each sets its
 * own pen and brush, so none depends on what the one before left behind. tray_icon gathers the
 * sizes into one QIcon.
 */
#include "setup/tray/tray_icon.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

#include <algorithm>
#include <cmath>

namespace orvane {

namespace {

const QColor kBlue(0x25, 0x63, 0xeb);
const QColor kGrey(0x6b, 0x72, 0x80);
const QColor kAmber(0xf5, 0x9e, 0x0b);
const QColor kDark(0x1f, 0x29, 0x37);
const QColor kRed(0xb9, 0x1c, 0x1c);

void draw_card(QPainter& painter, int size, const QColor& ground) {
    // Drawn on a 32-unit grid; the card's edges fall on whole pixels.
    const double unit = size / 32.0;
    // Turns grid units into whole pixels: at 24 px a unit is 0.75, so the card's left edge goes
    // from 3.75 to 4 and its width from 8.25 to 8. Unrounded edges would be blurred by
    // antialiasing.
    const auto pixel = [unit](double units) { return std::round(units * unit); };
    painter.setPen(Qt::NoPen);
    painter.setBrush(ground);
    painter.drawRoundedRect(QRectF(0, 0, size, size), 6 * unit, 6 * unit);

    // A card held upright, with its chip...
    painter.setBrush(Qt::white);
    painter.drawRoundedRect(QRectF(pixel(5), pixel(7), pixel(11), pixel(18)), 2 * unit, 2 * unit);
    // The chip takes the ground's colour, so it looks like a hole in the white card.
    painter.setBrush(ground);
    painter.drawRect(QRectF(pixel(7), pixel(10), pixel(4), pixel(4)));

    // ...and the contactless waves beside it.
    painter.setPen(QPen(Qt::white, std::max(1.0, 2 * unit), Qt::SolidLine, Qt::RoundCap));
    painter.setBrush(Qt::NoBrush);
    for (const double radius : {6.0, 10.0, 14.0}) {
        const double r = radius * unit;
        // Qt counts angles in sixteenths of a degree, anticlockwise from three o'clock. Each arc
        // runs from -40 to +40 degrees around the grid point (14, 16), so it bulges to the right,
        // away from the card.
        painter.drawArc(QRectF(14 * unit - r, 16 * unit - r, 2 * r, 2 * r), -40 * 16, 80 * 16);
    }
}

// The badges sit in the bottom right corner, over the waves' ends; not
// smaller than 10 px across, or a 16 px icon hides what they hold.
struct Badge {
    // In pixels; centre serves as both x and y, as the badge lies on the icon's diagonal.
    double radius, centre, stroke;
};

Badge badge_at(int size) {
    const double unit = size / 32.0;
    const double radius = std::max(8 * unit, 5.0);
    // The disc touches the right and bottom edges. At 16 px the minimum applies: radius 5, centre
    // 11, stroke 1; at 32 px it is 8, 24 and 1.5.
    return {radius, size - radius, std::max(1.0, 1.5 * unit)};
}

// The badge's ground, cut out of the waves, so that it reads at 16 px.
void clear_disc(QPainter& painter, const Badge& b, const QColor& ground) {
    painter.setPen(Qt::NoPen);
    painter.setBrush(ground);
    // One stroke wider than the badge, which leaves a ring of ground between its rim and the
    // waves.
    painter.drawEllipse(QPointF(b.centre, b.centre), b.radius + b.stroke, b.radius + b.stroke);
}

// A clock: reports wait for their time.
void draw_waiting(QPainter& painter, const Badge& b) {
    painter.setPen(QPen(Qt::white, b.stroke));
    painter.setBrush(kAmber);
    // A pen is centred on its outline, so half a stroke is taken off to keep the rim's outer edge
    // at the badge's radius.
    painter.drawEllipse(QPointF(b.centre, b.centre), b.radius - b.stroke / 2, b.radius - b.stroke / 2);
    painter.setPen(QPen(kDark, std::max(1.0, b.radius / 4), Qt::SolidLine, Qt::RoundCap));
    const QPointF centre(b.centre, b.centre);
    // y grows downwards, so the negative offset points up; the hands show three o'clock.
    painter.drawLine(centre, centre + QPointF(0, -b.radius * 0.55));
    painter.drawLine(centre, centre + QPointF(b.radius * 0.45, 0));
}

// A white warning triangle with a dark "!".
void draw_attention(QPainter& painter, int size, const Badge& b, const QColor& ground) {
    // At 32 px the side is 18.4 and the top lies at 15.44, with the base on the bottom edge.
    const double side = 2.3 * b.radius, top = size - side * 0.9;
    QPainterPath triangle;
    triangle.moveTo(size - side / 2, top);
    triangle.lineTo(size, size);
    triangle.lineTo(size - side, size);
    triangle.closeSubpath();
    // Stands in for clear_disc. This pen reaches 1.5 strokes past the outline and the red one
    // after it only 0.5, so one stroke of ground stays visible around the triangle.
    painter.setPen(QPen(ground, 3 * b.stroke, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.setBrush(ground);
    painter.drawPath(triangle);
    painter.setPen(QPen(kRed, b.stroke, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.setBrush(Qt::white);
    painter.drawPath(triangle);
    const double x = size - side / 2, height = size - top, bar = std::max(1.5, b.radius / 3.5);
    painter.setPen(Qt::NoPen);
    painter.setBrush(kRed);
    // The bar spans 30 to 68 percent of the height and the dot starts at 76, which keeps a gap
    // between them.
    painter.drawRect(QRectF(x - bar / 2, top + height * 0.3, bar, height * 0.38));
    painter.drawRect(QRectF(x - bar / 2, top + height * 0.76, bar, bar));
}

// A dark disc with a white cross: nothing to read with.
void draw_no_reader(QPainter& painter, const Badge& b) {
    painter.setPen(QPen(Qt::white, b.stroke));
    painter.setBrush(kDark);
    painter.drawEllipse(QPointF(b.centre, b.centre), b.radius - b.stroke / 2, b.radius - b.stroke / 2);
    painter.setPen(QPen(Qt::white, std::max(1.5, b.radius / 3.5), Qt::SolidLine, Qt::RoundCap));
    const double arm = b.radius * 0.4;
    painter.drawLine(QPointF(b.centre - arm, b.centre - arm), QPointF(b.centre + arm, b.centre + arm));
    painter.drawLine(QPointF(b.centre - arm, b.centre + arm), QPointF(b.centre + arm, b.centre - arm));
}

} // namespace

QImage draw_icon(int size, TillState state) {
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    // A new QImage holds undefined pixels, so it must be cleared before painting; the corners
    // outside the rounded square stay transparent.
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    // Card and badge get the same ground, or the gap around the badge would show as a patch of
    // another colour.
    const QColor ground = state == TillState::no_reader ? kGrey : kBlue;
    draw_card(painter, size, ground);
    const Badge badge = badge_at(size);
    switch (state) {
    case TillState::ready: break;
    case TillState::waiting:
        clear_disc(painter, badge, ground);
        draw_waiting(painter, badge);
        break;
    case TillState::attention: draw_attention(painter, size, badge, ground); break;
    case TillState::no_reader:
        clear_disc(painter, badge, ground);
        draw_no_reader(painter, badge);
        break;
    }
    // Painting ends before the image is read for the conversion, which returns a copy whose
    // colours are not multiplied by alpha.
    painter.end();
    return image.convertToFormat(QImage::Format_ARGB32);
}

QIcon tray_icon(TillState state) {
    QIcon icon;
    // QPixmap needs a running QGuiApplication, so call this only once the application object
    // exists; draw_icon itself works on a QImage.
    for (const int size : kIconSizes) icon.addPixmap(QPixmap::fromImage(draw_icon(size, state)));
    return icon;
}

} // namespace orvane
