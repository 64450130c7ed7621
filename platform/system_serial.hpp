#pragma once
// The serial library of the system the program is built for: a PortRouter that
// sends ports configured as "tcp://HOST:PORT" to the network source and the
// others to serialDevices(). Never null.
#include <memory>

#include "platform/serial_library.hpp"

namespace quorvel {

std::unique_ptr<SerialLibrary> systemSerial();

// The system's serial layer alone: the termios layer on Linux (TermiosSerial),
// the Win32 layer on Windows (Win32Serial), each with its own device naming.
std::unique_ptr<SerialLibrary> serialDevices();

}  // namespace quorvel
