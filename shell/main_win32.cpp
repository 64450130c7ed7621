// quorvel for Windows: reads the weight from a scale on a serial port and hands
// it to other software through a shared INI file. A GUI program: a start that
// fails says why in a message box, since there is no console to write to.
#include <windows.h>

#include <functional>
#include <string>

#include "capture/procedure.hpp"
#include "platform/host.hpp"
#include "platform/logon_start.hpp"
#include "platform/system_serial.hpp"
#include "platform/window/win32_window.hpp"
#include "shell/channels.hpp"
#include "shell/program.hpp"

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
  quorvel::retireUserLogonStart();
  const auto serial = quorvel::systemSerial();
  quorvel::Win32WindowFactory windows;
  quorvel::SystemDesktopSettings desktop;
  quorvel::Services services{*serial, windows, quorvel::GetComputerNameA};
  const quorvel::Channels channels(services);

  bool ran = false;
  quorvel::runProgramBody(desktop, [&](const std::function<void()>& closingStep) {
    // Logoff or shutdown: the window has closed inside Windows' notice, which
    // may end the process as soon as it returns; the program ends here instead.
    services.sessionEnd = [&] {
      closingStep();
      ExitProcess(0);
    };
    ran = quorvel::MAIN(services);
  });
  if (!ran) {
    std::wstring why = L"A janela principal n\u00E3o p\u00F4de ser criada";
    if (const std::wstring reason = quorvel::wideFromUtf8(windows.failure()); !reason.empty())
      why += L": " + reason;
    why += L'.';
    // The wide call: the accents are right whatever the system's code page.
    MessageBoxW(nullptr, why.c_str(), L"Quorvel", MB_OK | MB_ICONSTOP);
    return 1;
  }
  return 0;
}
