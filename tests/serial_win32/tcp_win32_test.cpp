// Network scales in the Windows build, under Wine, whose sockets are the
// host's: a port that [Portas] makes tcp://HOST:PORT is read through the
// capture from the Linux simulator that run.sh serves on loopback (its address
// in the file "tcp" of QUORVEL_TEST_DIR), a refused one gets the message of a
// port that cannot be opened, and a connection to a server of the test's own
// (Windows Sockets, 127.0.0.1 and ::1) survives the server going and coming.
#include <gtest/gtest.h>
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "platform/system_serial.hpp"
#include "platform/tcp_source.hpp"
#include "scale/capture_step.hpp"
#include "scale/port.hpp"
#include "tests/serial/line.hpp"
#include "tests/support/fakes.hpp"
#include "tests/support/system.hpp"
#include "tests/support/temp_dir.hpp"

namespace quorvel::test {
namespace {

namespace fs = std::filesystem;

// A listening socket on loopback that accepts one client at a time.
class LoopbackServer {
 public:
  explicit LoopbackServer(int family = AF_INET) : family_(family) {
    WSADATA data{};
    ::WSAStartup(MAKEWORD(2, 2), &data);
    listen(0);
  }
  ~LoopbackServer() {
    stop();
    ::WSACleanup();
  }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  u_short port() const { return port_; }
  std::string address() const {
    return std::string("tcp://") + (family_ == AF_INET ? "127.0.0.1" : "[::1]") + ":" +
           std::to_string(port_);
  }
  // Waits up to `seconds` for a client; true when one came.
  bool accept(long seconds = 10) {
    drop();
    fd_set ready;
    FD_ZERO(&ready);
    FD_SET(listener_, &ready);
    timeval wait{seconds, 0};
    if (::select(0, &ready, nullptr, nullptr, &wait) != 1) return false;
    client_ = ::accept(listener_, nullptr, nullptr);
    return client_ != INVALID_SOCKET;
  }
  void write(const std::string& bytes) {
    if (::send(client_, bytes.data(), static_cast<int>(bytes.size()), 0) !=
        static_cast<int>(bytes.size()))
      throw std::runtime_error("send to the client failed");
  }
  void drop() {
    if (client_ != INVALID_SOCKET) ::closesocket(client_);
    client_ = INVALID_SOCKET;
  }
  // Stops listening: connections are refused until listen() again.
  void stop() {
    drop();
    if (listener_ != INVALID_SOCKET) ::closesocket(listener_);
    listener_ = INVALID_SOCKET;
  }
  void listen(u_short port) {
    listener_ = ::socket(family_, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_storage a{};
    int size = 0;
    if (family_ == AF_INET) {
      auto* v4 = reinterpret_cast<sockaddr_in*>(&a);
      v4->sin_family = AF_INET;
      v4->sin_port = htons(port);
      v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      size = sizeof *v4;
    } else {
      auto* v6 = reinterpret_cast<sockaddr_in6*>(&a);
      v6->sin6_family = AF_INET6;
      v6->sin6_port = htons(port);
      v6->sin6_addr = in6addr_loopback;
      size = sizeof *v6;
    }
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), size) != 0 ||
        ::listen(listener_, 4) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &size) != 0)
      throw std::runtime_error("no loopback listener");
    port_ = ntohs(family_ == AF_INET ? reinterpret_cast<sockaddr_in*>(&a)->sin_port
                                     : reinterpret_cast<sockaddr_in6*>(&a)->sin6_port);
  }

 private:
  int family_;
  SOCKET listener_ = INVALID_SOCKET;
  SOCKET client_ = INVALID_SOCKET;
  u_short port_ = 0;
};

std::string simulatorAddress() {
  const char* dir = std::getenv("QUORVEL_TEST_DIR");
  if (dir == nullptr) return {};
  std::ifstream in(std::string("Z:") + dir + "/tcp");
  std::string address;
  std::getline(in, address);
  return address;
}

TEST(Win32Tcp, ANetworkScaleInPortasReachesTheHandOffFile) {
  const std::string scale = simulatorAddress();
  ASSERT_EQ(scale.rfind("tcp://127.0.0.1:", 0), 0u) << scale;
  std::string refused;
  {
    LoopbackServer gone;
    refused = gone.address();
  }
  TempDir folder;
  ScopedConfigHome config(folder.path());
  fs::create_directories(folder / "Quorvel");
  writeFile(folder / "Quorvel" / "quorvel.ini",
            "[Portas]\r\nCOM9=" + scale + "\r\nCOM10=" + refused + "\r\n");
  fs::create_directories(folder / "handoff");
  const auto serial = systemSerial();

  RecordingWindow window;
  CaptureState s;
  s.V_PORTA = 9;
  s.V_VELOCIDADE = 9600;
  s.V_BALANCA = "TOL";
  s.V_PASTA = (folder / "handoff").string();
  s.V_NOME_CPD = "BALANCA1";
  ABRIR_COM(s, *serial, window);
  ASSERT_EQ(s.FLAG_ABERTA, 1) << (window.log.empty() ? "" : window.log.back());
  ASSERT_TRUE(eventually([&] {
    CAPTURA_PESO(s, *serial, window);
    return s.V_PESO > Decimal();
  }));
  EXPECT_EQ(readFile(folder / "handoff" / "quorvel.txt"),
            "[Pesagem.BALANCA1]\r\nAtivo=1\r\nPeso=12.5\r\n");
  FECHAR_COM(s, *serial);

  CaptureState other;
  other.V_PORTA = 10;
  other.V_VELOCIDADE = 9600;
  other.V_BALANCA = "TOL";
  ABRIR_COM(other, *serial, window);
  EXPECT_EQ(other.FLAG_ABERTA, 0);
  EXPECT_EQ(window.log.back(),
            "message(Erro|Erro (10061) ao iniciar  porta COM10: (SETPORT).|stop)");
}

TEST(Win32Tcp, AConnectionSurvivesTheServerGoingAndComingBack) {
  for (const int family : {AF_INET, AF_INET6}) {
    SCOPED_TRACE(family == AF_INET ? "127.0.0.1" : "::1");
    LoopbackServer server(family);
    const std::string address = server.address();
    TcpSource source([&](std::int32_t) { return address; });
    ASSERT_EQ(source.Func012(0, 1), 0);
    ASSERT_TRUE(server.accept());
    EXPECT_EQ(source.Func001(0, 2400, 0, 7, 1), 0);
    server.write(std::string("1\r\0\xff", 4));
    EXPECT_EQ(drain(source, 0, 4), std::string("1\r\0\xff", 4));
    EXPECT_EQ(source.send(0, "\x05"), 0);

    server.write("2\r");
    const u_short port = server.port();
    server.stop();
    EXPECT_EQ(drain(source, 0, 2), "2\r");
    EXPECT_TRUE(eventually([&] { return source.Func062(0) == 0 && source.Func041(0) == -1; }));

    server.listen(port);
    // Reconnected by itself at one of the next calls, as the backoff allows.
    ASSERT_TRUE(eventually([&] {
      source.Func062(0);
      return server.accept(0);
    }));
    server.write("3\r");
    EXPECT_EQ(drain(source, 0, 2), "3\r");
    EXPECT_EQ(source.Func084(0, 1), 0);
  }
}

}  // namespace
}  // namespace quorvel::test
