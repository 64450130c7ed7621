// The endpoint end to end: the scale simulator on a pseudo-terminal, the real
// serial layer and capture step on ticks, the publisher, the server, a client.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/serial_port.hpp"
#include "scale/capture_step.hpp"
#include "shell/channels.hpp"
#include "tests/support/fakes.hpp"
#include "tests/support/handoff_capture.hpp"
#include "tests/support/simulator.hpp"
#include "tests/support/system.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/web/http_client.hpp"
#include "web/endpoint.hpp"

namespace quorvel::web {
namespace {

using namespace std::chrono_literals;
using test::Connection;
using test::RecordingWindow;
using test::TempDir;

constexpr auto kTick = 500ms;  // the window's timer

using test::Simulator;

// The capture as the procedure runs it: the port opened for TOL, then ticks.
struct Capture {
  explicit Capture(const std::string& device, const std::filesystem::path& folder)
      : serial([device](int) { return device; }) {
    s.V_BALANCA = "TOL";
    s.V_PORTA = 1;
    s.V_NOME_CPD = "BALANCA1";
    s.V_PASTA = folder.string();
    if (serial.Func012(0, RecordingWindow::kHandle) != 0 || serial.Func001(0, 9600, 0, 8, 1) != 0)
      throw std::runtime_error("cannot open " + device);
    s.FLAG_ABERTA = 1;
  }
  unsigned tick() { return CAPTURA_PESO(s, serial, window, quorvel::test::withHandOff(window)); }

