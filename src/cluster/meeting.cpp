#include "cluster/meeting.h"

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "cluster/worker.h"
#include "log/log.h"
#include "protocol/frames.h"

namespace cluster {
namespace {
const char* const kTransportTokens[] = {"tcp", "udp"};

bool StartsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// The command of a frame for a device, or 0 when it is not one.
unsigned FrameCommand(const std::uint8_t* data, std::size_t length) {
  return length > 6 && std::equal(data, data + 4, "XTVO") ? data[6] & 31u : 0u;
}
}  // namespace

Meeting::Meeting(Engine& engine, Outbox& outbox, Liveness& liveness, WindowRoom& room, DeviceService& service,
                 DevicePort& home, metrics::Transport transport)
    : engine_(engine), outbox_(outbox), liveness_(liveness), room_(room), transport_(transport),
      prefix_(std::string("orvex.") + kTransportTokens[transport] + "."),
      own_(prefix_ + "srv." + engine.instance()),
      from_servers_("srv." + engine.instance() + ".m."),
      replies_(own_ + ".r."),
      bridge_(service.AttachCluster(*this, home)) {}

std::string Meeting::ToServer(const std::string& instance) const {
  return Prefix() + "srv." + instance + ".m." + engine_.instance();
}

void Meeting::Start() {
  outbox_.Post([this] { engine_.Subscribe(Own() + ".>", *this); });
}

// ---- interest and seeks ----------------------------------------------------

void Meeting::Want(const std::uint8_t* mac) { Interest(IdentityToken(mac), 1); }
void Meeting::Unwant(const std::uint8_t* mac) { Interest(IdentityToken(mac), -1); }

// Only the last wish for an identity waits in the outbox: a device changing
// its identity fast adds nothing there.
void Meeting::Interest(const std::string& token, int change) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    int& devices = wanted_[token];
    devices += change;
    if (devices <= 0) wanted_.erase(token);
  }
  outbox_.Post([this, token] { SyncInterest(token); }, "i" + Prefix() + token);
}

void Meeting::SyncInterest(const std::string& token) {
  bool want;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    want = wanted_.count(token) != 0;
  }
  const auto it = interest_.find(token);
  if (want && it == interest_.end()) {
    interest_[token] = {engine_.Subscribe(Prefix() + "dev." + token + ".*.*", *this), NowMs()};
  } else if (!want && it != interest_.end()) {
    engine_.Unsubscribe(it->second.subscription);
    interest_.erase(it);
  }
}

// A device's newer seek takes the place of its older one still waiting.
void Meeting::Seek(const S_RemoteDevice& asker, std::uint64_t seek) {
  S_Message message;
  message.kind = Kind::kSeek;
  message.instance = engine_.instance();
  message.pair = seek;
  message.device = asker;
  outbox_.Post([this, message = std::move(message)]() mutable { SendSeek(std::move(message)); },
               "s" + Prefix() + std::to_string(asker.conn));
}

// Pending before it leaves: the engine's answer may come before Publish
// returns. The deadline counts from here; a seek the engine cannot take now
// is unanswered at the next tick.
void Meeting::SendSeek(S_Message message) {
  const std::string subject = Prefix() + "dev." + IdentityToken(message.device.config.m_pair_mac) + "." + engine_.instance();
  const std::string reply = replies_ + std::to_string(message.pair) + "." + std::to_string(message.device.conn);
  std::vector<std::uint8_t> bytes = Encode(message);
  StampEpoch(bytes, engine_.epoch());
  const std::uint64_t seek = message.pair;
  const auto interest = interest_.find(IdentityToken(message.device.config.m_mac));
  const std::int64_t made = std::max(interest != interest_.end() ? interest->second.made_ms : 0, engine_.connected_ms());
  {
    std::lock_guard<std::mutex> lock(mutex_);
    S_PendingSeek& pending = pending_[seek];
    pending.conn = message.device.conn;
    pending.deadline_ms = NowMs() + kSeekMs;
    pending.interest_ms = made;
    pending.again = false;
    pending.message = std::move(message);
  }
  if (engine_.Publish(subject, reply, bytes)) return metrics::CountClusterMessageOut(transport_, bytes.size());
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = pending_.find(seek);
  if (it != pending_.end() && !it->second.again) it->second.deadline_ms = 0;
}

