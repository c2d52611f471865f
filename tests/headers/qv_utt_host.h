/* What the qv/qv_utt.h example takes from its host. */

int  next_tick(void);
int  read_speech(int16_t* pcm, int max);
int  speech_ended(void);
void show(const uint8_t* rgb, int32_t flag);
