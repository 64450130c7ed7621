/*
 * Supplies the computer-name query from the host name, cut to its first label and 15 characters
 * and raised to ASCII capitals, and a desktop-settings call that returns 0.
 */
#include "platform/host.hpp"

#include <unistd.h>

#include <array>

#include "capture/state/ascii.hpp"

namespace quorvel {

std::string networkName(std::string_view hostName) {
  return ascii::raised(hostName.substr(0, hostName.find('.')).substr(0, 15));
}

bool computerNameInto(std::string_view computerName, Text& name, std::uint32_t& size) {
  // The room must hold the name and its terminating zero; when it does not, the name is cleared
  // and size reports the room needed, 9 for "BALANCA1".
  if (computerName.size() + 1 > size) {
    name.clear();
    size = static_cast<std::uint32_t>(computerName.size() + 1);
    return false;
  }
  name = computerName;
  size = static_cast<std::uint32_t>(name.size());
  return true;
}

bool GetComputerNameA(Text& name, std::uint32_t& size) {
  std::array<char, 256> host{};
  if (::gethostname(host.data(), host.size() - 1) != 0) host[0] = '\0';
  return computerNameInto(networkName(host.data()), name, size);
}

std::int32_t SystemDesktopSettings::SystemParametersInfoA(std::uint32_t, std::uint32_t, void*,
                                                          std::uint32_t) {
  return 0;
}

}  // namespace quorvel
