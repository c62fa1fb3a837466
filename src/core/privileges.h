// Process identity: the core takes the user and groups of the daemon that
// started it and keeps only the Linux capabilities it needs. User and group
// changes apply to the whole process and happen in Init while the main thread
// is the only thread; capability sets belong to the calling thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace tl::core {

// Capability sets (capabilities 0..31) the core keeps when it is not root.
inline constexpr uint32_t kStartupCapabilities = 0x23000;  // NET_ADMIN, NET_RAW, SYS_RAWIO
inline constexpr uint32_t kOpenedCapabilities = 0x3000;    // NET_ADMIN, NET_RAW

// The first number of the first "Uid:" line of a /proc status file (the real
// user id); 0 when the file cannot be read or has no such line.
uid_t readStatusUid(const std::string& path);
// The parent process's real user id; 0 when its status cannot be read.
uid_t parentUid();

// Sets the calling thread's effective and permitted sets to `capabilities`
// and clears its inheritable set and capabilities 32..63. 0, or the errno.
int setThreadCapabilities(uint32_t capabilities);

// Narrows the calling thread to `capabilities`. When the system refuses them
// (the thread is not permitted all of them) it logs "capset failed: {}" and
// narrows to the ones it has instead: the thread never keeps more.
void limitCapabilities(uint32_t capabilities);

// Narrows the calling thread to the capabilities of kOpenedCapabilities it is
// permitted, without a line: the I/O thread's share of the open pass.
void narrowThreadAfterOpen();

// The identity step of Init: a core whose real user differs from its parent's
// becomes the parent's user with that user's primary and supplementary
// groups; unless the parent is root, the thread then keeps only
// kStartupCapabilities. False, after a level-100 line, when the user or group
// change fails and the core must not run.
bool dropPrivileges();

}  // namespace tl::core
