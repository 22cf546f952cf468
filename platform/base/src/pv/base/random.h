// Random bytes from the operating system and random (version 4) UUIDs.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace pv {

// Fills `out` from the kernel's random source (getrandom, then /dev/urandom,
// then std::random_device should both be unavailable).
void os_random_bytes(std::span<uint8_t> out);

// A new random UUID, version 4 with the RFC 4122 variant, in its 36-character
// lower-case hyphenated form ("xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx").
std::string uuid_v4();

}  // namespace pv
