/* Export macro of libqv_core: everything else in the library is hidden. */
#ifndef QV_API_H
#define QV_API_H
#define QV_API __attribute__((visibility("default")))
#endif
