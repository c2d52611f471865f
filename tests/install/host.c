/* A host built against the installed library alone: it links, loads with its dependencies and
 * refuses a missing bundle with a readable text. */
#include <stdio.h>
#include <string.h>

#include <qv/qv.h>
#include <qv/qv_utt.h>

int main(void) {
  const char* prefix = "qv_create: ";
  qv_ctx* ctx = qv_create("/nonexistent/avatar", "b1", 0, NULL);
  if (ctx != NULL) {
    fprintf(stderr, "host: a missing bundle opened\n");
    qv_destroy(ctx);
    return 1;
  }
  printf("%s\n", qv_last_error());
  if (strncmp(qv_last_error(), prefix, strlen(prefix)) != 0) return 1;
  if (qv_host_kp_rows() != 21) return 1;
  if (qv_utt_create(NULL, NULL) != NULL || qv_utt_last_error()[0] == '\0') return 1;
  printf("%s\n", qv_utt_last_error());
  qv_destroy(NULL);
  return 0;
}
