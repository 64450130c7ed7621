// The lines of the Windows build, under Wine: the Win32 layer on COM1, which
// run.sh maps to a pseudo-terminal whose far end a relay serves through files
// in QUORVEL_TEST_DIR, and the network source on loopback, 127.0.0.1 and ::1.
//
// The relay's files: the test puts bytes for the scale in "out" (renamed into
// place whole) and the relay writes them and removes the file; what the scale
// receives is appended to "in"; "unplug" and "plug" pull the line out and put
// a new one behind the same name, the relay removing each file once done.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "platform/serial_port_win32.hpp"
#include "tests/serial/line.hpp"
#include "tests/serial_contract/line_adapter.hpp"
#include "tests/serial_contract/tcp_line.hpp"
#include "tests/serial_win32/loopback_server.hpp"

namespace quorvel::test {
namespace {

namespace fs = std::filesystem;

class Win32Line : public ContractLine {
 public:
  Win32Line() {
    const char* dir = std::getenv("QUORVEL_TEST_DIR");
    if (dir != nullptr) dir_ = fs::path(std::string("Z:") + dir);
  }

  std::unique_ptr<SerialLibrary> library() override { return std::make_unique<Win32Serial>(); }
  void write(std::string_view bytes) override {
    {
      std::ofstream out(dir_ / "out.part", std::ios::binary);
      out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    fs::rename(dir_ / "out.part", dir_ / "out");
    done("out");
  }
  std::string received() override {
    std::ifstream in(dir_ / "in", std::ios::binary);
    in.seekg(static_cast<std::streamoff>(read_));
    std::string got{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    read_ += got.size();
    return got;
  }
  void vanish() override { ask("unplug"); }
  void comeBack() override { ask("plug"); }
  bool exclusive() const override { return true; }
  std::int32_t busy() const override { return ERROR_ACCESS_DENIED; }

 private:
  void ask(const char* name) {
    std::ofstream(dir_ / name).put('1');
    done(name);
  }
  // Waits up to 10 s for the relay to take the file `name`.
  void done(const char* name) {
    eventually([&] { return !fs::exists(dir_ / name); });
  }

  fs::path dir_;
  std::size_t read_ = 0;
};

}  // namespace

std::vector<LineKind> contractLines() {
  return {
      {"Win32OnAPseudoTerminalAsCOM1", [] { return std::make_unique<Win32Line>(); }},
      {"TcpOn127_0_0_1", [] { return std::make_unique<TcpLine<LoopbackServer>>(AF_INET); }},
      {"TcpOnIPv6Loopback", [] { return std::make_unique<TcpLine<LoopbackServer>>(AF_INET6); }},
  };
}

}  // namespace quorvel::test
