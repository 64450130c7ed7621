#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "platform/serial_port.hpp"
#include "tools/quorvel-scan/ports.hpp"

namespace quorvel::scan {
namespace {

namespace fs = std::filesystem;

// A /dev/ttyS device answers as a port when its terminal settings can be read;
// the kernel makes the nodes of absent UARTs too, which fail with EIO.
bool answers(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  // An open that is refused because another program holds the device, or because permission is
  // lacking, still shows a node that exists, so it counts as a port. Any other failure does not.
  if (fd < 0) return errno == EBUSY || errno == EACCES;
  termios t{};
  const bool ok = ::tcgetattr(fd, &t) == 0;
  ::close(fd);
  return ok;
}

std::vector<std::string> named(const std::string& folder, const std::string& prefix) {
  std::vector<std::string> found;
  std::error_code e;
  // The error_code form turns a missing folder, such as /dev/serial/by-id when no USB serial
  // device is present, into an empty list instead of an exception.
  for (const auto& entry : fs::directory_iterator(folder, e)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(prefix, 0) == 0) found.push_back(entry.path().string());
  }
  // Sorting by full path as plain strings keeps the listing stable between runs, though ttyS10
  // sorts before ttyS2.
  std::sort(found.begin(), found.end());
  return found;
}

bool samePlace(const std::string& a, const std::string& b) {
  std::error_code e;
  // equivalent() matches a by-id symlink, or any other path, to the same file. On error it gives
  // false and e is ignored, so a missing path matches only by equal text.
  return a == b || fs::equivalent(a, b, e);
}

class TermiosKept final : public KeptSettings {
 public:
  TermiosKept(std::string device, const termios& t) : device_(std::move(device)), kept_(t) {}
  void restore() override {
    // Only the first call acts.
    if (done_) return;
    done_ = true;
    const int fd = ::open(device_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    // A device that cannot be opened now keeps whatever settings it has.
    if (fd < 0) return;
    ::tcsetattr(fd, TCSANOW, &kept_);
    ::close(fd);
  }

 private:
  std::string device_;
  termios kept_;
  bool done_ = false;
};

}  // namespace

std::string deviceOf(unsigned com, const std::vector<std::pair<unsigned, std::string>>& portas) {
  for (const auto& [n, value] : portas)
    if (n == com && !value.empty()) return value;
  return "/dev/ttyS" + std::to_string(com - 1);
}

std::vector<SystemPort> systemPorts(const std::vector<std::pair<unsigned, std::string>>& portas) {
  std::vector<std::string> devices;
  for (const std::string& d : named("/dev", "ttyS"))
    if (answers(d)) devices.push_back(d);
  for (const char* prefix : {"ttyUSB", "ttyACM"})
    for (const std::string& d : named("/dev", prefix)) devices.push_back(d);
  for (const std::string& d : named("/dev/serial/by-id", "")) devices.push_back(d);

  std::vector<SystemPort> ports;
  for (const std::string& d : devices) {
    SystemPort p{0, d};
    // When several [Portas] lines name the same device, the last one wins.
    for (const auto& [n, value] : portas)
      if (!value.empty() && samePlace(value, d)) p.com = n;
    if (p.com == 0 && d.rfind("/dev/ttyS", 0) == 0) {
      const std::string number = d.substr(9);
      if (!number.empty() && number.size() < 4 &&
          std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        // Example: /dev/ttyS3 gives the digits "3" and COM4. The limit of three digits keeps the
        // number small.
        const unsigned n = static_cast<unsigned>(std::stoul(number)) + 1;
        // A [Portas] line sends that COM number elsewhere.
        if (deviceOf(n, portas) == d) p.com = n;
      }
    }
    ports.push_back(p);
  }
  return ports;
}

std::unique_ptr<KeptSettings> keepSettings(const std::string& device) {
  const int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return nullptr;
  termios t{};
  const bool ok = ::tcgetattr(fd, &t) == 0;
  ::close(fd);
  if (!ok) return nullptr;
  return std::make_unique<TermiosKept>(device, t);
}

std::unique_ptr<SerialLibrary> serialLayer(std::function<std::string(std::int32_t)> devices) {
  return std::make_unique<TermiosSerial>(
      [devices = std::move(devices)](int port) { return devices(port); });
}

bool deviceThere(const std::string& device) {
  struct stat st {};
  return ::stat(device.c_str(), &st) == 0;
}

bool deviceGoneNow(const std::string& device) {
  return !deviceThere(device);
}

}  // namespace quorvel::scan
