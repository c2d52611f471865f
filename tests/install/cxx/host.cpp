// A C++ host that includes every C header of the installed library: they compile together, the
// constants agree with the library and a C++ function of the interface links and runs.
#include <cstdio>
#include <string>

#include <qv/qv.h>
#include <qv/qv_a2x.h>
#include <qv/qv_fca.h>
#include <qv/qv_motion.h>
#include <qv/qv_stream.h>
#include <qv/qv_telemetry.h>
#include <qv/qv_tessera.h>
#include <qv/qv_tessera_run.h>
#include <qv/qv_utt.h>

int main() {
  if (qv_host_kp_rows() != qv::kHostKpRows) {
    std::fprintf(stderr, "host: %d keypoint rows, the header says %d\n", qv_host_kp_rows(), qv::kHostKpRows);
    return 1;
  }
  const std::string snapshot = qv::tel::snapshot_json();
  return snapshot.empty() || snapshot[0] != '{';
}
