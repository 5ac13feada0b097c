// Names NL_SEND without defining it: a declaration, a call and a comment only.
#include <cstdint>
int16_t NL_SEND(int16_t s, const char *buf, int16_t len, int16_t flags, int16_t *err);
// int16_t NL_SEND(int16_t s, const char *buf, int16_t len, int16_t flags, int16_t *err) {
static int16_t sent = NL_SEND(0, nullptr, 0, 0, nullptr);
