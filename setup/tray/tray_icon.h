#pragma once

// The tray's icon, drawn in code: the same picture in the tray, in
// orvane.exe and in its installer (installer/make_icon.py packs these).
#include <QIcon>
#include <QImage>

namespace orvane {

// What the icon shows of the till's state.
struct IconLook {
    bool simulated = false;  // no real reader found: grey instead of blue
    bool waiting = false;    // scan reports wait in the outbox: an amber mark

    bool operator==(const IconLook&) const = default;
};

// The icon drawn for `size` × `size` pixels (drawn at each size, not scaled,
// so that 16 px stays sharp).
QImage draw_icon(int size, IconLook look = {});

// The sizes the icon is drawn at.
inline constexpr int kIconSizes[] = {16, 24, 32, 48};

// All of kIconSizes in one icon.
QIcon tray_icon(IconLook look = {});

} // namespace orvane
