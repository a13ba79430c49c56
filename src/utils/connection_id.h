// The id a connection is known by: given by the socket layer, kept in the
// device record. 0 names nothing.
#pragma once

#include <cstdint>

using CONNID = std::uint64_t;
