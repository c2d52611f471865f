// Process-wide telemetry state: the host's metrics, the machine's facts and the upload queue.
#ifndef QV_SRC_TELEMETRY_QV_TELEMETRY_H
#define QV_SRC_TELEMETRY_QV_TELEMETRY_H

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>

#include "qv/qv_telemetry.h"

namespace qv::tel {

struct Sys {
  std::string os;
  std::string os_version;
  std::string device_model;
  std::string arch;
  int64_t cpu_cores = 0;
  int64_t ram_bytes = 0;
};

// The machine's facts; run once, with the lock held.
Sys readSystemFacts();

// What the host installed with qv_tel_configure.
struct HostServices {
  int32_t upload_mode = 0;
  std::string access_token;
  qv_tel_upload_fn hook = nullptr;
  std::string sdk_version;
};

// std::string compares with char_traits<char>, which orders bytes as unsigned: byte-wise name order.
struct TelState {
  std::mutex lock;
  bool sys_taken = false;
  Sys sys;
  Sys (*read_facts)() = readSystemFacts;  // where the first snapshot takes the facts from
  std::map<std::string, double> num;
  std::map<std::string, std::string> str;
  std::deque<std::string> pending;
  // Snapshots ever removed from the front of pending: the queue position of pending.front() in the
  // stream of all snapshots queued, so an accepted upload removes exactly what it sent.
  uint64_t pending_removed = 0;
  HostServices host;
};

// The one state of the process, created on first use.
TelState& state();

// A fresh snapshot; the caller holds the lock.
std::string buildSnapshot(TelState& s);

// text as the characters of a JSON string (without the quotes).
void appendEscaped(std::string& out, const std::string& text);

}  // namespace qv::tel

#endif
