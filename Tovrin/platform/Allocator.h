#pragma once
// The process's memory allocator.

namespace tovrin::platform {

// Hands memory freed after an outsized buffer (a long take's request, a huge reply) back
// to the system. The allocator keeps freed blocks of that size for the next one, so a
// single such buffer would otherwise leave the process tens of megabytes larger for good.
void returnFreedMemory();

}  // namespace tovrin::platform
