// What differs between the device service over TCP and over UDP: the wording
// of some log lines and which failures are logged. Everything else the
// service does the same; on both, one connection's receives never overlap.
#pragma once

#include "metrics/metrics.h"

struct S_ServiceDialect {
  metrics::Transport counted;
  bool log_send_errors;     // "Send error : %s" for every failed send
  bool log_commands;        // "udp cmdConfig: %s ..." just before each command
  bool log_no_partner;      // a pairing search that finds nobody says so
  bool log_missing_record;  // a receive on a connection without a record says so
  bool count_datagrams;     // relayed traffic is whole datagrams
  // A source address can be forged: answers to a connection that has not
  // proven itself are bounded (one per command tag in a datagram, and a
  // budget of bytes per address and /24).
  bool limit_unproven_replies;
  // Most answers one receive may cause (0: no bound). TCP bounds a
  // connection's queue instead; a UDP connection's answers are bounded here.
  unsigned max_answers_per_receive;

  // Log lines, as printf formats with the arguments noted.
  const char* accepted;        // id, connection count
  const char* closed;          // id, connection count
  const char* close_no_record;
  const char* close_alone;     // identity
  const char* close_told;      // id, partner id
  const char* close_moved_on;  // partner id
  const char* notified;        // recipient id, identity, status text
  const char* no_records;      // pair-address frame without both records
  const char* lan_address;     // id, LAN address, LAN port
};

extern const S_ServiceDialect kTcpDialect;
extern const S_ServiceDialect kUdpDialect;
