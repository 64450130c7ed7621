#include "platform/serial_port.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "platform/port_router.hpp"
#include "platform/system_serial.hpp"
#include "profile/paths.hpp"

namespace quorvel {

namespace {

// The kernel's termios2 (the generic layout of x86, ARM and RISC-V), spelt out
// here because <asm/termbits.h> cannot share a translation unit with
// <termios.h>. It carries any speed in bits per second.
struct Termios2 {
  tcflag_t c_iflag;
  tcflag_t c_oflag;
  tcflag_t c_cflag;
  tcflag_t c_lflag;
  cc_t c_line;
  cc_t c_cc[19];
  speed_t c_ispeed;
  speed_t c_ospeed;
};
static_assert(sizeof(Termios2) == 44);
constexpr unsigned long kGetTermios2 = _IOR('T', 0x2A, Termios2);  // TCGETS2
constexpr unsigned long kSetTermios2 = _IOW('T', 0x2B, Termios2);  // TCSETS2
static_assert(kGetTermios2 == 0x802C542AUL);
constexpr tcflag_t kKernelSpeedMask = 0x100F;  // CBAUD
constexpr tcflag_t kOtherSpeed = 0x1000;       // BOTHER
constexpr unsigned kInputSpeedShift = 16;      // IBSHIFT

// Unix98 pseudo-terminal slaves.
constexpr unsigned kPtySlaveMajorFirst = 136;
constexpr unsigned kPtySlaveMajorLast = 143;

struct SpeedCode {
  std::int32_t bits;
  speed_t code;
};
constexpr SpeedCode kSpeeds[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},
    {150, B150},         {200, B200},         {300, B300},         {600, B600},
    {1200, B1200},       {1800, B1800},       {2400, B2400},       {4800, B4800},
    {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
    {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
    {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
    {3500000, B3500000}, {4000000, B4000000},
};

std::optional<speed_t> standardSpeed(std::int32_t bits) {
  for (const auto& s : kSpeeds)
    if (s.bits == bits) return s.code;
  return std::nullopt;
}

bool isPseudoTerminal(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return false;
  const unsigned m = ::major(st.st_rdev);
  return m >= kPtySlaveMajorFirst && m <= kPtySlaveMajorLast;
}

bool deviceGone(int error) {
  return error == EIO || error == ENXIO || error == ENODEV || error == EPIPE || error == EBADF;
}

const SerialSystem kReal{
    [](const char* path, int flags) { return ::open(path, flags); },
    ::close,
    ::read,
    ::write,
    ::flock,
    [](int fd, unsigned long request, void* argument) { return ::ioctl(fd, request, argument); },
    ::tcgetattr,
    [](int fd, const termios* settings) { return ::tcsetattr(fd, TCSANOW, settings); },
    std::chrono::steady_clock::now,
};

SerialSystem active = kReal;

}  // namespace

const SerialSystem& realSerialSystem() {
  return kReal;
}
SerialSystem& serialSystem() {
  return active;
}

namespace {

int openExclusive(const std::string& path, int& fd) {
  int f;
  do f = serialSystem().open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  while (f < 0 && errno == EINTR);
  if (f < 0) return errno;
  // flock keeps out other processes whatever their privileges; TIOCEXCL also
  // keeps out programs that open the device without taking the lock.
  int r;
  do r = serialSystem().flock(f, LOCK_EX | LOCK_NB);
  while (r < 0 && errno == EINTR);
  if (r < 0) {
    const int e = errno == EWOULDBLOCK ? EBUSY : errno;
    serialSystem().close(f);
    return e;
  }
  if (serialSystem().ioctl(f, TIOCEXCL, nullptr) < 0) {
    const int e = errno;
    serialSystem().close(f);
    return e;
  }
  fd = f;
  return 0;
}

void closeDevice(int fd) {
  // The exclusive flag belongs to the terminal and would outlive our descriptor.
  serialSystem().ioctl(fd, TIOCNXCL, nullptr);
  serialSystem().close(fd);
}

int setUp(int fd, const LineSettings& s) {
  termios t{};
  if (serialSystem().tcgetattr(fd, &t) < 0) return errno;
  ::cfmakeraw(&t);
  t.c_cflag |= CLOCAL | CREAD;
  t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
  static constexpr tcflag_t kSizes[] = {CS5, CS6, CS7, CS8};
  t.c_cflag |= kSizes[static_cast<std::size_t>(s.dataBits - 5)];
  if (s.parity != 0) t.c_cflag |= PARENB;
  if (s.parity == 1) t.c_cflag |= PARODD;
  if (s.stopBits == 2) t.c_cflag |= CSTOPB;
  // With O_NONBLOCK, VMIN 1 makes an empty line answer EAGAIN, so that a read
  // of 0 bytes means a hang-up.
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  const auto code = standardSpeed(s.speed);
  if (::cfsetspeed(&t, code.value_or(B38400)) < 0) return EINVAL;
  if (serialSystem().tcsetattr(fd, &t) < 0) {
    // glibc answers EINVAL when what took differs from what was asked, which a
    // pseudo-terminal that keeps 8 bits does once it is raw: judge the read-back.
    if (errno != EINVAL || !isPseudoTerminal(fd)) return errno;
  }

  if (!code) {
    Termios2 t2{};
    if (serialSystem().ioctl(fd, kGetTermios2, &t2) < 0) return errno;
    t2.c_cflag &= ~(kKernelSpeedMask | (kKernelSpeedMask << kInputSpeedShift));
    t2.c_cflag |= kOtherSpeed | (kOtherSpeed << kInputSpeedShift);
    t2.c_ispeed = static_cast<speed_t>(s.speed);
    t2.c_ospeed = static_cast<speed_t>(s.speed);
    if (serialSystem().ioctl(fd, kSetTermios2, &t2) < 0) return errno;
  }

  // tcsetattr succeeds when any part of the change took; read back what did.
  termios back{};
  if (serialSystem().tcgetattr(fd, &back) < 0) return errno;
  constexpr tcflag_t kFraming = CSIZE | PARENB | PARODD;
  const tcflag_t differs = (back.c_cflag ^ t.c_cflag) & (kFraming | CSTOPB);
  if (code && ::cfgetospeed(&back) != *code) return EINVAL;
  // A pseudo-terminal keeps 8 bits without parity whatever it is told.
  if (differs != 0 && ((differs & ~kFraming) != 0 || !isPseudoTerminal(fd))) return EINVAL;
  return 0;
}

}  // namespace

TermiosPort::~TermiosPort() {
  if (fd >= 0) closeDevice(fd);
}

std::string TermiosSerial::configuredDevice(int port) {
  return systemName(configuredPort(port));
}

TermiosSerial::TermiosSerial() : TermiosSerial(configuredDevice) {}

TermiosSerial::TermiosSerial(DeviceMap devices)
    : BufferedSerial({EBADF, EBUSY, EINVAL}), devices_(std::move(devices)) {}

std::unique_ptr<TermiosSerial::Port> TermiosSerial::claim(std::int32_t port, std::int32_t& error) {
  auto p = std::make_unique<Port>();
  p->path = devices_(port);
  if (p->path.empty()) p->path = "/dev/ttyS" + std::to_string(port);
  error = openExclusive(p->path, p->fd);
  if (error != 0) return nullptr;
  return p;
}

std::int32_t TermiosSerial::apply(Port& p, const LineSettings& settings) {
  return setUp(p.fd, settings);
}

void TermiosSerial::lose(Port& p) {
  closeDevice(p.fd);
  p.fd = -1;
  p.reopening.lost(serialSystem().now());
}

void TermiosSerial::lookAgain(Port& p) {
  if (!p.reopening.due(serialSystem().now())) return;
  int fd = -1;
  if (openExclusive(p.path, fd) == 0 && (!p.settings || setUp(fd, *p.settings) == 0)) {
    p.fd = fd;
    return;
  }
  if (fd >= 0) closeDevice(fd);
  p.reopening.failed(serialSystem().now());
}

std::size_t TermiosSerial::read(Port& p, std::span<unsigned char> room) {
  for (;;) {
    const ssize_t n = serialSystem().read(p.fd, room.data(), room.size());
    if (n > 0) return static_cast<std::size_t>(n);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || deviceGone(errno)) lose(p);
    return 0;
  }
}

std::int32_t TermiosSerial::send(std::int32_t port, std::string_view bytes) {
  Port* p = claimed(port);
  if (!p) return EBADF;
  while (!bytes.empty() && p->fd >= 0) {
    const ssize_t n = serialSystem().write(p->fd, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;  // the line is full
    if (n < 0 && deviceGone(errno)) {
      lose(*p);
      return 0;
    }
    return n < 0 ? errno : 0;
  }
  return 0;
}

std::unique_ptr<SerialLibrary> serialDevices() {
  return std::make_unique<TermiosSerial>();
}

}  // namespace quorvel
