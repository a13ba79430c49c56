// What a receive did with a connection's bytes.
#pragma once

#include "protocol/device_record.h"

struct S_Delivery {
  bool relayed = false;
  CONNID partner = 0;  // where they went when relayed; what the sender waits for when held
  bool held = false;   // stop reading the sender until `partner` can take more
};