// Nobody listens for the wanted identity. Final, unless our own interest is
// so new that the other nodes of the engine may not know it yet: a device
// configuring at this moment elsewhere may have been told the same, so both
// are sought once more when the interest has settled.
void Meeting::AnswerNobody(const std::string& subject) {
  if (!StartsWith(subject, replies_)) return;
  const std::uint64_t seek = std::strtoull(subject.c_str() + replies_.size(), nullptr, 10);
  CONNID conn = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = pending_.find(seek);
    if (it == pending_.end()) return;
    S_PendingSeek& pending = it->second;
    const std::int64_t settled_ms = pending.interest_ms + liveness_.SettleMs();
    if (!pending.settled && NowMs() < settled_ms && engine_.MultiNode()) {
      pending.settled = pending.again = true;
      pending.deadline_ms = settled_ms;
      return;
    }
    conn = pending.conn;
    pending_.erase(it);
  }
  bridge_.seeks().OnSeekUnanswered(conn, seek);
}

void Meeting::Tick(std::int64_t now_ms) {
  std::vector<std::pair<std::uint64_t, CONNID>> expired;
  std::vector<S_Message> again;
  TakeDue(now_ms, expired, again);
  for (S_Message& message : again) SendSeek(std::move(message));
  for (const auto& [seek, conn] : expired) bridge_.seeks().OnSeekUnanswered(conn, seek);
  bridge_.relay().CheckRelayWindows(now_ms);
  bridge_.pairs().CheckListed(now_ms);
  SendLists(now_ms);
}

// Straight from the tick, not through the outbox: the worker has sent all it
// took before, and the lists say exactly that.
void Meeting::SendLists(std::int64_t now_ms) {
  if (!engine_.Up()) return;
  streams_.SendLists(now_ms, [&](const std::string& instance, S_Message& list) {
    list.instance = engine_.instance();
    std::vector<std::uint8_t> bytes = Encode(list);
    StampEpoch(bytes, engine_.epoch());
    if (engine_.Publish(ToServer(instance), "", bytes)) metrics::CountClusterMessageOut(transport_, bytes.size());
  });
}

void Meeting::TakeDue(std::int64_t now_ms, std::vector<std::pair<std::uint64_t, CONNID>>& expired,
                      std::vector<S_Message>& again) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = pending_.begin(); it != pending_.end();) {
    S_PendingSeek& pending = it->second;
    if (pending.deadline_ms > now_ms) {
      ++it;
    } else if (pending.again) {
      pending.again = false;
      pending.deadline_ms = now_ms + kSeekMs;
      again.push_back(pending.message);
      ++it;
    } else {
      expired.emplace_back(it->first, pending.conn);
      it = pending_.erase(it);
    }
  }
}

// Every seek in flight is lost with the link, and every pair across servers ends.
void Meeting::OnLinkLost() {
  std::vector<std::pair<std::uint64_t, CONNID>> lost;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [seek, pending] : pending_) lost.emplace_back(seek, pending.conn);
    pending_.clear();
  }
  bridge_.pairs().OnLinkLost();
  for (const auto& [seek, conn] : lost) bridge_.seeks().OnSeekUnanswered(conn, seek);
}

// ---- messages about a pair -------------------------------------------------

S_Message Meeting::About(Kind kind, const S_CrossPair& pair) {
  S_Message message;
  message.kind = kind;
  message.pair = pair.pair;
  message.to = pair.remote;
  message.from = pair.local;
  return message;
}

std::string Meeting::KeyOf(char what, const S_CrossPair& pair) const {
  return std::string(1, what) + Prefix() + pair.instance + "|" + std::to_string(pair.pair) + "|" +
         std::to_string(pair.local);
}

void Meeting::SendAbout(const S_CrossPair& pair, S_Message message, const std::string& key, bool ordered) {
  message.instance = engine_.instance();
  Outbox::S_Item item;
  item.subject = ToServer(pair.instance);
  item.bytes = Encode(message);
  item.owner = {transport_, message.kind == Kind::kGone ? 0 : pair.local, pair.pair};
  item.sequenced = message.kind != Kind::kGone && message.kind != Kind::kGrant && message.kind != Kind::kProbe;
  outbox_.Send(std::move(item), key, ordered);
}

