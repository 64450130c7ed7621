// Network scales: the tcp:// values of [Portas], the network source through
// real loopback sockets (a server of the test's own, on 127.0.0.1 and ::1),
// through ser2net bridging a pseudo-terminal as a serial device server does,
// and the router that puts it behind the program's serial library.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/port_router.hpp"
#include "platform/system_serial.hpp"
#include "platform/tcp_source.hpp"
#include "pty.hpp"
#include "scale/capture_step.hpp"
#include "scale/port.hpp"
#include "tests/serial/loopback_server.hpp"
#include "tests/support/fakes.hpp"
#include "tests/support/handoff_capture.hpp"
#include "tests/support/scoped_calls.hpp"
#include "tests/support/simulator.hpp"
#include "tests/support/temp_dir.hpp"

namespace quorvel::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TcpSource::AddressMap onlyPort0(std::string value) {
  return [value](std::int32_t port) { return port == 0 ? value : std::string(); };
}

// The real socket calls on a clock that the test moves, with attempts run at
// once on the caller's thread, so that the pauses between them can be counted.
// One at a time.
class SteppedSystem {
 public:
  SteppedSystem() {
    stepped = this;
    TcpSystem& calls = tcpSystem();
    calls.now = [] { return stepped->clock; };
    calls.background = [](std::function<void()> job) {
      ++stepped->attempts;
      job();
    };
  }
  ~SteppedSystem() { stepped = nullptr; }
  SteppedSystem(const SteppedSystem&) = delete;
  SteppedSystem& operator=(const SteppedSystem&) = delete;

  std::chrono::steady_clock::time_point clock = std::chrono::steady_clock::now();
  int attempts = 0;

 private:
  static inline SteppedSystem* stepped = nullptr;
  ScopedCalls<TcpSystem> restore_{tcpSystem()};
};

// Connections that hang until the test lets them through, as a host that does
// not answer does; attempts run on real threads. One at a time.
class HangingSystem {
 public:
  HangingSystem() {
    hanging = this;
    TcpSystem& calls = tcpSystem();
    calls.connect = [](const TcpAddress& address, std::chrono::milliseconds timeout,
                       std::int32_t& error) {
      HangingSystem& sys = *hanging;
      std::unique_lock<std::mutex> hold(sys.lock);
      ++sys.started;
      sys.changed.notify_all();
      sys.changed.wait(hold, [&] { return sys.open; });
      hold.unlock();
      return realTcpSystem().connect(address, timeout, error);
    };
    calls.close = [](TcpSystem::Socket socket) {
      realTcpSystem().close(socket);
      HangingSystem& sys = *hanging;
      const std::lock_guard<std::mutex> hold(sys.lock);
      ++sys.closed;
      sys.changed.notify_all();
    };
  }
  ~HangingSystem() { hanging = nullptr; }
  HangingSystem(const HangingSystem&) = delete;
  HangingSystem& operator=(const HangingSystem&) = delete;

  std::mutex lock;
  std::condition_variable changed;
  bool open = false;
  int started = 0;
  int closed = 0;

 private:
  static inline HangingSystem* hanging = nullptr;
  ScopedCalls<TcpSystem> restore_{tcpSystem()};
};

TEST(TcpAddress, ParsesTheValuesOfPortas) {
  struct Case {
    const char* value;
    const char* host;
    const char* port;
    bool literal6;
  };
  for (const Case& c : {
           Case{"tcp://127.0.0.1:4001", "127.0.0.1", "4001", false},
           Case{"TCP://Balanca-01.local:23", "Balanca-01.local", "23", false},
           Case{"tcp://indicador_2:65535", "indicador_2", "65535", false},
           Case{"tcp://[::1]:10001", "::1", "10001", true},
           Case{"tcp://[fe80::1%eth0]:4001", "fe80::1%eth0", "4001", true},
           Case{"tcp://[::ffff:192.168.0.5]:1", "::ffff:192.168.0.5", "1", true},
           Case{"tcp://host:00080", "host", "80", false},
       }) {
    SCOPED_TRACE(c.value);
    EXPECT_TRUE(isTcpAddress(c.value));
    EXPECT_EQ(parseTcpAddress(c.value), (TcpAddress{c.host, c.port, c.literal6}));
  }
}

