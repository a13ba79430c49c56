// CloseCause: what ended a connection, as both servers carry it from where a
// close is decided to the OnClose that reports it.
#pragma once

#include "net/socket_types.h"

namespace net {

struct CloseCause {
  EnSocketOperation op = SO_OP_CLOSE;
  int err = 0;
  bool notify = false;  // tell the peer first (UDP's close notification)
  bool silent = false;  // no OnClose: the connection was refused before the service knew it
};

}  // namespace net
