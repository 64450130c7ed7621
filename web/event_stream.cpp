/*
 * Writes one server-sent event stream to a socket. It queues the answer's head, then events and
 * comment lines, and sends them with one write in flight at a time. Core's stream set is where
 * broadcast finds streams and where streamPlace counts them. The stream leaves that set on close,
 * which comes from a client read, a write error, too large a backlog or destruction.
 */
#include "web/event_stream.hpp"

#include <boost/beast/http/chunk_encode.hpp>
#include <utility>
#include <vector>

#include "web/answers.hpp"

namespace quorvel::web {
namespace {

// A small kernel send buffer, so unread bytes pile up in queued_ where streamBacklog can see them.
constexpr int kStreamSendBuffer = 8 * 1024;

// Appends text as one HTTP chunk: 26 bytes become "1a\r\n", the text, then "\r\n".
void appendChunk(std::string& to, std::string_view text) {
  const auto chunk = http::make_chunk(net::buffer(text));
  const std::size_t at = to.size();
  to.resize(at + net::buffer_size(chunk));
  net::buffer_copy(net::buffer(to.data() + at, to.size() - at), chunk);
}

}  // namespace

EventStream::EventStream(Core& core, tcp::socket socket, std::string head, bool chunked)
    : Connection(core),
      stream_(std::move(socket)),
      chunked_(chunked),
      queued_(std::move(head)),
      ticker_(stream_.get_executor()) {
  // Registering here lets broadcast and streamPlace reach the stream; close removes it.
  core_.streams.insert(this);
}

void EventStream::start() {
  error_code ec;
  stream_.socket().set_option(net::socket_base::send_buffer_size(kStreamSendBuffer), ec);
  const auto s = core_.hub.current();
  // The current reading goes out at once, after the head already in queued_.
  event(s->reading.seq, eventText(*s));
  tick();
  // The client sends nothing more on a stream: anything, or its close, ends it.
  stream_.async_read_some(net::buffer(core_.discard),
                          [self = shared_from_this()](error_code, std::size_t) { self->close(); });
}

void EventStream::event(std::uint64_t seq, const std::string& text) {
  // seq_ starts empty, so the first event always passes; repeated seqs are skipped.
  if (seq == seq_) return;
  seq_ = seq;
  push(text);
}

void EventStream::closeIfGone() {
  error_code ec;
  char byte;
  stream_.socket().non_blocking(true, ec);
  // Peeks one byte without consuming it: would_block means the client is there and silent; a byte,
  // EOF or an error all close.
  stream_.socket().receive(net::buffer(&byte, 1), tcp::socket::message_peek, ec);
  if (ec != net::error::would_block) close();
}

void EventStream::close() {
  // leave() false means the stream already closed, so a second close does nothing.
  if (!leave()) return;
  core_.streams.erase(this);
  ticker_.cancel();
  stream_.close();
}

void EventStream::push(std::string_view text) {
  if (closed_) return;
  if (chunked_)
    appendChunk(queued_, text);
  else
    queued_ += text;
  lastPush_ = Clock::now();
  // Counts both queued and in-flight bytes against the limit; over it, the stream closes instead
  // of queuing more.
  if (queued_.size() + sending_.size() > core_.limits.streamBacklog) return close();
  flush();
}

void EventStream::flush() {
  if (writing_ || queued_.empty() || closed_) return;
  // Swapping moves everything queued into the write buffer, so new pushes keep queuing while this
  // write is in flight.
  sending_.swap(queued_);
  queued_.clear();
  writing_ = true;
  net::async_write(stream_, net::buffer(sending_),
                   [self = shared_from_this()](error_code ec, std::size_t) {
                     self->writing_ = false;
                     self->sending_.clear();
                     if (ec) return self->close();
                     self->flush();
                   });
}

void EventStream::tick() {
  // Fires one comment interval after the last push; on firing, a ":\n" comment line goes out only
  // if nothing was pushed meanwhile, then the timer re-arms from lastPush_.
  ticker_.expires_at(lastPush_ + core_.limits.comment);
  ticker_.async_wait([self = shared_from_this()](error_code ec) {
    if (ec || self->closed_) return;
    if (Clock::now() >= self->lastPush_ + self->core_.limits.comment) self->push(":\n");
    self->tick();
  });
}

void broadcast(Core& core) {
  const auto s = core.hub.current();
  const std::string text = eventText(*s);
  // A copy: a stream may close, and leave the set, as it is written to.
  for (EventStream* stream : std::vector(core.streams.begin(), core.streams.end()))
    stream->event(s->reading.seq, text);
}

bool streamPlace(Core& core) {
  // Dead clients are looked for only when every place is taken.
  if (core.streams.size() >= core.limits.streams)
    for (EventStream* stream : std::vector(core.streams.begin(), core.streams.end()))
      stream->closeIfGone();
  return core.streams.size() < core.limits.streams;
}

}  // namespace quorvel::web
