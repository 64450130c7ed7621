// quorvel: reads the weight from a scale on a serial port and hands it to other
// software through a shared INI file.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <QApplication>
#include <QSocketNotifier>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "capture/procedure.hpp"
#include "platform/host.hpp"
#include "platform/system_serial.hpp"
#include "platform/window/qt_window.hpp"
#include "shell/channels.hpp"
#include "shell/program.hpp"

namespace {

bool started = false;
QString startupWarning;  // the last one, which tells why a start failed

// Qt ends the process on a fatal message, such as a display it cannot reach.
// Before the window runs, say so in one line and fail, rather than abort.
void startupMessages(QtMsgType type, const QMessageLogContext&, const QString& message) {
  if (!started) {
    if (type == QtWarningMsg || type == QtCriticalMsg) startupWarning = message;
    if (type != QtFatalMsg) return;
    const QString why = startupWarning.isEmpty() ? message : startupWarning;
    std::fprintf(stderr, "quorvel: cannot start the window system: %s\n",
                 why.section('\n', 0, 0).toLocal8Bit().constData());
    std::_Exit(2);
  }
  if (type != QtDebugMsg && type != QtInfoMsg)
    std::fprintf(stderr, "quorvel: %s\n", message.toLocal8Bit().constData());
}

int termPipe[2] = {-1, -1};

void onTerm(int) {
  const char byte = 1;
  [[maybe_unused]] const ssize_t n = ::write(termPipe[1], &byte, 1);
}

// SIGTERM (a service manager's stop, the end of the session) is a close request
// like the frame's: the handler only writes a byte, the window's loop closes
// the windows, and the program ends as after the Close button. Without the
// pipe, SIGTERM keeps its default.
void closeOnTerm(QApplication& app) {
  if (::pipe2(termPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  auto* notifier = new QSocketNotifier(termPipe[0], QSocketNotifier::Read, &app);
  QObject::connect(notifier, &QSocketNotifier::activated, [] {
    char bytes[16];
    while (::read(termPipe[0], bytes, sizeof bytes) > 0) {
    }
    QApplication::closeAllWindows();
  });
  struct sigaction action {};
  action.sa_handler = onTerm;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &action, nullptr);
}

// The endpoint's connections take descriptors, and the capture's files and port
// must always find one: the soft limit goes up to the hard one, and the endpoint
// keeps well under it.
void raiseDescriptorLimit() {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur >= r.rlim_max) return;
  r.rlim_cur = r.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &r);
}

bool displayConfigured() {
  const auto set = [](const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0';
  };
  return set("QT_QPA_PLATFORM") || set("DISPLAY") || set("WAYLAND_DISPLAY");
}

}  // namespace

int main(int argc, char** argv) {
  if (!displayConfigured()) {
    std::fprintf(stderr, "quorvel: no display: DISPLAY and WAYLAND_DISPLAY are not set\n");
    return 2;
  }
  raiseDescriptorLimit();
  qInstallMessageHandler(startupMessages);
  // The program takes no arguments, and Qt must not act on any of its own
  // (-platform, -reverse, -style...): it sees the program's name alone.
  static char fallbackName[] = "quorvel";
  int qtArgc = 1;
  char* qtArgv[] = {argc > 0 && argv[0] != nullptr ? argv[0] : fallbackName, nullptr};
  QApplication app(qtArgc, qtArgv);
  started = true;
  closeOnTerm(app);

  const auto serial = quorvel::systemSerial();
  quorvel::QtWindowFactory windows;
  quorvel::SystemDesktopSettings desktop;
  quorvel::Services services{*serial, windows, quorvel::GetComputerNameA};
  const quorvel::Channels channels(services);

  bool ran = false;
  quorvel::runProgramBody(desktop, [&] { ran = quorvel::MAIN(services); });
  if (!ran) {
    // The accents in UTF-8, the encoding of the terminals the program runs in.
    std::string why = "quorvel: A janela principal n\u00E3o p\u00F4de ser criada";
    if (!windows.failure().empty()) why += ": " + windows.failure();
    std::fprintf(stderr, "%s.\n", why.c_str());
    return 1;
  }
  return 0;
}
