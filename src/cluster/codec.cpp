/*
 * Turns an S_Message into bytes and back: a common head, then a device, raw bytes or a list of
 * held pairs, as the kind asks. Encode writes through Writer, and Decode reads the same order
 * through Reader, checking each list's count before sizing the list and refusing leftover bytes.
 * The epoch and the number sit at fixed offsets, so StampEpoch and StampSeq can overwrite them in
 * a message already encoded. Each write function has a read counterpart that must change with it.
 */
#include "cluster/codec.h"

#include "directory/directory.h"

#include <algorithm>
#include <cstring>

namespace cluster {
namespace {

// Where the epoch and the number sit: right after the kind, so the worker can stamp them.
constexpr std::size_t kEpochAt = 1;
// The kind is byte 0, the epoch bytes 1 to 8 and the number bytes 9 to 16.
constexpr std::size_t kSeqAt = kEpochAt + 8;

void Stamp(std::vector<std::uint8_t>& encoded, std::size_t at, std::uint64_t value) {
  // A buffer too short for the whole field is left untouched.
  if (encoded.size() < at + sizeof(value)) return;
  for (std::size_t i = 0; i < sizeof(value); ++i) encoded[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

class Writer {
 public:
  void Raw(const void* data, std::size_t n) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    out_.insert(out_.end(), p, p + n);
  }
  template <class T>
  void Number(T value) {
    for (std::size_t i = 0; i < sizeof(T); ++i) out_.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
  }
  void Text(const std::string& s) {
    // The length is one byte, so the text must not exceed 255 bytes, or the reader would lose its
    // place.
    Number(static_cast<std::uint8_t>(s.size()));
    Raw(s.data(), s.size());
  }
  std::vector<std::uint8_t> Take() { return std::move(out_); }

 private:
  std::vector<std::uint8_t> out_;
};

// Reads from a buffer it does not own. A read past the end leaves the position alone and turns
// ok() false for good, so a run of reads can be checked once at its end.
class Reader {
 public:
  Reader(const std::uint8_t* data, std::size_t n) : p_(data), end_(data + n) {}
  bool Raw(void* out, std::size_t n) {
    if (static_cast<std::size_t>(end_ - p_) < n) return ok_ = false;
    std::memcpy(out, p_, n);
    p_ += n;
    return true;
  }
  template <class T>
  T Number() {
    // Zeroed first, so a failed read gives 0 and not stray memory.
    std::uint8_t bytes[sizeof(T)] = {};
    Raw(bytes, sizeof(T));
    T value = 0;
    // The inner cast widens the byte before the shift, which an int could not take at 32 bits or
    // more. As a 16-bit number, bytes 34 12 give 0x1234.
    for (std::size_t i = 0; i < sizeof(T); ++i) value |= static_cast<T>(static_cast<T>(bytes[i]) << (8 * i));
    return value;
  }
  std::string Text() {
    // The one-byte length bounds this allocation at 255 bytes, even when the input is shorter than
    // it claims.
    std::string s(Number<std::uint8_t>(), '\0');
    Raw(s.data(), s.size());
    return s;
  }
  std::span<const std::uint8_t> Rest() {
    std::span<const std::uint8_t> rest(p_, end_);
    p_ = end_;
    return rest;
  }
  bool ok() const { return ok_; }
  bool done() const { return p_ == end_; }

 private:
  const std::uint8_t* p_;
  const std::uint8_t* end_;
  bool ok_ = true;
};

bool IsLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Connection ids of the socket servers never carry the top bit.
bool IsConnectionId(CONNID id) { return (id >> 63) == 0; }

// Empty, or a dotted address of digits and dots ending in a zero byte.
bool IsAddressText(const char (&text)[16]) {
  // Without a zero byte in the 16 there is no end to scan to, so the text is refused before all_of
  // runs.
  const char* end = static_cast<const char*>(std::memchr(text, '\0', sizeof(text)));
  return end != nullptr && std::all_of(text, end, [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
}

void WriteDevice(Writer& w, const S_RemoteDevice& d) {
  w.Number<std::uint64_t>(d.conn);
  // These structs travel as they lie in memory, so both servers must agree on their layout.
  w.Raw(&d.config, sizeof(d.config));
  w.Raw(&d.lanipp, sizeof(d.lanipp));
  w.Raw(d.public_ip, sizeof(d.public_ip));
  w.Number<std::uint16_t>(d.public_port);
  w.Number<std::uint16_t>(d.server_count);
  w.Number<std::uint16_t>(static_cast<std::uint16_t>(d.times.size()));
  for (const S_ServerTime& t : d.times) {
    w.Number<std::uint32_t>(t.delay_ms);
    w.Raw(t.m_ip, sizeof(t.m_ip));
  }
}

bool ReadDevice(Reader& r, S_RemoteDevice& d) {
  d.conn = r.Number<std::uint64_t>();
  r.Raw(&d.config, sizeof(d.config));
  r.Raw(&d.lanipp, sizeof(d.lanipp));
  r.Raw(d.public_ip, sizeof(d.public_ip));
  d.public_port = r.Number<std::uint16_t>();
  d.server_count = r.Number<std::uint16_t>();
  const std::size_t n = r.Number<std::uint16_t>();
  // The count is judged before the resize, and only after ok(), since a short read leaves zeros
  // that would pass the other tests.
  if (!r.ok() || n > kMostTimes || !IsConnectionId(d.conn) || !IsAddressText(d.public_ip)) return false;
  d.times.resize(n);
  for (S_ServerTime& t : d.times) {
    t.delay_ms = r.Number<std::uint32_t>();
    r.Raw(t.m_ip, sizeof(t.m_ip));
  }
  return r.ok();
}

void WriteHeld(Writer& w, const S_Message& m) {
  for (const auto& key : {m.first, m.last}) {
    w.Number<std::uint64_t>(key.first);
    w.Number<std::uint64_t>(key.second);
  }
  w.Number<std::uint32_t>(static_cast<std::uint32_t>(m.held.size()));
  for (const S_HeldPair& p : m.held) {
    w.Number<std::uint64_t>(p.pair);
    w.Number<std::uint64_t>(p.from);
    w.Number<std::uint64_t>(p.to);
    w.Number<std::uint64_t>(p.next);
  }
}

// Reads the pair number before the connection id, the order in which WriteHeld writes a key.
std::pair<std::uint64_t, CONNID> ReadKey(Reader& r) {
  const std::uint64_t pair = r.Number<std::uint64_t>();
  return {pair, r.Number<std::uint64_t>()};
}

// Each pair inside the range, after the one before it.
bool InOrder(const S_Message& m) {
  auto at = m.first;
  for (std::size_t i = 0; i < m.held.size(); ++i) {
    const S_HeldPair& p = m.held[i];
    // The first key may equal the start of the range, later ones must grow, and the end is
    // excluded. With keys as plain numbers and a range of 5 to 9, the list 5, 7, 8 passes; 5, 5
    // fails as a duplicate and 9 as the end.
    if ((i != 0 && p.Key() <= at) || p.Key() < at || !(p.Key() < m.last)) return false;
    if (!IsConnectionId(p.from) || !IsConnectionId(p.to)) return false;
    at = p.Key();
  }
  // Tested with no pairs too, so an empty or reversed range is refused.
  return m.first < m.last;
}

bool ReadHeld(Reader& r, S_Message& m) {
  m.first = ReadKey(r);
  m.last = ReadKey(r);
  const std::size_t n = r.Number<std::uint32_t>();
  // A 32-bit count could ask for gigabytes, so the bound comes before the resize.
  if (!r.ok() || n > kMostHeld) return false;
  m.held.resize(n);
  for (S_HeldPair& p : m.held) {
    p.pair = r.Number<std::uint64_t>();
    p.from = r.Number<std::uint64_t>();
    p.to = r.Number<std::uint64_t>();
    p.next = r.Number<std::uint64_t>();
  }
  return r.ok() && InOrder(m);
}

bool CarriesDevice(Kind kind) { return kind == Kind::kSeek || kind == Kind::kAccept || kind == Kind::kUpdate; }
bool CarriesBytes(Kind kind) { return kind == Kind::kFrame || kind == Kind::kRelayed; }
// Kinds without bytes get the larger bound, which they meet because their payload stays empty.
std::size_t MostBytes(Kind kind) { return kind == Kind::kFrame ? kMostFrameBytes : kMostRelayedBytes; }

bool ReadHead(Reader& r, S_Message& m) {
  const std::uint8_t kind = r.Number<std::uint8_t>();
  // The range test relies on kinds numbered without gaps; one added after kHeld must become the
  // upper bound here, or Decode refuses it.
  if (kind < 1 || kind > static_cast<std::uint8_t>(Kind::kHeld)) return false;
  m.kind = static_cast<Kind>(kind);
  m.epoch = r.Number<std::uint64_t>();
  m.seq = r.Number<std::uint64_t>();
  m.instance = r.Text();
  m.pair = r.Number<std::uint64_t>();
  m.to = r.Number<std::uint64_t>();
  m.from = r.Number<std::uint64_t>();
  m.offset = r.Number<std::uint64_t>();
  return r.ok() && IsInstance(m.instance) && IsConnectionId(m.to) && IsConnectionId(m.from);
}

}  // namespace

std::vector<std::uint8_t> Encode(const S_Message& m) {
  Writer w;
  w.Number<std::uint8_t>(static_cast<std::uint8_t>(m.kind));
  w.Number<std::uint64_t>(m.epoch);
  w.Number<std::uint64_t>(m.seq);
  w.Text(m.instance);
  w.Number<std::uint64_t>(m.pair);
  w.Number<std::uint64_t>(m.to);
  w.Number<std::uint64_t>(m.from);
  w.Number<std::uint64_t>(m.offset);
  if (CarriesDevice(m.kind)) WriteDevice(w, m.device);
  if (CarriesBytes(m.kind)) w.Raw(m.bytes.data(), m.bytes.size());
  if (m.kind == Kind::kHeld) WriteHeld(w, m);
  return w.Take();
}

void StampEpoch(std::vector<std::uint8_t>& encoded, std::uint64_t epoch) { Stamp(encoded, kEpochAt, epoch); }

void StampSeq(std::vector<std::uint8_t>& encoded, std::uint64_t seq) { Stamp(encoded, kSeqAt, seq); }

void AppendDatagram(std::vector<std::uint8_t>& out, const std::uint8_t* data, std::size_t length) {
  // Two length bytes, low one first: 300 goes out as 2C 01. A length above 65535 would lose its
  // upper bits.
  out.push_back(static_cast<std::uint8_t>(length));
  out.push_back(static_cast<std::uint8_t>(length >> 8));
  out.insert(out.end(), data, data + length);
}

std::optional<S_Message> Decode(const std::uint8_t* data, std::size_t length) {
  Reader r(data, length);
  S_Message m;
  if (!ReadHead(r, m)) return std::nullopt;
  if (CarriesDevice(m.kind) && !ReadDevice(r, m.device)) return std::nullopt;
  if (m.kind == Kind::kHeld && !ReadHeld(r, m)) return std::nullopt;
  // The device's server and epoch travel only in the head and are copied from there, so a device
  // cannot name a different server than its message does.
  m.device.instance = m.instance;
  m.device.epoch = m.epoch;
  // Takes everything left, so it must come after the other reads. For the other kinds, leftover
  // bytes fail the done() test below.
  if (CarriesBytes(m.kind)) m.payload = r.Rest();
  if (!r.ok() || !r.done() || m.payload.size() > MostBytes(m.kind)) return std::nullopt;
  return m;
}

// Reads exactly six bytes, the high half of each first, so the token is always 12 characters.
std::string IdentityToken(const std::uint8_t* mac) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string token;
  for (int i = 0; i < 6; ++i) {
    token.push_back(kDigits[mac[i] >> 4]);
    token.push_back(kDigits[mac[i] & 15]);
  }
  return token;
}

bool IsInstance(std::string_view instance) {
  constexpr std::size_t kSuffix = 16;
  // The shortest instance is 18 bytes: one for the name, the dot and 16 digits. The size is tested
  // first because the index beside it would wrap around on a text shorter than 17.
  if (instance.size() < kSuffix + 2 || instance[instance.size() - kSuffix - 1] != '.') return false;
  const std::string_view suffix = instance.substr(instance.size() - kSuffix);
  return IsClusterName(instance.substr(0, instance.size() - kSuffix - 1)) &&
         std::all_of(suffix.begin(), suffix.end(), IsLowerHex);
}

}  // namespace cluster
