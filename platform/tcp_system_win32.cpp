// The socket calls of the network source on Windows Sockets.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
// clang-format off
#include <winsock2.h>  // before the headers that build on it
#include <mstcpip.h>
#include <windows.h>
#include <ws2tcpip.h>
// clang-format on

#include <algorithm>

#include "platform/tcp_system.hpp"

namespace quorvel {

const TcpErrors& tcpErrors() {
  static constexpr TcpErrors codes{ERROR_INVALID_HANDLE, ERROR_ACCESS_DENIED,
                                   ERROR_INVALID_PARAMETER, ERROR_FILE_NOT_FOUND};
  return codes;
}

namespace {

// FIONBIO is an unsigned value that the header's own ioctlsocket takes as long.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-conversion"
int setNonBlocking(SOCKET s) {
  u_long on = 1;
  return ::ioctlsocket(s, FIONBIO, &on);
}
#pragma GCC diagnostic pop

std::int32_t lookupError(int code) {
  // A name that does not exist reads as a port that does not exist.
  if (code == WSAHOST_NOT_FOUND || code == WSANO_DATA) return ERROR_FILE_NOT_FOUND;
  return code;
}

SOCKET connectOne(const addrinfo& a, std::chrono::milliseconds timeout, std::int32_t& error) {
  const SOCKET s = ::WSASocketW(a.ai_family, a.ai_socktype, a.ai_protocol, nullptr, 0,
                                WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) {
    error = ::WSAGetLastError();
    return INVALID_SOCKET;
  }
  if (setNonBlocking(s) != 0 || (::connect(s, a.ai_addr, static_cast<int>(a.ai_addrlen)) != 0 &&
                                 ::WSAGetLastError() != WSAEWOULDBLOCK)) {
    error = ::WSAGetLastError();
    ::closesocket(s);
    return INVALID_SOCKET;
  }
  // A refused connection shows as an error, not as writable.
  WSAPOLLFD p{s, POLLWRNORM, 0};
  const int r = ::WSAPoll(&p, 1, static_cast<INT>(std::max<long long>(timeout.count(), 0)));
  int failure = 0;
  int size = sizeof failure;
  if (r == 0) {
    failure = WSAETIMEDOUT;
  } else if (r < 0) {
    failure = ::WSAGetLastError();
  } else if (::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&failure), &size) != 0) {
    failure = ::WSAGetLastError();
  } else if (failure == 0 && (p.revents & (POLLERR | POLLHUP)) != 0) {
    failure = WSAECONNREFUSED;
  }
  if (failure != 0) {
    error = failure;
    ::closesocket(s);
    return INVALID_SOCKET;
  }
  const BOOL on = TRUE;
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
  // Windows sends its own number of probes (10) at this interval.
  tcp_keepalive keepAlive{1, TcpSystem::kKeepAliveIdleSeconds * 1000,
                          TcpSystem::kKeepAliveIntervalSeconds * 1000};
  DWORD returned = 0;
  ::WSAIoctl(s, SIO_KEEPALIVE_VALS, &keepAlive, sizeof keepAlive, nullptr, 0, &returned, nullptr,
             nullptr);
  return s;
}

}  // namespace

namespace sockets {

TcpSystem::Socket connect(const TcpAddress& address, std::chrono::milliseconds timeout,
                          std::int32_t& error) {
  // Windows Sockets wants starting once per process; a failure shows in every
  // call that follows.
  static const bool started = [] {
    WSADATA data{};
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  static_cast<void>(started);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = AI_NUMERICSERV | (address.literal6 ? AI_NUMERICHOST : 0);
  addrinfo* found = nullptr;
  if (const int r = ::getaddrinfo(address.host.c_str(), address.port.c_str(), &hints, &found)) {
    error = lookupError(r);
    return TcpSystem::kNoSocket;
  }
  error = ERROR_FILE_NOT_FOUND;
  SOCKET s = INVALID_SOCKET;
  for (const addrinfo* a = found; a != nullptr && s == INVALID_SOCKET; a = a->ai_next)
    s = connectOne(*a, timeout, error);
  ::freeaddrinfo(found);
  if (s == INVALID_SOCKET) return TcpSystem::kNoSocket;
  error = 0;
  return static_cast<TcpSystem::Socket>(s);
}

std::ptrdiff_t receive(TcpSystem::Socket socket, unsigned char* buffer, std::size_t size) {
  const int n = ::recv(static_cast<SOCKET>(socket), reinterpret_cast<char*>(buffer),
                       static_cast<int>(std::min<std::size_t>(size, 0x7FFFFFFF)), 0);
  if (n > 0) return n;
  if (n == 0) return TcpSystem::kLost;
  return ::WSAGetLastError() == WSAEWOULDBLOCK ? TcpSystem::kNothingYet : TcpSystem::kLost;
}

std::ptrdiff_t send(TcpSystem::Socket socket, const char* bytes, std::size_t size) {
  const int n = ::send(static_cast<SOCKET>(socket), bytes,
                       static_cast<int>(std::min<std::size_t>(size, 0x7FFFFFFF)), 0);
  if (n >= 0) return n;
  return ::WSAGetLastError() == WSAEWOULDBLOCK ? TcpSystem::kNothingYet : TcpSystem::kLost;
}

void close(TcpSystem::Socket socket) {
  ::closesocket(static_cast<SOCKET>(socket));
}

}  // namespace sockets
}  // namespace quorvel
