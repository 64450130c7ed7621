// Network scales in the Windows build, under Wine, whose sockets are the
// host's: a port that [Portas] makes tcp://HOST:PORT is read through the
// capture from the Linux simulator that run.sh serves on loopback (its address
// in the file "tcp" of QUORVEL_TEST_DIR), and a refused one gets the message
// of a port that cannot be opened, once, and is read without a restart when
// its device listens 5 s later. The source's own contract, over Windows
// Sockets, is in tests/serial_contract.
#include <gtest/gtest.h>
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#include <ws2tcpip.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/system_serial.hpp"
#include "platform/tcp_source.hpp"
#include "scale/capture_step.hpp"
#include "scale/port.hpp"
#include "tests/serial/line.hpp"
#include "tests/serial_win32/loopback_server.hpp"
#include "tests/support/fakes.hpp"
#include "tests/support/handoff_capture.hpp"
#include "tests/support/system.hpp"
#include "tests/support/temp_dir.hpp"

namespace quorvel::test {
namespace {

namespace fs = std::filesystem;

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
  LoopbackServer late;
  const std::string refused = late.address();
  late.stop();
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
    CAPTURA_PESO(s, *serial, window, quorvel::test::withHandOff(window));
    return s.V_PESO > Decimal();
  }));
  EXPECT_EQ(readFile(folder / "handoff" / "quorvel.txt"),
            "[Pesagem.BALANCA1]\r\nAtivo=1\r\nPeso=12.5\r\n");
  FECHAR_COM(s, *serial);

  CaptureState other;
  other.V_PORTA = 10;
  other.V_VELOCIDADE = 9600;
  other.V_BALANCA = "TOL";
  other.V_PASTA = (folder / "handoff").string();
  other.V_NOME_CPD = "BALANCA2";
  window.log.clear();
  ABRIR_COM(other, *serial, window);
  const std::vector<std::string> told{
      "message(Erro|Erro (10061) ao iniciar  porta COM10: (SETPORT).|stop)"};
  EXPECT_EQ(window.log, told);
  EXPECT_EQ(other.FLAG_ABERTA, 1);
  const auto listening = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < listening) {
    CAPTURA_PESO(other, *serial, window);
    Sleep(50);
  }
  late.listen(late.port());
  bool accepted = false;
  ASSERT_TRUE(eventually([&] {
    CAPTURA_PESO(other, *serial, window);
    if (!accepted && (accepted = late.accept(0))) late.write("012.50\r");
    return other.V_PESO == Decimal::parse("12.5");
  }));
  std::erase(window.log, "display");
  EXPECT_EQ(window.log, told);
  FECHAR_COM(other, *serial);
}

}  // namespace
}  // namespace quorvel::test
