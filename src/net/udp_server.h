// The UDP server: datagrams on one port turned into connections, one per remote address.
#pragma once

#include <cstdint>

#include "net/socket_types.h"

class IUdpServer;

class IUdpServerListener {
 public:
  virtual EnHandleResult OnHandShake(IUdpServer* sender, CONNID id) = 0;
  virtual EnHandleResult OnSend(IUdpServer* sender, CONNID id, const BYTE* data, int length) = 0;
  virtual EnHandleResult OnReceive(IUdpServer* sender, CONNID id, const BYTE* data, int length) = 0;
  virtual EnHandleResult OnReceive(IUdpServer* sender, CONNID id, int length) = 0;
  virtual EnHandleResult OnClose(IUdpServer* sender, CONNID id, EnSocketOperation operation,
                                 int error_code) = 0;
  virtual ~IUdpServerListener() = default;
  virtual EnHandleResult OnShutdown(IUdpServer* sender) = 0;
  virtual EnHandleResult OnPrepareListen(IUdpServer* sender, SOCKET socket) = 0;
  virtual EnHandleResult OnAccept(IUdpServer* sender, CONNID id, UINT_PTR client) = 0;
};

// Every handler answers HR_IGNORE unless a service overrides it.
class CUdpServerListener : public IUdpServerListener {
 public:
  EnHandleResult OnHandShake(IUdpServer*, CONNID) override { return HR_IGNORE; }
  EnHandleResult OnSend(IUdpServer*, CONNID, const BYTE*, int) override { return HR_IGNORE; }
  EnHandleResult OnReceive(IUdpServer*, CONNID, const BYTE*, int) override { return HR_IGNORE; }
  EnHandleResult OnReceive(IUdpServer*, CONNID, int) override { return HR_IGNORE; }
  EnHandleResult OnClose(IUdpServer*, CONNID, EnSocketOperation, int) override { return HR_IGNORE; }
  EnHandleResult OnShutdown(IUdpServer*) override { return HR_IGNORE; }
  EnHandleResult OnPrepareListen(IUdpServer*, SOCKET) override { return HR_IGNORE; }
  EnHandleResult OnAccept(IUdpServer*, CONNID, UINT_PTR) override { return HR_IGNORE; }
};

class IUdpServer {
 public:
  virtual ~IUdpServer() = default;

  virtual bool Start(const char* address, USHORT port) = 0;
  virtual bool Stop() = 0;
  virtual bool Wait(std::uint32_t milliseconds = INFINITE_WAIT) = 0;

  virtual bool Send(CONNID id, const BYTE* data, int length, int offset = 0) = 0;
  virtual bool Disconnect(CONNID id, bool force = true) = 0;
  virtual bool IsConnected(CONNID id) = 0;
  virtual bool SetConnectionExtra(CONNID id, void* extra) = 0;
  virtual bool GetConnectionExtra(CONNID id, void** extra) = 0;
  virtual bool GetRemoteAddress(CONNID id, char* address, int& length, USHORT& port) = 0;
  virtual std::uint32_t GetConnectionCount() = 0;

  virtual bool HasStarted() = 0;
  virtual EnServiceState GetState() = 0;
  virtual EnSocketError GetLastError() = 0;
  virtual const char* GetLastErrorDesc() = 0;

  virtual void SetDetectAttempts(std::uint32_t attempts) = 0;
  virtual void SetDetectInterval(std::uint32_t milliseconds) = 0;
  virtual void SetMarkSilence(bool mark) = 0;
  virtual void SetMaxConnectionCount(std::uint32_t count) = 0;
  virtual void SetReuseAddressPolicy(std::uint32_t policy) = 0;
  virtual void SetSendPolicy(std::uint32_t policy) = 0;
  virtual void SetWorkerThreadCount(std::uint32_t count) = 0;
  virtual void SetMaxDatagramSize(std::uint32_t size) = 0;

  virtual std::uint32_t GetDetectAttempts() = 0;
  virtual std::uint32_t GetDetectInterval() = 0;
  virtual bool IsMarkSilence() = 0;
  virtual std::uint32_t GetMaxConnectionCount() = 0;
  virtual std::uint32_t GetReuseAddressPolicy() = 0;
  virtual std::uint32_t GetSendPolicy() = 0;
  virtual std::uint32_t GetWorkerThreadCount() = 0;
  virtual std::uint32_t GetMaxDatagramSize() = 0;
};

// A server tied for life to `listener`, which must outlive it.
IUdpServer* HP_Create_UdpServer(IUdpServerListener* listener);
void HP_Destroy_UdpServer(IUdpServer* server);
