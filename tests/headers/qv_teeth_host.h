// What the qv/qv_teeth.h example takes from its host.

#include <qv/qv_teeth.h>

void use(int frame, const qv::tessera::FrameResult& r);
