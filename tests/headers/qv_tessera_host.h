/* What the qv/qv_tessera.h example takes from its host. */

void decode_rgb24(const char* path, uint8_t* out, size_t bytes);
