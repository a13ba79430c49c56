// The server-choice rule: which server a pair should move to, from the delays
// both devices reported in their last "iptime:" frames.
#pragma once

#include "protocol/device_record.h"

// The server with the smallest sum of both devices' delays among the servers
// both reported (first in the reporter's order on a tie; 32-bit sums wrap; a
// partner delay of 0xFFFFFFFF means not reported). Logs the warnings of a
// report that cannot be used. True when one was chosen.
bool ChooseServer(const S_DevicePair& reporter, const S_DevicePair& partner, S_ServerTime& best);
