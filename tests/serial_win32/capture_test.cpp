// quorvel-sim -> COMn -> the Win32 serial layer -> port control and the
// capture step -> the hand-off file, under Wine (run.sh maps COM4 to COM7).
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/serial_port_win32.hpp"
#include "tests/serial/capture_line.hpp"
#include "tests/support/handoff_capture.hpp"
#include "tests/support/temp_dir.hpp"

namespace quorvel::test {
namespace {

TEST(Win32SerialLine, EachBrandReachesTheHandOffFile) {
  struct Case {
    std::uint8_t port;
    const char* brand;
    const char* peso;
  };
  // Each brand gets a fresh folder, layer, window and capture state, so no claim, log or hand-off
  // file from one case reaches the next.
  for (const Case& c : {Case{4, "Precision", "123.4"}, Case{5, "DIG", "1500"},
                        Case{6, "FIL", "0.25"}, Case{7, "TOL", "12.5"}}) {
    SCOPED_TRACE(c.brand);
    TempDir folder;
    Win32Serial serial;
    RecordingWindow window;
    CaptureState s;
    captureOf(s, c.port, c.brand, folder.path());
    ABRIR_COM(s, serial, window);
    // When the open fails, the message shows the window's last log line, or nothing if the log is
    // empty.
    ASSERT_EQ(s.FLAG_ABERTA, 1) << (window.log.empty() ? "" : window.log.back());
    // The capture step runs again and again until the weight is above zero, so runs that catch no
    // reading yet do not fail the case.
    ASSERT_TRUE(eventually([&] {
      CAPTURA_PESO(s, serial, window, quorvel::test::withHandOff(window));
      return s.V_PESO > Decimal();
    }));
    // The hand-off file is expected to hold exactly one section with Ativo=1 and the weight as
    // text, each line ended by CR LF; for DIG that is "Peso=1500".
    EXPECT_EQ(readFile(folder / "quorvel.txt"),
              std::string("[Pesagem.BALANCA1]\r\nAtivo=1\r\nPeso=") + c.peso + "\r\n");
    FECHAR_COM(s, serial);
  }
}

// The scale's own status, and a request written back to the scale, over COM8
// and COM9 (run.sh).
TEST(Win32SerialLine, ProtocolsWithStatusReachTheReading) {
  struct Case {
    std::uint8_t port;
    const char* brand;
    std::int64_t thousandths;
    // An empty optional expects the reading to leave that flag unknown, as the ENQ-STX case does
    // for net.
    std::optional<bool> stable, negative, net;
  };
  for (const Case& c : {Case{8, "CONT-3S-CS", -3'250, false, true, true},
                        Case{9, "ENQ-STX", 12'500, true, false, std::nullopt}}) {
    SCOPED_TRACE(c.brand);
    TempDir folder;
    Win32Serial serial;
    RecordingWindow window;
    CaptureState s;
    captureOf(s, c.port, c.brand, folder.path());
    s.V_DIVISOR = 100;
    ABRIR_COM(s, serial, window);
    ASSERT_EQ(s.FLAG_ABERTA, 1) << (window.log.empty() ? "" : window.log.back());
    ASSERT_TRUE(captureLines(s, serial, window, 3));
    // Weights are compared in thousandths: -3'250 stands for -3.25 and 12'500 for 12.5.
    EXPECT_EQ(s.V_PESO.thousandths(), c.thousandths);
    EXPECT_EQ(s.V_STATUS.stable, c.stable);
    EXPECT_EQ(s.V_STATUS.negative, c.negative);
    EXPECT_EQ(s.V_STATUS.net, c.net);
    EXPECT_EQ(s.V_STATUS.fault, FrameFault::None);
    FECHAR_COM(s, serial);
  }
}

}  // namespace
}  // namespace quorvel::test
