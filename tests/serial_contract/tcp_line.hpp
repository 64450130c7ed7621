#pragma once
// The network source's line for the serial contract: a loopback server of the
// test's own (tests/serial/loopback_server.hpp on Linux, its Windows Sockets
// twin under Wine), which stops listening while the device is gone.
#include <memory>
#include <string>

#include "platform/tcp_source.hpp"
#include "tests/serial_contract/line_adapter.hpp"

namespace quorvel::test {

template <class LoopbackServer>
class TcpLine : public ContractLine {
 public:
  explicit TcpLine(int family) : server_(family) {}

  std::unique_ptr<SerialLibrary> library() override {
    const std::string address = server_.address();
    return std::make_unique<TcpSource>(
        [address](std::int32_t port) { return port == 0 ? address : std::string(); });
  }
  bool attached() override { return server_.accept(); }
  void write(std::string_view bytes) override { server_.write(std::string(bytes)); }
  std::string received() override {
    if (!server_.connected()) server_.accept(0);
    return server_.available();
  }
  void vanish() override { server_.stop(); }
  void comeBack() override { server_.listen(server_.port()); }
  bool freed() override { return server_.clientClosed(); }
  bool exclusive() const override { return false; }
  std::int32_t busy() const override { return tcpErrors().busy; }

 private:
  LoopbackServer server_;
};

}  // namespace quorvel::test
