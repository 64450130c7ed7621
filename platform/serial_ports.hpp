#pragma once
// What the termios and Win32 serial layers and the network source share: the
// ports claimed, a buffer per port that reads of the device fill and the byte
// calls empty, the checks of a line set-up, and the rule for a device that
// vanishes while claimed. Each layer supplies its device through the hooks of
// BufferedSerial; a layer's Port closes what it holds when it is destroyed.
//
// Func012 refuses a negative port (`invalid`) and a port claimed already
//   (`busy`); otherwise claim() opens the device, and its error is the result.
//   A layer whose claim() keeps the port while giving an error (it goes on
//   trying to reach the device) answers keepsTrying() true for it.
// Func001 answers `notClaimed` for a port not claimed and `invalid` for
//   settings out of range (LineSettings::valid); otherwise apply() sets up a
//   device that is there, and the settings are kept for one that comes back.
// Func084 releases a claimed port; a port not claimed is left alone. Always 0.
// Func062 tops the buffer up (reading until the device has nothing more or the
//   buffer is full) and counts what it holds; a layer whose device reports
//   what it still holds adds that (count()). At most 65535, so its low 16 bits
//   are 0 only when none wait (also for a port not claimed).
// Func041 takes the next byte (0 to 255), one read refilling an empty buffer,
//   else -1. Neither blocks.
// A device that vanishes (a read or count finds it gone and the layer closes
// it) reads as nothing waiting once the bytes read before are taken; from then
// on each Func062 hands the port to lookAgain(), which opens the same device
// again when its ReopenBackoff is due, so reading resumes without an error
// ever reaching the caller.
#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>

#include "platform/reopen_backoff.hpp"
#include "platform/serial_library.hpp"

namespace quorvel {

struct LineSettings {
  std::int32_t speed = 0;
  std::int32_t parity = 0;  // 0 none, 1 odd, 2 even
  std::int32_t dataBits = 8;
  std::int32_t stopBits = 1;

  // A speed above 0, parity 0 to 2, 5 to 8 data bits, 1 or 2 stop bits.
  bool valid() const {
    return speed > 0 && parity >= 0 && parity <= 2 && dataBits >= 5 && dataBits <= 8 &&
           stopBits >= 1 && stopBits <= 2;
  }
  bool operator==(const LineSettings&) const = default;
};

// The bytes read from a device and not taken yet.
class PortBuffer {
 public:
  static constexpr std::size_t kSize = 65535;

  std::size_t waiting() const { return tail_ - head_; }
  bool empty() const { return head_ == tail_; }
  bool full() const { return waiting() == kSize; }
  // The room after the bytes waiting, which are first moved to the front.
  std::span<unsigned char> room() {
    if (head_ == tail_) {
      head_ = tail_ = 0;
    } else if (head_ > 0) {
      std::copy(bytes_.begin() + static_cast<std::ptrdiff_t>(head_),
                bytes_.begin() + static_cast<std::ptrdiff_t>(tail_), bytes_.begin());
      tail_ -= head_;
      head_ = 0;
    }
    return std::span<unsigned char>(bytes_).subspan(tail_);
  }
  // `count` bytes were read into room().
  void added(std::size_t count) { tail_ += std::min(count, kSize - tail_); }
  // The next byte; only when not empty().
  unsigned char take() { return bytes_[head_++]; }

 private:
  std::array<unsigned char, kSize> bytes_{};
  std::size_t head_ = 0;
  std::size_t tail_ = 0;
};

// What the layers keep of every claimed port; a layer's Port adds its device,
// which it closes when destroyed.
struct BufferedPort {
  BufferedPort() = default;
  BufferedPort(const BufferedPort&) = delete;
  BufferedPort& operator=(const BufferedPort&) = delete;

  PortBuffer bytes;
  std::optional<LineSettings> settings;  // as last set up
  ReopenBackoff reopening;
};

template <class Port>
class BufferedSerial : public SerialLibrary {
 public:
  static constexpr std::size_t kBufferSize = PortBuffer::kSize;

