#include "cluster/meeting.h"

#include <cstdlib>
#include <utility>

#include "log/log.h"

namespace cluster {
namespace {
const char* const kTransportTokens[] = {"tcp", "udp"};
}  // namespace

Meeting::Meeting(Engine& engine, Worker& worker, Liveness& liveness, DeviceService& service,
                 metrics::Transport transport)
    : engine_(engine), worker_(worker), liveness_(liveness), service_(service), transport_(transport) {}

std::string Meeting::Prefix() const { return std::string("orvex.") + kTransportTokens[transport_] + "."; }

std::string Meeting::ServerSubject(const std::string& instance) const { return Prefix() + "srv." + instance; }

void Meeting::Start() {
  worker_.Post([this] { engine_.Subscribe(ServerSubject(engine_.instance()) + ".>", *this); });
}

void Meeting::Want(const std::uint8_t* mac) {
  worker_.Post([this, token = IdentityToken(mac)] {
    S_Interest& interest = interest_[token];
    if (interest.count++ == 0) interest.subscription = engine_.Subscribe(Prefix() + "dev." + token, *this);
  });
}

void Meeting::Unwant(const std::uint8_t* mac) {
  worker_.Post([this, token = IdentityToken(mac)] {
    const auto it = interest_.find(token);
    if (it == interest_.end() || --it->second.count > 0) return;
    engine_.Unsubscribe(it->second.subscription);
    interest_.erase(it);
  });
}

// Relayed bytes gathered so far stay ahead of the message: only a grant,
// which no relayed byte depends on, may be passed by later ones.
void Meeting::Send(std::string subject, std::string reply, S_Message message) {
  message.instance = engine_.instance();
  if (message.kind != Kind::kGrant) batches_.CloseAll();
  worker_.Post([this, subject = std::move(subject), reply = std::move(reply), message = std::move(message)] {
    Publish(subject, reply, Encode(message));
  });
}

void Meeting::Publish(const std::string& subject, const std::string& reply, const std::vector<std::uint8_t>& bytes) {
  if (engine_.Publish(subject, reply, bytes)) metrics::CountClusterMessageOut(transport_, bytes.size());
}

void Meeting::Seek(const S_RemoteDevice& asker, std::uint64_t seek) {
  S_Message message;
  message.kind = Kind::kSeek;
  message.seek = seek;
  message.device = asker;
  message.instance = engine_.instance();
  worker_.Post([this, message = std::move(message)] { SendSeek(message); });
}

// The deadline counts from here: a seek the engine cannot take now is
// unanswered at the next tick.
void Meeting::SendSeek(S_Message message) {
  const std::string subject = Prefix() + "dev." + IdentityToken(message.device.config.m_pair_mac);
  const std::string reply = ServerSubject(engine_.instance()) + ".r." + std::to_string(message.seek) + "." +
                            std::to_string(message.device.conn);
  const bool sent = engine_.Up() && engine_.Publish(subject, reply, Encode(message));
  std::lock_guard<std::mutex> lock(mutex_);
  pending_[message.seek] = {message.device.conn, sent ? NowMs() + kSeekMs : 0};
}

void Meeting::Accept(const std::string& instance, std::uint64_t seek, CONNID asker, const S_RemoteDevice& ours) {
  S_Message message;
  message.kind = Kind::kAccept;
  message.seek = seek;
  message.to = asker;
  message.device = ours;
  liveness_.Heard(instance, NowMs());
  Send(ServerSubject(instance) + ".m", "", std::move(message));
}

void Meeting::Forward(const std::string& instance, CONNID to, CONNID from, const std::uint8_t* data,
                      std::size_t length) {
  SendBytesMessage(instance, Kind::kFrame, to, from, data, length);
}

void Meeting::SendBytesMessage(const std::string& instance, Kind kind, CONNID to, CONNID from,
                               const std::uint8_t* data, std::size_t length) {
  S_Message message;
  message.kind = kind;
  message.to = to;
  message.from = from;
  message.bytes.assign(data, data + length);
  Send(ServerSubject(instance) + ".m", "", std::move(message));
}

void Meeting::Update(const std::string& instance, CONNID to, const S_RemoteDevice& from) {
  S_Message message;
  message.kind = Kind::kUpdate;
  message.to = to;
  message.from = from.conn;
  message.device = from;
  Send(ServerSubject(instance) + ".m", "", std::move(message));
}

void Meeting::SendPairMessage(const std::string& instance, Kind kind, CONNID to, CONNID from, std::uint64_t seek) {
  S_Message message;
  message.kind = kind;
  message.to = to;
  message.from = from;
  message.seek = seek;
  Send(ServerSubject(instance) + ".m", "", std::move(message));
}

void Meeting::Gone(const std::string& instance, CONNID to, CONNID from) {
  SendPairMessage(instance, Kind::kGone, to, from);
}

void Meeting::Relay(const std::string& instance, CONNID to, CONNID from) {
  SendPairMessage(instance, Kind::kRelay, to, from);
}

void Meeting::Grant(const std::string& instance, CONNID to, CONNID from, std::uint64_t bytes) {
  SendPairMessage(instance, Kind::kGrant, to, from, bytes);
}

// On the same subject as every other message about the pair: the engine
// keeps them in order. A piece joins the device's message still waiting for
// the worker, if there is one.
void Meeting::Relayed(const std::string& instance, CONNID to, CONNID from, const std::uint8_t* data,
                      std::size_t length) {
  const bool datagram = transport_ == metrics::kUdp;
  std::shared_ptr<RelayBatches::Batch> batch = batches_.Add(from, data, length, datagram, [&] {
    S_Message head;
    head.kind = Kind::kRelayed;
    head.instance = engine_.instance();
    head.to = to;
    head.from = from;
    return Encode(head);
  });
  if (batch == nullptr) return;
  worker_.Post([this, subject = ServerSubject(instance) + ".m", batch = std::move(batch)] {
    RelayBatches::Bytes message = batches_.Take(batch);
    Publish(subject, "", message);
    batches_.Recycle(std::move(message));
  });
}

void Meeting::DeliverRelayed(const S_Message& m) {
  if (transport_ != metrics::kUdp) {
    return service_.OnRemoteRelayed(m.instance, m.to, m.from, m.payload.data(), m.payload.size());
  }
  service_.BeginRemoteBurst();
  ForEachDatagram(m.payload.data(), m.payload.size(), [&](const std::uint8_t* datagram, std::size_t length) {
    service_.OnRemoteRelayed(m.instance, m.to, m.from, datagram, length);
  });
  service_.EndRemoteBurst();
}

void Meeting::Tick(std::int64_t now_ms) {
  for (const auto& [seek, conn] : TakeExpired(now_ms)) service_.OnSeekUnanswered(conn, seek);
}

std::vector<std::pair<std::uint64_t, CONNID>> Meeting::TakeExpired(std::int64_t now_ms) {
  std::vector<std::pair<std::uint64_t, CONNID>> expired;
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (it->second.deadline_ms <= now_ms) {
      expired.emplace_back(it->first, it->second.conn);
      it = pending_.erase(it);
    } else {
      ++it;
    }
  }
  return expired;
}

