// NL_GETREFUSALTEXT: the text the server sent with the last refused rlogin login of the process.
#include <cstring>

#include "frame/error_word.h"
#include "qnetlib.h"
#include "sessions/sessions.h"

namespace {

// As long as the opener's work buffer lets the text be, so nothing it received is lost here.
char refusal_text[OPEN_WORK_SIZE];
int16_t refusal_length = 0;

}  // namespace

void refusal_text_keep(const char *text) {
    size_t length = std::strlen(text);
    if (length >= sizeof refusal_text) length = sizeof refusal_text - 1;
    std::memcpy(refusal_text, text, length);
    refusal_text[length] = '\0';
    refusal_length = static_cast<int16_t>(length);
}

void refusal_text_clear() {
    refusal_text[0] = '\0';
    refusal_length = 0;
}

int16_t NL_GETREFUSALTEXT(char *buf, int16_t size, int16_t *err) {
    if (buf == nullptr || size < 1) {
        store_error(err, NL_EINVAL);
        return -1;
    }
    const int16_t length = refusal_length < size ? refusal_length : static_cast<int16_t>(size - 1);
    std::memcpy(buf, refusal_text, static_cast<size_t>(length));
    buf[length] = '\0';
    return length;
}