// Among the pair's messages: held before its first, forgotten after its last.
void Meeting::Hold(const S_CrossPair& pair) {
  outbox_.Post([this, pair] { streams_.Hold(pair, NowMs()); });
}

void Meeting::Forget(const S_CrossPair& pair) {
  outbox_.Post([this, pair] { streams_.Forget(pair); });
}

void Meeting::Accept(const S_CrossPair& pair, const S_RemoteDevice& ours) {
  S_Message message = About(Kind::kAccept, pair);
  message.device = ours;
  liveness_.Track(pair.instance, pair.epoch, NowMs());
  SendAbout(pair, std::move(message));
}

// A newer pair-address or switch-server frame takes the place of one still waiting.
void Meeting::Forward(const S_CrossPair& pair, const std::uint8_t* data, std::size_t length) {
  S_Message message = About(Kind::kFrame, pair);
  message.bytes.assign(data, data + length);
  const unsigned command = FrameCommand(data, length);
  const bool replaces = command == frameRemoteAddr || command == frameSwitchServer;
  SendAbout(pair, std::move(message), replaces ? KeyOf(static_cast<char>('a' + command - frameRemoteAddr), pair) : "");
}

void Meeting::Update(const S_CrossPair& pair, const S_RemoteDevice& ours) {
  S_Message message = About(Kind::kUpdate, pair);
  message.device = ours;
  SendAbout(pair, std::move(message), KeyOf('u', pair));
}

void Meeting::Gone(const S_CrossPair& pair) { SendAbout(pair, About(Kind::kGone, pair)); }

void Meeting::Relay(const S_CrossPair& pair) { SendAbout(pair, About(Kind::kRelay, pair), KeyOf('r', pair)); }

// Grants are offsets: the newest says all, so it takes the place of one
// still waiting; no relayed byte depends on where it goes.
void Meeting::Grant(const S_CrossPair& pair, std::uint64_t limit) {
  S_Message message = About(Kind::kGrant, pair);
  message.offset = limit;
  SendAbout(pair, std::move(message), KeyOf('g', pair), false);
}

void Meeting::Probe(const S_CrossPair& pair) { SendAbout(pair, About(Kind::kProbe, pair), KeyOf('p', pair), false); }

// On the same subject as every other message about the pair: the engine
// keeps them in order. A piece joins the device's message still waiting,
// if there is one; a stream's long read goes as several messages.
void Meeting::Relayed(const S_CrossPair& pair, std::uint64_t offset, const std::uint8_t* data, std::size_t length) {
  const bool datagram = transport_ == metrics::kUdp;
  const Outbox::S_Owner owner{transport_, pair.local, pair.pair};
  std::size_t done = 0;
  do {
    const std::size_t n = datagram ? length : std::min(length - done, Outbox::kMostGathered);
    outbox_.Gather(owner, pair.instance, data + done, n, datagram, [&] {
      S_Message head = About(Kind::kRelayed, pair);
      head.instance = engine_.instance();
      head.offset = offset + done;
      return std::make_pair(ToServer(pair.instance), Encode(head));
    });
    done += n;
  } while (done < length);
}

// ---- what arrives ------------------------------------------------------------

Meeting::S_Route Meeting::RouteOf(std::string_view subject) const {
  if (!StartsWith(subject, prefix_)) return {};
  subject.remove_prefix(prefix_.size());
  if (StartsWith(subject, from_servers_)) return {S_Route::kServer, subject.substr(from_servers_.size()), {}};
  constexpr std::size_t kToken = 12;
  if (!StartsWith(subject, "dev.") || subject.size() <= 4 + kToken + 1 || subject[4 + kToken] != '.') return {};
  return {S_Route::kDevice, subject.substr(4 + kToken + 1), subject.substr(4, kToken)};
}

// Refused messages are counted; what is said of them is bounded and never
// quotes them.
bool Meeting::Refuse(const char* why) {
  metrics::CountClusterRefused(transport_);
  std::uint32_t suppressed = 0;
  if (!TakeLogLine(refused_log_, NowMs() / 1000, suppressed, kClusterLogLines)) return false;
  if (suppressed != 0) ORVEX_LOG("warn: cluster: %u more messages from the engine were refused", suppressed);
  ORVEX_LOG("warn: cluster: a message from the engine was refused: %s", why);
  return false;
}

