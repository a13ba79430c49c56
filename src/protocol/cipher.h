// Frame checksum and cipher: free functions without state.
#pragma once

#include <cstdint>

// CRC-16/ARC (poly 0x8005 reflected, init 0, no final XOR). 0 for length <= 0.
std::uint16_t crc16(const std::uint8_t* data, int length);

// The word cipher keyed by `key` with the deployment table (deployment::FrameTable()).
// Works in place on floor(length / 2) little-endian 16-bit words; an odd trailing
// byte is untouched. Returns the final chaining state (the key when length < 2).
std::uint32_t orvex_encrypt(std::uint8_t* data, std::uint64_t length, std::uint32_t key);
std::uint32_t orvex_decrypt(std::uint8_t* data, std::uint64_t length, std::uint32_t key);
