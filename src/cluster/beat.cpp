/*
 * Turns a beat into little-endian bytes and back. EncodeBeat writes the epoch, the clock and an
 * echo count, then each echo as a length-prefixed name, a clock and a held time. DecodeBeat reads
 * the same fields in the same order through BeatReader, so the two must change together: the bytes
 * carry no field tags.
 */
#include "cluster/beat.h"

#include "cluster/codec.h"

namespace cluster {
namespace {

void Put(std::vector<std::uint8_t>& out, std::uint64_t value, std::size_t bytes) {
  for (std::size_t i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// Reads little-endian numbers and short texts; fails once past the end.
class BeatReader {
 public:
  BeatReader(const std::uint8_t* data, std::size_t length) : p_(data), left_(length) {}
  std::uint64_t Number(std::size_t bytes) {
    // A failed read consumes nothing and gives 0; ok() then stays false, so several reads can
    // share one check.
    if (left_ < bytes) return ok_ = false;
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < bytes; ++i) value |= static_cast<std::uint64_t>(p_[i]) << (8 * i);
    p_ += bytes;
    left_ -= bytes;
    return value;
  }
  std::string Text() {
    const std::size_t n = Number(1);
    if (left_ < n) return ok_ = false, std::string();
    std::string text(reinterpret_cast<const char*>(p_), n);
    p_ += n;
    left_ -= n;
    return text;
  }
  bool ok() const { return ok_; }
  bool done() const { return left_ == 0; }

 private:
  const std::uint8_t* p_;
  std::size_t left_;
  bool ok_ = true;
};

}  // namespace

std::vector<std::uint8_t> EncodeBeat(const S_Beat& beat) {
  std::vector<std::uint8_t> out;
  Put(out, beat.epoch, 8);
  Put(out, static_cast<std::uint64_t>(beat.sent_ms), 8);
  // The count is one byte and DecodeBeat refuses more than kMostEchoes, so the caller must stay
  // within that.
  Put(out, beat.echoes.size(), 1);
  for (const S_Echo& echo : beat.echoes) {
    Put(out, echo.instance.size(), 1);
    out.insert(out.end(), echo.instance.begin(), echo.instance.end());
    Put(out, static_cast<std::uint64_t>(echo.sent_ms), 8);
    Put(out, echo.held_ms, 4);
  }
  return out;
}

std::optional<S_Beat> DecodeBeat(const std::uint8_t* data, std::size_t length) {
  BeatReader r(data, length);
  S_Beat beat;
  beat.epoch = r.Number(8);
  beat.sent_ms = static_cast<std::int64_t>(r.Number(8));
  const std::size_t n = r.Number(1);
  // Checked before the resize, so a refused count never sizes the list.
  if (!r.ok() || n > kMostEchoes) return std::nullopt;
  beat.echoes.resize(n);
  for (S_Echo& echo : beat.echoes) {
    echo.instance = r.Text();
    echo.sent_ms = static_cast<std::int64_t>(r.Number(8));
    echo.held_ms = static_cast<std::uint32_t>(r.Number(4));
    if (!r.ok() || !IsInstance(echo.instance)) return std::nullopt;
  }
  // Bytes left after the last echo make the whole beat invalid.
  if (!r.done()) return std::nullopt;
  return beat;
}

}  // namespace cluster
