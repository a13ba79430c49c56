// One transport's meeting point across servers: the device service's link
// to the engine. TCP and UDP have one each, in subject spaces of their own,
// so a device pairs only with devices of its own transport, as on one server.
//
// Subjects (T: tcp or udp): "orvex.T.dev.<identity>" carries the seeks for a
// device, wanted by the servers where it waits; "orvex.T.srv.<instance>.m"
// carries what another server tells this one about a pair, and
// "orvex.T.srv.<instance>.r.<seek>.<conn>" the answers to this server's seeks.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "cluster/codec.h"
#include "cluster/engine.h"
#include "cluster/liveness.h"
#include "cluster/relay_batches.h"
#include "cluster/worker.h"
#include "metrics/metrics.h"
#include "service/device_service.h"

namespace cluster {

class Meeting final : public ClusterLink, public Receiver {
 public:
  // A seek that has heard no acceptance by then has found nobody.
  static constexpr std::int64_t kSeekMs = 1000;

  Meeting(Engine& engine, Worker& worker, Liveness& liveness, DeviceService& service, metrics::Transport transport);
  // Subscribes to this server's own subjects (on the worker thread).
  void Start();
  // Seeks past their time, and those sent while the engine was away.
  void Tick(std::int64_t now_ms);
  void OnServerGone(const std::string& instance) { service_.OnServerGone(instance); }

  void Want(const std::uint8_t* mac) override;
  void Unwant(const std::uint8_t* mac) override;
  void Seek(const S_RemoteDevice& asker, std::uint64_t seek) override;
  void Accept(const std::string& instance, std::uint64_t seek, CONNID asker, const S_RemoteDevice& ours) override;
  void Forward(const std::string& instance, CONNID to, CONNID from, const std::uint8_t* data,
               std::size_t length) override;
  void Update(const std::string& instance, CONNID to, const S_RemoteDevice& from) override;
  void Gone(const std::string& instance, CONNID to, CONNID from) override;
  void Relay(const std::string& instance, CONNID to, CONNID from) override;
  void Relayed(const std::string& instance, CONNID to, CONNID from, const std::uint8_t* data,
               std::size_t length) override;
  void Grant(const std::string& instance, CONNID to, CONNID from, std::uint64_t bytes) override;

  void OnMessage(const S_Delivered& message) override;

 private:
  struct S_Interest {
    int count = 0;
    natsSubscription* subscription = nullptr;
  };
  struct S_PendingSeek {
    CONNID conn;
    std::int64_t deadline_ms;
  };

  std::string Prefix() const;
  std::string ServerSubject(const std::string& instance) const;
  // Posts the message to the worker, which sends it to `subject`.
  void Send(std::string subject, std::string reply, S_Message message);
  void Publish(const std::string& subject, const std::string& reply, const std::vector<std::uint8_t>& bytes);
  // A message about the pair of our `from` and `to` on server `instance`.
  void SendPairMessage(const std::string& instance, Kind kind, CONNID to, CONNID from, std::uint64_t seek = 0);
  void SendBytesMessage(const std::string& instance, Kind kind, CONNID to, CONNID from, const std::uint8_t* data,
                        std::size_t length);
  void SendSeek(S_Message message);
  void Handle(const S_Message& message);
  // A relayed message to our device: a stream's bytes, or whole datagrams.
  void DeliverRelayed(const S_Message& message);
  void AnswerNobody(const std::string& subject);
  bool TakePending(std::uint64_t seek, CONNID& conn);
  // The seeks past their deadline, forgotten as they are returned.
  std::vector<std::pair<std::uint64_t, CONNID>> TakeExpired(std::int64_t now_ms);

  Engine& engine_;
  Worker& worker_;
  Liveness& liveness_;
  DeviceService& service_;
  const metrics::Transport transport_;
  std::unordered_map<std::string, S_Interest> interest_;  // only on the worker thread
  std::mutex mutex_;
  std::map<std::uint64_t, S_PendingSeek> pending_;  // under mutex_
  RelayBatches batches_;
};

}  // namespace cluster
