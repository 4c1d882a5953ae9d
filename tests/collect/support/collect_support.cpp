#include "collect/support/collect_support.hpp"

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>

namespace fw::test {

bool process_alive(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  if (!f) return false;
  std::string content((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto close_paren = content.rfind(')');
  if (close_paren == std::string::npos || close_paren + 2 >= content.size()) return false;
  return content[close_paren + 2] != 'Z';
}

namespace {

constexpr unsigned kBypassCaps[] = {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER};

bool set_effective(bool on) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  for (unsigned cap : kBypassCaps) {
    const uint32_t bit = 1u << (cap % 32);
    if (on) data[cap / 32].effective |= data[cap / 32].permitted & bit;
    else data[cap / 32].effective &= ~bit;
  }
  return ::syscall(SYS_capset, &header, data) == 0;
}

}  // namespace

FilePermissionsApply::FilePermissionsApply() { dropped_ = set_effective(false); }

FilePermissionsApply::~FilePermissionsApply() {
  if (dropped_) set_effective(true);
}

}  // namespace fw::test
