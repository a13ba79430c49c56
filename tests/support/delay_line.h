// A TCP forwarder on loopback that holds every byte a fixed time before it
// passes it on: a long-distance link between two processes of a test.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace testsupport {

// Listens on a loopback port the kernel picks and forwards each connection it
// accepts to 127.0.0.1:target_port. Every byte, in each direction, goes out
// `delay` after it was read (the connection's setup is not delayed); a close
// (FIN) or a reset on one side reaches the other side after the bytes before
// it, with the same delay. At most `bound` bytes wait per direction of a
// connection: beyond that it stops reading that side until they drain, so a
// fast sender is held back rather than buffered without end. One thread of
// its own does it all; the destructor stops it and closes every connection.
class DelayLine {
 public:
  static constexpr std::size_t kDefaultBound = std::size_t{64} << 20;

  enum class Way { kToTarget, kToClient };
  // Changes one direction of one connection on its way: takes the bytes as
  // they were read, appends to `out` what is to be passed on (held back bytes
  // included once it lets them go). Runs on the line's thread.
  class Editor {
   public:
    virtual ~Editor() = default;
    virtual void Take(std::string_view in, std::string& out) = 0;
    // The sending side closed: what is still held goes on as it is.
    virtual void End(std::string& out) = 0;
  };
  using EditorFactory = std::function<std::unique_ptr<Editor>(Way)>;

  DelayLine(std::uint16_t target_port, std::chrono::milliseconds delay, std::size_t bound = kDefaultBound,
            EditorFactory editors = {});
  ~DelayLine();
  DelayLine(const DelayLine&) = delete;
  DelayLine& operator=(const DelayLine&) = delete;

  // Whether it listens (and runs).
  bool ok() const;
  std::uint16_t port() const;
  std::chrono::milliseconds delay() const;
  // Connections accepted and not yet over.
  int open_connections() const;

 private:
  class Loop;
  std::unique_ptr<Loop> loop_;
};

}  // namespace testsupport
