#pragma once

// Qt's own texts (standard buttons such as "U redu" and "Odustani") in
// Croatian, like the rest of the tray.
namespace orvane {

// Installs Qt's Croatian translation into the running application: on
// Windows from the copy built into the program, elsewhere from Qt's
// translations folder. False, and a warning in the log, when there is none.
bool install_qt_translation();

} // namespace orvane
