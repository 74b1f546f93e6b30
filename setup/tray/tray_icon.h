#pragma once

// The tray's icon, drawn in code: the same picture in the tray, in
// orvane.exe and in its installer (installer/make_icon.py packs the ready one).
#include "setup/tray/texts/till_state.h"

#include <QIcon>
#include <QImage>

namespace orvane {

// The icon drawn for `size` × `size` pixels (drawn at each size, not scaled,
// so that 16 px stays sharp). Each state but ready adds a badge of its own
// shape and brightness, so that the states tell apart without their colours:
// waiting a clock, attention a warning triangle, no reader a cross (on grey).
QImage draw_icon(int size, TillState state = TillState::ready);

// The sizes the icon is drawn at.
inline constexpr int kIconSizes[] = {16, 24, 32, 48};

// All of kIconSizes in one icon.
QIcon tray_icon(TillState state = TillState::ready);

} // namespace orvane