  std::int32_t Func012(std::int32_t port, std::int32_t) final {
    if (port < 0) return errors_.invalid;
    if (claimed(port)) return errors_.busy;
    std::int32_t error = 0;
    std::unique_ptr<Port> p = claim(port, error);
    if (p) ports_.emplace(port, std::move(p));
    return error;
  }
  bool keepsTrying(std::int32_t port) final { return claimed(port) != nullptr; }
  std::int32_t Func001(std::int32_t port, std::int32_t speed, std::int32_t parity,
                       std::int32_t dataBits, std::int32_t stopBits) override {
    Port* p = claimed(port);
    if (!p) return errors_.notClaimed;
    const LineSettings s{speed, parity, dataBits, stopBits};
    if (!s.valid()) return errors_.invalid;
    // A device that is gone gets these settings when it comes back.
    if (present(*p))
      if (const std::int32_t e = apply(*p, s)) return e;
    p->settings = s;
    return 0;
  }
  std::int32_t Func084(std::int32_t port, std::int32_t) final {
    ports_.erase(port);
    return 0;
  }
  std::int32_t Func062(std::int32_t port) final {
    Port* p = claimed(port);
    if (!p) return 0;
    if (!present(*p) && p->bytes.empty()) lookAgain(*p);
    return count(*p);
  }
  std::int32_t Func041(std::int32_t port) final {
    Port* p = claimed(port);
    if (!p) return -1;
    if (p->bytes.empty() && fill(*p) == 0) return -1;
    return p->bytes.take();
  }

 protected:
  // The codes of the system that the shared calls give.
  struct Errors {
    std::int32_t notClaimed;
    std::int32_t busy;
    std::int32_t invalid;
  };
  explicit BufferedSerial(Errors errors) : errors_(errors) {}

  Port* claimed(std::int32_t port) {
    const auto it = ports_.find(port);
    return it == ports_.end() ? nullptr : it->second.get();
  }
  // Reads until the device has nothing more or the buffer is full; the bytes
  // added.
  std::size_t topUp(Port& p) {
    std::size_t added = 0;
    for (std::size_t n; !p.bytes.full() && (n = fill(p)) > 0;) added += n;
    return added;
  }

  // Opens the device of `port` for a claim: its Port, or null with `error` set;
  // a Port with `error` set is claimed all the same, the device looked for
  // again by lookAgain().
  virtual std::unique_ptr<Port> claim(std::int32_t port, std::int32_t& error) = 0;
  // True while the port's device is open.
  virtual bool present(const Port& p) const = 0;
  // One read of the present device into `room` (never empty): the bytes read;
  // 0 when none wait now, or when the read finds the device gone (it is then
  // closed and its ReopenBackoff started).
  virtual std::size_t read(Port& p, std::span<unsigned char> room) = 0;
  // Sets up the present device. 0, else the system's error.
  virtual std::int32_t apply(Port& p, const LineSettings& settings) = 0;
  // Called by Func062 while the device is gone and the buffer empty: opens the
  // device again once its ReopenBackoff is due, with the settings kept.
  virtual void lookAgain(Port& p) = 0;
  // What Func062 reports: the buffer topped up.
  virtual std::int32_t count(Port& p) {
    topUp(p);
    return static_cast<std::int32_t>(p.bytes.waiting());
  }

 private:
  std::size_t fill(Port& p) {
    if (!present(p)) return 0;
    const std::span<unsigned char> room = p.bytes.room();
    if (room.empty()) return 0;
    const std::size_t n = std::min(read(p, room), room.size());
    p.bytes.added(n);
    return n;
  }

  Errors errors_;
  std::map<std::int32_t, std::unique_ptr<Port>> ports_;
};

// An open that runs off the caller's thread, since some block for seconds (a
// virtual port, a host that does not answer). The opening thread hands its
// result over under a lock; when the port was released meanwhile, it closes
// what it opened itself.
template <class Result>
class Opening {
 public:
  // From the opening thread: hands `result` over. False when the port was
  // released meanwhile: the caller then closes what it opened.
  bool finish(Result result) {
    {
      const std::lock_guard<std::mutex> hold(lock_);
      done_ = true;
      if (abandoned_) return false;
      result_ = std::move(result);
    }
    answered_.notify_all();
    return true;
  }
  // Waits up to `timeout` for the result; a copy of it, nullopt when none came.
  std::optional<Result> wait(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> hold(lock_);
    answered_.wait_for(hold, timeout, [&] { return done_; });
    return result_;
  }
  // The result once the opening thread has finished; nullopt until then.
  std::optional<Result> take() {
    const std::lock_guard<std::mutex> hold(lock_);
    if (!done_) return std::nullopt;
    return std::exchange(result_, std::nullopt);
  }
  // The port is released: a result handed over and not taken, for the caller
  // to close.
  std::optional<Result> abandon() {
    const std::lock_guard<std::mutex> hold(lock_);
    abandoned_ = true;
    return std::exchange(result_, std::nullopt);
  }

 private:
  std::mutex lock_;
  std::condition_variable answered_;
  bool done_ = false;
  bool abandoned_ = false;
  std::optional<Result> result_;
};

}  // namespace quorvel