bool Meeting::TakePending(std::uint64_t seek, CONNID& conn) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = pending_.find(seek);
  if (it == pending_.end()) return false;
  conn = it->second.conn;
  pending_.erase(it);
  return true;
}

// Nobody listens for the wanted identity: the seek ends now.
void Meeting::AnswerNobody(const std::string& subject) {
  const std::size_t at = subject.rfind(".r.");
  if (at == std::string::npos) return;
  const std::uint64_t seek = std::strtoull(subject.c_str() + at + 3, nullptr, 10);
  CONNID conn = 0;
  if (TakePending(seek, conn)) service_.OnSeekUnanswered(conn, seek);
}

void Meeting::OnMessage(const S_Delivered& delivered) {
  if (delivered.no_responders) return AnswerNobody(delivered.subject);
  const std::optional<S_Message> message = Decode(delivered.data, delivered.length);
  if (!message || message->instance == engine_.instance()) return;
  metrics::CountClusterMessageIn(transport_);
  Handle(*message);
}

void Meeting::Handle(const S_Message& m) {
  switch (m.kind) {
    case Kind::kSeek: return service_.OnRemoteSeek(m.device, m.seek);
    case Kind::kAccept: {
      CONNID conn = 0;
      TakePending(m.seek, conn);
      liveness_.Heard(m.instance, NowMs());
      return service_.OnSeekAccepted(m.to, m.seek, m.device);
    }
    case Kind::kFrame: return service_.OnRemoteFrame(m.instance, m.to, m.from, m.payload.data(), m.payload.size());
    case Kind::kUpdate: return service_.OnRemoteUpdate(m.instance, m.to, m.device);
    case Kind::kGone: return service_.OnRemoteGone(m.instance, m.to, m.from);
    case Kind::kRelay: return service_.OnRemoteRelay(m.instance, m.to, m.from);
    case Kind::kRelayed: return DeliverRelayed(m);
    case Kind::kGrant: return service_.OnRemoteGrant(m.instance, m.to, m.from, m.seek);
  }
}

}  // namespace cluster
