#pragma once
// The socket calls of the system the program is built for, one file per system
// (tcp_system_posix.cpp, tcp_system_win32.cpp): the entries of realTcpSystem(),
// each as TcpSystem states it.
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "platform/tcp_source.hpp"

namespace quorvel::sockets {

TcpSystem::Socket connect(const TcpAddress& address, std::chrono::milliseconds timeout,
                          std::int32_t& error);
std::ptrdiff_t receive(TcpSystem::Socket socket, unsigned char* buffer, std::size_t size);
std::ptrdiff_t send(TcpSystem::Socket socket, const char* bytes, std::size_t size);
void close(TcpSystem::Socket socket);

}  // namespace quorvel::sockets
