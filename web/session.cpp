#include "web/session.hpp"

#include "web/event_stream.hpp"

namespace quorvel::web {
namespace {

// What a refused connection may still send (the rest of its request) is read and
// dropped up to this much before the close, so that the close does not reset
// the connection before the client has read its answer.
constexpr std::size_t kMostDrained = 16 * 1024;

}  // namespace

Session::Session(Core& core, tcp::socket socket)
    : Connection(core), stream_(std::move(socket)), buffer_(kMostHeaderBytes + 1024) {}

void Session::close() {
  if (leave()) stream_.close();
}

void Session::readHead() {
  if (closed_) return;
  parser_.emplace();
  parser_->header_limit(kMostHeaderBytes);
  stream_.expires_after(core_.limits.head);
  http::async_read_header(
      stream_, buffer_, *parser_,
      [self = shared_from_this()](error_code ec, std::size_t bytes) { self->onHead(ec, bytes); });
}

void Session::onHead(error_code ec, std::size_t bytes) {
  if (ec) {
    if (auto refused = answerUnread(ec, version_)) return send(std::move(*refused));
    return close();  // the client went, or its head did not come in time
  }
  version_ = parser_->get().version();
  Answer a =
      answer(*parser_, bytes, {core_.policy, core_.hub, [this] { return streamPlace(core_); }});
  if (a.then == Then::stream) return becomeStream(a.response);
  send(std::move(a));
}

void Session::send(Answer answer) {
  auto res = std::make_shared<Response>(std::move(answer.response));
  const bool last = answer.then == Then::close;
  stream_.expires_after(core_.limits.io);
  http::async_write(stream_, *res,
                    [self = shared_from_this(), res, last](error_code ec, std::size_t) {
                      if (ec) return self->close();
                      if (last) return self->drainThenClose();
                      self->readHead();
                    });
}

void Session::drainThenClose() {
  error_code ec;
  stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
  stream_.expires_after(core_.limits.head);
  drain();
}

void Session::drain() {
  stream_.async_read_some(net::buffer(core_.discard),
                          [self = shared_from_this()](error_code ec, std::size_t n) {
                            self->drained_ += n;
                            if (ec || self->drained_ > kMostDrained) return self->close();
                            self->drain();
                          });
}

// The connection passes, with its place, to the stream: the rest of what the
// client sent after the head is not read.
void Session::becomeStream(const Response& head) {
  auto stream = std::make_shared<EventStream>(core_, stream_.release_socket(), headBytes(head),
                                              head.chunked());
  close();
  stream->start();
}

}  // namespace quorvel::web