TEST(TcpAddress, RefusesValuesThatNameNoAddress) {
  for (const char* value : {
           "tcp://host",         // no port
           "tcp://host:",        // empty port
           "tcp://host:0",       // port 0
           "tcp://host:65536",   // past the last port
           "tcp://host:123456",  // too long
           "tcp://host:+80",
           "tcp://host:-1",
           "tcp://host:8O",
           "tcp://host:80/",
           "tcp://host:80 x",
           "tcp://:4001",             // no host
           "tcp://ho st:4001",        // a blank in the host
           "tcp://host/x:4001",       // a path
           "tcp://user@host:4001",    // no user part
           "tcp://::1:4001",          // IPv6 without brackets
           "tcp://[::1]",             // brackets, no port
           "tcp://[::1]4001",         // no colon after the bracket
           "tcp://[::1:4001",         // no closing bracket
           "tcp://[]:4001",           // empty brackets
           "tcp://[host]:4001",       // a name in brackets
           "tcp://[127.0.0.1]:4001",  // IPv4 in brackets
           "tcp://[fe80::1%]:4001",   // empty zone
           "tcp://",
       }) {
    SCOPED_TRACE(value);
    EXPECT_TRUE(isTcpAddress(value));
    EXPECT_EQ(parseTcpAddress(value), std::nullopt);
  }
  for (const char* value : {"", "/dev/ttyUSB0", "tcp:/host:1", "udp://host:1", "tcp:host:1"}) {
    SCOPED_TRACE(value);
    EXPECT_FALSE(isTcpAddress(value));
    EXPECT_EQ(parseTcpAddress(value), std::nullopt);
  }
  // A value that names no address is refused at the claim, as a serial port
  // that cannot be opened.
  TcpSource source(onlyPort0("tcp://[::1]"));
  EXPECT_EQ(source.Func012(0, 1), EINVAL);
  EXPECT_EQ(source.Func062(0), 0);
  EXPECT_EQ(source.Func001(0, 9600, 0, 8, 1), EBADF);
  EXPECT_EQ(source.Func012(-1, 1), EINVAL);
}

TEST(TcpSource, AFloodIsReadInBoundedSlices) {
  LoopbackServer server;
  TcpSource source(onlyPort0("tcp://localhost:" + std::to_string(server.port())));
  ASSERT_EQ(source.Func012(0, 1), 0);
  ASSERT_TRUE(server.accept());
  std::string flood(1 << 20, '7');
  std::thread writer([&] { server.write(flood); });
  std::size_t got = 0;
  std::int32_t most = 0;
  ASSERT_TRUE(eventually([&] {
    const std::int32_t waiting = source.Func062(0);
    most = std::max(most, waiting);
    for (std::int32_t n = 0; n < waiting; ++n) got += source.Func041(0) == '7' ? 1u : 0u;
    return got == flood.size();
  }));
  writer.join();
  EXPECT_EQ(most, static_cast<std::int32_t>(TcpSource::kBufferSize));
}

