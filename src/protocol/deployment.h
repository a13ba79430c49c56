// The deployment values that the device firmware and the deployment share:
// the frame key and the cipher table m_ptable. This is the one place that
// holds them; every other piece of code reads them through the accessors.
//
// The defaults below are compiled in. A deployment overrides them with
// "frame_key" / "frame_table" in config.json, which start-up applies with
// SetFrameKey / SetFrameTable before any server starts; afterwards they are
// read-only, so the accessors need no lock.
#pragma once

#include <cstdint>

namespace deployment {

std::uint32_t FrameKey();                           // the frame key in force
const std::uint8_t* FrameTable();                   // the 256-byte cipher table in force
void SetFrameKey(std::uint32_t key);                // start-up only, before any server starts
void SetFrameTable(const std::uint8_t table[256]);  // start-up only

// Frame key shared with the device firmware; a deployment overrides it with "frame_key" in config.json.
inline constexpr std::uint32_t kDefaultFrameKey = 0x3C6EF372;
// Cipher table m_ptable (AES S-box, FIPS-197); a deployment overrides it with "frame_table" in config.json.
extern const std::uint8_t kDefaultFrameTable[256];

}  // namespace deployment