  CaptureState s;
  TermiosSerial serial;
  RecordingWindow window;
};

// Reads the event stream on a thread of its own and tells which ids came.
class EventReader {
 public:
  explicit EventReader(int port) : connection_("127.0.0.1", port) {
    connection_.send(test::getRequest(port, "/api/v1/events"));
    thread_ = std::thread([this] {
      connection_.readUntil("\r\n\r\n", 5s);
      while (!done_) {
        const std::string event = connection_.readUntil("\n\n", 200ms);
        const std::size_t id = event.find("\nid: ");
        if (id == std::string::npos) continue;
        std::lock_guard lock(mutex_);
        ids_.insert(std::stoull(event.substr(id + 5)));
        events_.push_back(event);
        arrived_.notify_all();
      }
    });
  }
  ~EventReader() {
    done_ = true;
    thread_.join();
  }
  bool waitFor(std::uint64_t id, std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    return arrived_.wait_until(lock, deadline, [&] { return ids_.count(id) > 0; });
  }
  std::vector<std::string> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  Connection connection_;
  std::thread thread_;
  std::atomic<bool> done_{false};
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::set<std::uint64_t> ids_;
  std::vector<std::string> events_;
};

TEST(WebCapture, TheJsonAndTheEventsFollowTheScaleWithinTheTick) {
  Simulator sim({"--brand", "TOL", "--ramp", "10:30:10", "--interval", "700"});
  ASSERT_FALSE(sim.path().empty());
  TempDir dir;
  Capture capture(sim.path(), dir.path());
  ReadingHub hub(makeSnapshot(Reading{}));
  ReadingPublisher publisher(hub, 1000ms);
  Server server(hub);
  ASSERT_FALSE(server.start(0, {}));
  EventReader reader(server.port());
  ASSERT_TRUE(reader.waitFor(0, std::chrono::steady_clock::now() + 5s));  // the stream is up

  std::set<std::string> weightsSeen;
  int ticks = 0;
  for (auto next = std::chrono::steady_clock::now(); weightsSeen.size() < 3 && ticks++ < 20;
       next += kTick) {
    std::this_thread::sleep_until(next);
    const std::uint64_t before = hub.current()->reading.seq;
    publisher.publish(captureFacts(capture.s, capture.tick()));
    const auto published = std::chrono::steady_clock::now();
    const auto snapshot = hub.current();
    if (snapshot->reading.seq == before) continue;
    // The event of this tick's change reaches the client before the next tick,
    // which this thread would run only after the wait.
    EXPECT_TRUE(reader.waitFor(snapshot->reading.seq, published + kTick))
        << "seq " << snapshot->reading.seq;
    const test::HttpAnswer a =
        test::ask(server.port(), test::getRequest(server.port(), "/api/v1/weight"));
    EXPECT_EQ(a.body, snapshot->json);
    if (snapshot->reading.weight) {
      EXPECT_EQ(snapshot->reading.text, capture.s.V_PESO.toShortestText());
      weightsSeen.insert(snapshot->reading.text);
      EXPECT_NE(a.body.find("\"weight\":" + snapshot->reading.text + ","), std::string::npos)
          << a.body;
      EXPECT_NE(a.body.find("\"state\":\"ok\""), std::string::npos) << a.body;
      EXPECT_NE(a.body.find("\"brand\":\"TOL\",\"port\":1,\"computer\":\"BALANCA1\""),
                std::string::npos)
          << a.body;
    }
  }
  EXPECT_EQ(weightsSeen, (std::set<std::string>{"10", "20", "30"}));
  const auto events = reader.events();
  ASSERT_FALSE(events.empty());
  // First the reading current at connection, before the port was read.
  EXPECT_NE(events.front().find("event: weight\nid: 0\ndata: {\"weight\":null,"), std::string::npos)
      << events.front();
}

// The hand-off file of `ticks` runs on a steady scale, with or without the endpoint.
std::string handOffAfter(bool endpoint, int ticks) {
  Simulator sim({"--brand", "TOL", "--weight", "12.5", "--interval", "50"});
  TempDir dir;
  Capture capture(sim.path(), dir.path());
  ReadingHub hub(makeSnapshot(Reading{}));
  ReadingPublisher publisher(hub, 1000ms);
  std::unique_ptr<Server> server;
  std::unique_ptr<EventReader> reader;
  if (endpoint) {
    server = std::make_unique<Server>(hub);
    if (server->start(0, {})) return "no server";
    reader = std::make_unique<EventReader>(server->port());
  }
  for (int i = 0; i < ticks; ++i) {
    const unsigned lines = capture.tick();
    if (endpoint) {
      publisher.publish(captureFacts(capture.s, lines));
      test::ask(server->port(), test::getRequest(server->port(), "/api/v1/weight"));
    }
    std::this_thread::sleep_for(50ms);
  }
  return test::readFile(dir / "quorvel.txt");
}

TEST(WebCapture, TheHandOffFileIsTheSameWithTheEndpointOnAndOff) {
  const std::string off = handOffAfter(false, 10);
  EXPECT_EQ(off, "[Pesagem.BALANCA1]\r\nAtivo=1\r\nPeso=12.5\r\n");
  EXPECT_EQ(handOffAfter(true, 10), off);
}

// The program's channels need no window.
struct NoWindows : WindowFactory {
  std::unique_ptr<WindowRuntime> build(const WindowDefinition&,
                                       std::span<const FieldRef>) override {
    return nullptr;
  }
};

// A loopback port that was free a moment ago, or 0.
int freeLoopbackPort() {
  const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof a;
  const bool bound = ::bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                     ::getsockname(probe, reinterpret_cast<sockaddr*>(&a), &size) == 0;
  ::close(probe);
  return bound ? ntohs(a.sin_port) : 0;
}

// A page that connects while the window is still opening sees the port closed
// as of now, not a reading from 1970.
TEST(WebCapture, BeforeTheFirstRunTheReadingIsAClosedPortAsOfTheStart) {
  WebSettings settings;
  settings.port = freeLoopbackPort();
  ASSERT_NE(settings.port, 0);
  const std::string before = isoUtc(std::chrono::system_clock::now() - 1s);
  std::string failure;
  ReadingHub hub;
  const auto endpoint = Endpoint::start(settings, hub, failure);
  ASSERT_TRUE(endpoint) << failure;

  const std::string body =
      test::ask(settings.port, test::getRequest(settings.port, "/api/v1/weight")).body;
  EXPECT_NE(body.find("\"state\":\"closed\""), std::string::npos) << body;
  const std::size_t time = body.find("\"time\":\"");
  ASSERT_NE(time, std::string::npos) << body;
  EXPECT_GE(body.substr(time + 8, before.size()), before) << body;
}

// Attaching the channels adds to what the program attached before them: an
// earlier listener still hears every run, and an earlier start-up message still
// shows, the endpoint's own refusal after it.
TEST(WebCapture, AttachingTheEndpointKeepsWhatWasAttachedBefore) {
  for (const bool portHeld : {false, true}) {
    SCOPED_TRACE(portHeld ? "port held" : "port free");
    const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof a;
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(holder, 1), 0);
    ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&a), &size), 0);
    const int port = ntohs(a.sin_port);
    if (!portHeld) ::close(holder);
    TempDir config;
    test::ScopedConfigHome home(config.path());
    std::filesystem::create_directories(config / "quorvel");
    test::writeFile(config / "quorvel" / "quorvel.ini",
                    "[Web]\r\nPorta=" + std::to_string(port) + "\r\n");

    test::ScriptedSerial serial;
    NoWindows windows;
    Services services{serial, windows, nullptr};
    std::vector<std::string> heard;
    services.listeners.add([&](const CaptureFacts& f) { heard.emplace_back(f.line); });
    services.opened = [](WindowRuntime& window) {
      window.message("earlier", "Aviso", MessageIcon::Exclamation);
    };
    const Channels channels(services);

    CaptureFacts facts;
    facts.portOpen = true;
    facts.linesCompleted = 1;
    facts.line = "001500";
    facts.weight = Decimal::fromThousandths(1500000);
    services.listeners.publish(facts);
    EXPECT_EQ(heard, std::vector<std::string>{"001500"});
    RecordingWindow window;
    ASSERT_TRUE(services.opened);
    services.opened(window);
    std::vector<std::string> messages{"message(Aviso|earlier|exclamation)"};
    if (portHeld) {
      messages.push_back("message(Erro|N\xE3o foi poss\xEDvel abrir a porta web " +
                         std::to_string(port) + ": endere\xE7o em uso.|stop)");
      ::close(holder);
    } else {
      const std::string body = test::ask(port, test::getRequest(port, "/api/v1/weight")).body;
      EXPECT_NE(body.find("\"line\":\"001500\""), std::string::npos) << body;
    }
    EXPECT_EQ(window.log, messages);
  }
}