// A device server that is not up yet when the workstation starts (after a
// power cut): the refusal is shown once, as a port that cannot be opened, and
// the weight comes without a restart once the device listens, 5 s later.
TEST(TcpSource, ADeviceRefusingAtStartIsReadOnceItListens) {
  LoopbackServer server;
  const std::uint16_t port = server.port();
  server.stop();
  const std::string address = "tcp://127.0.0.1:" + std::to_string(port);
  PortRouter serial([&](std::int32_t p) { return p == 2 ? address : std::string(); },
                    std::make_unique<ScriptedSerial>(),
                    std::make_unique<TcpSource>([&](std::int32_t) { return address; }));
  RecordingWindow window;
  CaptureState s;
  s.V_PORTA = 3;
  s.V_BALANCA = "TOL";
  s.V_VELOCIDADE = 9600;
  TempDir handOff;
  s.V_PASTA = handOff.path().string();
  ABRIR_COM(s, serial, window);
  const std::vector<std::string> told{
      "message(Erro|Erro (111) ao iniciar  porta COM3: (SETPORT).|stop)"};
  EXPECT_EQ(window.log, told);
  EXPECT_EQ(s.FLAG_ABERTA, 1);
  EXPECT_EQ(s.V_ERRO, 0);

  const auto listening = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < listening) {
    CAPTURA_PESO(s, serial, window);
    std::this_thread::sleep_for(50ms);
  }
  server.listen(port);
  bool accepted = false;
  ASSERT_TRUE(eventually([&] {
    CAPTURA_PESO(s, serial, window);
    if (!accepted && (accepted = server.accept(0))) server.write("012.50\r");
    return s.V_PESO == Decimal::parse("12.5");
  }));
  window.log.erase(std::remove(window.log.begin(), window.log.end(), "display"), window.log.end());
  EXPECT_EQ(window.log, told);
  FECHAR_COM(s, serial);
}

// What cannot come right by waiting stays an error until the next start: a
// value that is no address, and a name that does not exist (injected, since
// this machine's resolver may not answer for a name at once).
TEST(TcpSource, ANameThatDoesNotExistIsNotTriedAgain) {
  ScopedCalls<TcpSystem> restore(tcpSystem());
  tcpSystem().connect = [](const TcpAddress&, std::chrono::milliseconds, std::int32_t& error) {
    error = tcpErrors().notFound;
    return TcpSystem::kNoSocket;
  };
  for (const std::string value : {"tcp://balanca-7.invalid:4001", "tcp://balanca-7"}) {
    SCOPED_TRACE(value);
    PortRouter serial([&](std::int32_t) { return value; }, std::make_unique<ScriptedSerial>(),
                      std::make_unique<TcpSource>([&](std::int32_t) { return value; }));
    RecordingWindow window;
    CaptureState s;
    s.V_PORTA = 3;
    s.V_BALANCA = "TOL";
    s.V_VELOCIDADE = 9600;
    ABRIR_COM(s, serial, window);
    EXPECT_EQ(s.FLAG_ABERTA, 0);
    EXPECT_EQ(s.V_ERRO, 1);
    EXPECT_FALSE(serial.keepsTrying(2));
    ASSERT_EQ(window.log.size(), 1u);
    EXPECT_THAT(window.log.front(), ::testing::HasSubstr("porta COM3: (SETPORT)."));
  }
}

TEST(TcpSource, ReconnectsWithTheGrowingPauseAfterADropAndRefusals) {
  LoopbackServer server;
  SteppedSystem sys;
  TcpSource source(onlyPort0(server.address()));
  ASSERT_EQ(source.Func012(0, 1), 0);
  ASSERT_TRUE(server.accept());
  server.write("1\r");
  EXPECT_EQ(drain(source, 0, 2), "1\r");

  // The server goes away: bytes sent before the drop are still read, then the
  // line reads as empty and nothing is tried before a quarter second.
  server.write("2\r");
  server.stop();
  EXPECT_EQ(drain(source, 0, 2), "2\r");
  ASSERT_TRUE(eventually([&] { return source.Func062(0) == 0 && source.Func041(0) == -1; }));
  const int before = sys.attempts;
  const auto pauseOf = [&](std::chrono::milliseconds expected) {
    sys.clock += expected - 1ms;
    source.Func062(0);
    const int early = sys.attempts;
    sys.clock += 1ms;
    source.Func062(0);
    return early == sys.attempts - 1;
  };
  // Each refusal doubles the pause, up to ten seconds.
  for (const auto pause : {250ms, 500ms, 1000ms, 2000ms, 4000ms, 8000ms, 10000ms, 10000ms})
    EXPECT_TRUE(pauseOf(pause)) << pause.count();
  EXPECT_EQ(sys.attempts - before, 8);

  // Back on the same port: the next attempt connects and reading resumes.
  server.listen(server.port());
  sys.clock += 10s;
  EXPECT_EQ(source.Func062(0), 0);
  ASSERT_TRUE(server.accept());
  server.write("3\r");
  EXPECT_EQ(drain(source, 0, 2), "3\r");
}

