// The telemetry state, the host's metric records and the machine's facts.
#include "telemetry/qv_telemetry.h"

#include <sys/sysinfo.h>
#include <sys/utsname.h>

#include <thread>

namespace qv::tel {

// Holds one process-wide telemetry record, built on first use: the host's calls store named
// numbers and strings in it under its lock, and a later snapshot reads them with the machine facts
// gathered here.
TelState& state() {
  static TelState s;
  return s;
}

Sys readSystemFacts() {
  Sys sys;
  struct utsname u {};
  if (uname(&u) == 0) {
    sys.os_version = u.release;
    sys.arch = u.machine;
  }
  sys.cpu_cores = static_cast<int64_t>(std::thread::hardware_concurrency());
  sys.os = "linux";
  struct sysinfo si {};
  // The total counts blocks of mem_unit bytes, so it is multiplied in 64 bits: 1048576 blocks of
  // 4096 bytes make 4294967296, which 32 bits would wrap to 0.
  if (sysinfo(&si) == 0)
    sys.ram_bytes = static_cast<int64_t>(static_cast<uint64_t>(si.totalram) * static_cast<uint64_t>(si.mem_unit));
  return sys;
}

}  // namespace qv::tel

using qv::tel::state;

extern "C" {

QV_API void qv_tel_record(const char* name, double value) {
  if (!name || !*name) return;
  std::lock_guard<std::mutex> g(state().lock);
  state().num[name] = value;
}

QV_API void qv_tel_record_str(const char* name, const char* value) {
  if (!name || !*name || !value) return;
  std::lock_guard<std::mutex> g(state().lock);
  state().str[name] = value;
}

}  // extern "C"