// The program's channels on a hand-off folder that vanishes (a share gone) and
// comes back: the endpoint's reading says the write failed, which step on
// which file, in the run that failed, and that the file holds the weight
// again in the first run after its return.
TEST(WebCapture, AVanishedHandOffFolderShowsInTheRunThatFailedAndItsReturnAfter) {
  const int port = freeLoopbackPort();
  ASSERT_NE(port, 0);
  TempDir config;
  test::ScopedConfigHome home(config.path());
  std::filesystem::create_directories(config / "quorvel");
  test::writeFile(config / "quorvel" / "quorvel.ini",
                  "[Web]\r\nPorta=" + std::to_string(port) + "\r\n");
  TempDir dir;
  const std::filesystem::path folder = dir / "pesagem";
  std::filesystem::create_directory(folder);
  const std::string folderText = folder.string();

  NoWindows windows;
  test::ScriptedSerial serial;
  Services services{serial, windows, nullptr};
  const Channels channels(services);
  const auto run = [&](std::int64_t thousandths) {
    CaptureFacts facts;
    facts.stepRan = true;
    facts.portOpen = true;
    facts.linesCompleted = 1;
    facts.line = "001500";
    facts.weight = Decimal::fromThousandths(thousandths);
    facts.computer = "BALANCA1";
    facts.folder = folderText;
    services.listeners.publish(facts);
    const std::string body = test::ask(port, test::getRequest(port, "/api/v1/weight")).body;
    const std::size_t at = body.find(",\"handoff\":");
    return at == std::string::npos ? body : body.substr(at + 11, body.size() - at - 12);
  };

  EXPECT_EQ(run(1500000), "{\"ok\":true,\"ageMs\":0,\"error\":null}");
  std::filesystem::remove_all(folder);
  const std::string failed = run(2000000);
  EXPECT_TRUE(failed.starts_with("{\"ok\":false,\"ageMs\":")) << failed;
  EXPECT_NE(failed.find("\"error\":{\"step\":\"open\",\"errno\":2,\"text\":\"No such file or "
                        "directory\",\"path\":\"" +
                        (folder / "quorvel.txt").string() + "\"}}"),
            std::string::npos)
      << failed;
  EXPECT_TRUE(run(2000000).starts_with("{\"ok\":false,")) << "still gone";
  std::filesystem::create_directory(folder);
  EXPECT_EQ(run(2000000), "{\"ok\":true,\"ageMs\":0,\"error\":null}");
  EXPECT_EQ(test::readFile(folder / "quorvel.txt"),
            "[Pesagem.BALANCA1]\r\nAtivo=1\r\nPeso=2000\r\n");
}

}  // namespace
}  // namespace quorvel::web