TEST(TcpSource, AHostThatDoesNotAnswerNeverHoldsACall) {
  LoopbackServer server;
  HangingSystem sys;
  TcpSource source(onlyPort0(server.address()), 0ms);
  // The claim does not wait for the connection; queries find nothing meanwhile.
  ASSERT_EQ(source.Func012(0, 1), 0);
  for (int tick = 0; tick < 20; ++tick) {
    EXPECT_EQ(source.Func062(0), 0);
    EXPECT_EQ(source.Func041(0), -1);
    EXPECT_EQ(source.send(0, "\x05"), 0);
  }
  {
    std::unique_lock<std::mutex> hold(sys.lock);
    ASSERT_TRUE(sys.changed.wait_for(hold, 10s, [&] { return sys.started == 1; }));
    sys.open = true;
  }
  sys.changed.notify_all();
  ASSERT_TRUE(server.accept());
  server.write("4\r");
  EXPECT_EQ(drain(source, 0, 2), "4\r");
  EXPECT_EQ(sys.started, 1);

  // A release while an attempt hangs leaves that attempt to close its socket.
  {
    const std::lock_guard<std::mutex> hold(sys.lock);
    sys.open = false;
  }
  server.drop();
  ASSERT_TRUE(eventually([&] {
    source.Func062(0);
    const std::lock_guard<std::mutex> hold(sys.lock);
    return sys.started == 2;
  }));
  EXPECT_EQ(source.Func084(0, 1), 0);
  {
    const std::lock_guard<std::mutex> hold(sys.lock);
    sys.open = true;
  }
  sys.changed.notify_all();
  ASSERT_TRUE(server.accept());
  EXPECT_TRUE(server.clientClosed());
  // The attempt's thread is done with the system before the test ends it.
  std::unique_lock<std::mutex> hold(sys.lock);
  EXPECT_TRUE(sys.changed.wait_for(hold, 10s, [&] { return sys.closed == 2; }));
}

TEST(PortRouter, SendsTcpPortsToTheNetworkAndOthersToTheSerialLayer) {
  LoopbackServer server;
  auto devices = std::make_unique<ScriptedSerial>();
  ScriptedSerial& serial = *devices;
  serial.feed("x");
  const auto values = [&](std::int32_t port) {
    return port == 1 ? "Tcp://127.0.0.1:" + std::to_string(server.port()) : "/dev/ttyUSB0";
  };
  PortRouter router(values, std::move(devices), std::make_unique<TcpSource>(values));
  ASSERT_EQ(router.Func012(1, 7), 0);
  ASSERT_TRUE(server.accept());
  EXPECT_EQ(router.Func001(1, 9600, 0, 8, 1), 0);
  ASSERT_EQ(router.Func012(0, 7), 0);
  EXPECT_EQ(router.Func001(0, 9600, 0, 8, 1), 0);
  server.write("5\r");
  EXPECT_EQ(drain(router, 1, 2), "5\r");
  EXPECT_EQ(router.Func041(0), 'x');
  // Request bytes go the same way.
  EXPECT_EQ(router.send(1, "\x05"), 0);
  EXPECT_EQ(server.read(1), "\x05");
  EXPECT_EQ(router.send(0, "\x05"), 0);
  EXPECT_EQ(serial.sent, "\x05");
  EXPECT_EQ(router.Func084(1, 7), 0);
  EXPECT_EQ(router.Func084(0, 7), 0);
  EXPECT_THAT(serial.calls,
              ::testing::ElementsAre("Func012(0,7)", "Func001(0,9600,0,8,1)", "Func084(0,7)"));
  // Released, the port goes where the configuration sends it at its next claim.
  EXPECT_EQ(router.Func062(1), 0);
  EXPECT_EQ(router.Func012(1, 7), 0);
  ASSERT_TRUE(server.accept());
}

