#pragma once

#include <string_view>

namespace orvane {

// The tty names a reader can take on Linux: ttyS*, ttyUSB*, ttyACM*, ttyAMA*,
// rfcomm*; a device path or a bare name.
bool reader_port_name(std::string_view device);

} // namespace orvane