bool Meeting::Authentic(const S_Route& route, const S_Message& m) {
  if (route.kind == S_Route::kNone) return Refuse("its subject is none this server listens to");
  if (m.instance != route.sender) return Refuse("it names another sender than its subject");
  if (m.instance == engine_.instance()) return false;
  if (route.kind == S_Route::kDevice) {
    if (m.kind != Kind::kSeek || route.identity != IdentityToken(m.device.config.m_pair_mac))
      return Refuse("it is no seek for the device its subject names");
  } else if (m.kind == Kind::kSeek) {
    return Refuse("it is a seek sent to a server");
  }
  return true;
}

void Meeting::OnMessage(const S_Delivered& delivered) {
  if (delivered.no_responders) return AnswerNobody(delivered.subject);
  const S_Route route = RouteOf(delivered.subject);
  const std::optional<S_Message> message = Decode(delivered.data, delivered.length);
  if (!message) {
    Refuse("it is not a well-formed message");
    return;
  }
  if (!Authentic(route, *message)) return;
  // From a connection of that server that has ended since: it may have lost what followed.
  if (!liveness_.Heard(message->instance, message->epoch, NowMs())) return;
  metrics::CountClusterMessageIn(transport_);
  Handle(*message);
}

void Meeting::Handle(const S_Message& m) {
  const S_CrossPair pair{m.instance, m.epoch, m.pair, m.to, m.from, m.seq};
  switch (m.kind) {
    case Kind::kSeek: return bridge_.seeks().OnRemoteSeek(m.device, m.pair);
    case Kind::kAccept: return TakeAccept(m);
    case Kind::kFrame: return bridge_.pairs().OnRemoteFrame(pair, m.payload.data(), m.payload.size());
    case Kind::kUpdate: return bridge_.pairs().OnRemoteUpdate(pair, m.device);
    case Kind::kGone: return bridge_.pairs().OnRemoteGone(pair);
    case Kind::kRelay: return bridge_.pairs().OnRemoteRelay(pair);
    case Kind::kRelayed: return DeliverRelayed(pair, m);
    case Kind::kGrant: return bridge_.relay().OnRemoteGrant(pair, m.offset);
    case Kind::kProbe: return bridge_.relay().OnRemoteProbe(pair);
    case Kind::kHeld: return TakeHeld(m);
  }
}

void Meeting::TakeHeld(const S_Message& m) {
  S_HeldList list;
  list.instance = m.instance;
  list.epoch = m.epoch;
  list.first = m.first;
  list.last = m.last;
  list.pairs = m.held;
  bridge_.pairs().OnHeldList(list);
}

// Only an answer to a seek of ours in flight makes a pair, as the first
// message of its stream; anything else is told the pair is gone.
void Meeting::TakeAccept(const S_Message& m) {
  bool ours = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = pending_.find(m.pair);
    ours = it != pending_.end() && it->second.conn == m.to && m.seq == 0;
    if (ours) pending_.erase(it);
  }
  if (!ours) return Gone(S_CrossPair{m.instance, m.epoch, m.pair, m.to, m.device.conn});
  liveness_.Track(m.instance, m.epoch, NowMs());
  bridge_.seeks().OnSeekAccepted(m.to, m.pair, m.device);
}

void Meeting::DeliverRelayed(const S_CrossPair& pair, const S_Message& m) {
  if (transport_ != metrics::kUdp) {
    const std::span<const std::uint8_t> stream = m.payload;
    return bridge_.relay().OnRemoteRelayed(pair, m.offset, RelayedPieces(&stream, 1));
  }
  thread_local std::vector<std::span<const std::uint8_t>> datagrams;
  datagrams.clear();
  const auto each = [](const std::uint8_t* data, std::size_t length) { datagrams.emplace_back(data, length); };
  if (!ForEachDatagram(m.payload.data(), m.payload.size(), each)) {
    Refuse("its datagrams run past its end");
    return;
  }
  // One message from another server carries many datagrams: they leave together, without the lock.
  bridge_.home().BeginSendBurst();
  bridge_.relay().OnRemoteRelayed(pair, m.offset, datagrams);
  bridge_.home().EndSendBurst();
}

}  // namespace cluster