// ser2net, bridging a pseudo-terminal to a TCP port on loopback as a serial
// device server bridges a scale's line to the plant network.
class Ser2net {
 public:
  Ser2net(const std::string& device, std::uint16_t port, const fs::path& folder) {
    const std::string config = "connection: &scale\n  accepter: tcp,127.0.0.1," +
                               std::to_string(port) + "\n  connector: serialdev," + device +
                               ",9600n81,local\n";
    const std::string pidFile = (folder / "ser2net.pid").string();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execlp("ser2net", "ser2net", "-n", "-u", "-P", pidFile.c_str(), "-Y", config.c_str(),
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~Ser2net() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Ser2net(const Ser2net&) = delete;
  Ser2net& operator=(const Ser2net&) = delete;

 private:
  pid_t pid_ = -1;
};

TEST(TcpSource, ReadsAScaleBehindSer2netThroughTheCapture) {
  TempDir dir;
  std::uint16_t port;
  {
    LoopbackServer probe;
    port = probe.port();
  }
  Pty pty;
  Ser2net bridge(pty.path(), port, dir.path());
  ScopedEnv config("XDG_CONFIG_HOME", dir.path().string());
  fs::create_directories(dir / "quorvel");
  writeFile(dir / "quorvel" / "quorvel.ini",
            "[Portas]\r\nCOM2=tcp://127.0.0.1:" + std::to_string(port) + "\r\n");
  fs::create_directories(dir / "handoff");
  const auto serial = systemSerial();
  RecordingWindow window;
  CaptureState s;
  s.V_PORTA = 2;
  s.V_BALANCA = "TOL";
  s.V_VELOCIDADE = 9600;
  s.V_NOME_CPD = "BALANCA1";
  s.V_PASTA = (dir / "handoff").string();
  // ser2net may still be starting: a refusal is tried again by itself.
  ABRIR_COM(s, *serial, window);
  ASSERT_EQ(s.FLAG_ABERTA, 1) << window.log.back();
  ASSERT_TRUE(eventually([&] {
    pty.write("012.50\r");
    std::this_thread::sleep_for(20ms);
    CAPTURA_PESO(s, *serial, window, quorvel::test::withHandOff(window));
    return s.V_PESO == Decimal::parse("12.5");
  }));
  EXPECT_EQ(readFile(dir / "handoff" / "quorvel.txt"),
            "[Pesagem.BALANCA1]\r\nAtivo=1\r\nPeso=12.5\r\n");
  FECHAR_COM(s, *serial);
}

TEST(TcpSource, ReadsTheSimulatorServingEveryClient) {
  Simulator sim({"--brand", "TOL", "--weight", "12.5", "--interval", "20", "--tcp", "0"});
  ASSERT_EQ(sim.path().rfind("tcp://127.0.0.1:", 0), 0u) << sim.path();
  const std::string port = sim.path().substr(sim.path().rfind(':') + 1);
  TcpSource first(onlyPort0(sim.path()));
  TcpSource second(onlyPort0("tcp://[::1]:" + port));
  ASSERT_EQ(first.Func012(0, 1), 0);
  ASSERT_EQ(second.Func012(0, 1), 0);
  for (TcpSource* source : {&first, &second})
    EXPECT_EQ(drain(*source, 0, 14).substr(0, 14), "012.50\r012.50\r");
  EXPECT_EQ(sim.stop(), 0);
  // The lines sent before it stopped are read, then the line is empty.
  ASSERT_TRUE(eventually([&] {
    while (first.Func041(0) >= 0) {
    }
    return first.Func062(0) == 0;
  }));
}

}  // namespace
}  // namespace quorvel::test
