// The user, group and capability changes of start-up and of the open pass,
// made through the system calls themselves (no capability library).
#include "core/privileges.h"

#include <grp.h>
#include <linux/capability.h>
#include <linux/securebits.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <system_error>

#include "log/log.h"

namespace tl::core {

namespace {

constexpr int kMaxSupplementaryGroups = 256;

std::string errorText(int error) { return std::generic_category().message(error); }

// The calling thread's permitted set, capabilities 0..31; 0 when unknown.
uint32_t permittedCapabilities() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (syscall(SYS_capget, &header, data) != 0) return 0;
  return data[0].permitted;
}

}  // namespace

uid_t readStatusUid(const std::string& path) {
  std::ifstream status(path);
  for (std::string line; std::getline(status, line);) {
    unsigned int uid = 0;
    if (std::sscanf(line.c_str(), "Uid: %u", &uid) == 1) return uid;
  }
  return 0;
}

uid_t parentUid() { return readStatusUid("/proc/" + std::to_string(getppid()) + "/status"); }

int setThreadCapabilities(uint32_t capabilities) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  data[0].effective = capabilities;
  data[0].permitted = capabilities;
  return syscall(SYS_capset, &header, data) == 0 ? 0 : errno;
}

void limitCapabilities(uint32_t capabilities) {
  const int error = setThreadCapabilities(capabilities);
  if (error == 0) return;
  logMessage(50, "capset failed: {}", errorText(error));
  // With the setuid fix-up off, a thread that changed its user still holds
  // root's whole set: keep only what was asked for, as far as it is held.
  setThreadCapabilities(capabilities & permittedCapabilities());
}

bool dropPrivileges() {
  // Keeps the capability sets across the user change below, so the group
  // changes that follow it are still allowed. Without the right to set it
  // (a core not started as root) the changes simply fail as they would.
  prctl(PR_SET_SECUREBITS, SECBIT_NO_SETUID_FIXUP, 0, 0, 0);

  const uid_t parent = parentUid();
  if (parent != getuid()) {
    errno = 0;
    const passwd* entry = getpwuid(parent);
    if (entry == nullptr) {
      // A missing entry is no system error; it is reported as "no such entry".
      logMessage(100, "getpwuid failed: {}", errorText(errno != 0 ? errno : ENOENT));
      return false;
    }
    const std::string name = entry->pw_name;
    const uid_t uid = entry->pw_uid;
    const gid_t gid = entry->pw_gid;
    if (setuid(uid) != 0 || setgid(gid) != 0) {
      logMessage(100, "setuid/gid failed: {}", errorText(errno));
      return false;
    }
    gid_t groups[kMaxSupplementaryGroups];
    int count = kMaxSupplementaryGroups;
    if (getgrouplist(name.c_str(), gid, groups, &count) < 0) {
      logMessage(100, "getgrouplist failed");
      return false;
    }
    if (setgroups(static_cast<size_t>(count), groups) != 0) {
      logMessage(100, "setgroups failed: {}", errorText(errno));
      return false;
    }
  }
  if (parent != 0) limitCapabilities(kStartupCapabilities);
  return true;
}

void narrowThreadAfterOpen() { setThreadCapabilities(kOpenedCapabilities & permittedCapabilities()); }

}  // namespace tl::core
