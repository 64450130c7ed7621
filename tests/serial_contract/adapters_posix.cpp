// The lines of the Linux build: the termios layer on a real pseudo-terminal
// (behind a link, so that a new one can take its place), and the network
// source on loopback, 127.0.0.1 and ::1.
#include <sys/socket.h>

#include <cerrno>
#include <filesystem>

#include "platform/serial_port.hpp"
#include "tests/serial/loopback_server.hpp"
#include "tests/serial/pty.hpp"
#include "tests/serial_contract/line_adapter.hpp"
#include "tests/serial_contract/tcp_line.hpp"
#include "tests/support/temp_dir.hpp"

namespace quorvel::test {
namespace {

namespace fs = std::filesystem;

// Presents a pseudo-terminal to the contract through a symlink, so vanish and comeBack can swap
// the device under a fixed path.
class TermiosLine : public ContractLine {
 public:
  TermiosLine() : pty_(std::make_unique<Pty>()) { fs::create_symlink(pty_->path(), link_); }

  // Only port 0 resolves to the link; every other port gets an empty path.
  std::unique_ptr<SerialLibrary> library() override {
    const std::string link = link_.string();
    return std::make_unique<TermiosSerial>(
        [link](int port) { return port == 0 ? link : std::string(); });
  }
  void write(std::string_view bytes) override { pty_->write(bytes); }
  std::string received() override {
    std::string got;
    char buffer[256];
    // Reads whatever the master holds without waiting, and stops when poll reports nothing or read
    // returns zero or less. After vanish, pty_ is null, so nothing is read.
    for (ssize_t n; pty_ && pty_->master() >= 0;) {
      pollfd p{pty_->master(), POLLIN, 0};
      if (::poll(&p, 1, 0) != 1 || (n = ::read(pty_->master(), buffer, sizeof buffer)) <= 0) break;
      got.append(buffer, static_cast<std::size_t>(n));
    }
    return got;
  }
  // The device goes first and then its link, so the path leads nowhere.
  void vanish() override {
    pty_.reset();
    fs::remove(link_);
  }
  // The new pseudo-terminal takes the same link path, so the library reopens the same name.
  void comeBack() override {
    pty_ = std::make_unique<Pty>();
    fs::create_symlink(pty_->path(), link_);
  }
  bool exclusive() const override { return true; }
  std::int32_t busy() const override { return EBUSY; }
  std::optional<int> deviceReads() const override { return sys_.reads; }
  std::optional<int> openAttempts() const override { return static_cast<int>(sys_.opened.size()); }

 private:
  TempDir dir_;
  // Built from dir_, which is declared first and so is constructed before it.
  fs::path link_ = dir_ / "scale";
  std::unique_ptr<Pty> pty_;
  RecordingSystem sys_;
};

}  // namespace

// Runs the contract on each of three kinds: the pseudo-terminal, and TCP on IPv4 and IPv6
// loopback.
std::vector<LineKind> contractLines() {
  return {
      {"TermiosOnAPseudoTerminal", [] { return std::make_unique<TermiosLine>(); }},
      {"TcpOn127_0_0_1", [] { return std::make_unique<TcpLine<LoopbackServer>>(AF_INET); }},
      {"TcpOnIPv6Loopback", [] { return std::make_unique<TcpLine<LoopbackServer>>(AF_INET6); }},
  };
}

}  // namespace quorvel::test
