// The libtelnet baseline: telnet_recv with a data callback that copies the data out.
#include "libtelnet_baseline.h"

#include <libtelnet.h>

#include <cstring>

namespace bench {

struct libtelnet_sink {
    telnet_t *telnet = nullptr;
    char *out = nullptr;
    size_t size = 0;
    size_t used = 0;
    size_t answers = 0;
};

namespace {

// The options a terminal client supports: it will echo locally and suppress go-ahead on both
// sides, and keeps the terminal type to itself.
const telnet_telopt_t options[] = {
    {TELNET_TELOPT_ECHO, TELNET_WILL, TELNET_DONT},
    {TELNET_TELOPT_SGA, TELNET_WILL, TELNET_DO},
    {TELNET_TELOPT_TTYPE, TELNET_WONT, TELNET_DONT},
    {-1, 0, 0},
};

void on_event(telnet_t *, telnet_event_t *event, void *user) {
    auto *sink = static_cast<libtelnet_sink *>(user);
    switch (event->type) {
        case TELNET_EV_DATA: {
            size_t n = event->data.size;
            if (n > sink->size - sink->used) n = sink->size - sink->used;
            std::memcpy(sink->out + sink->used, event->data.buffer, n);
            sink->used += n;
            break;
        }
        case TELNET_EV_SEND:
            ++sink->answers;
            break;
        default:
            break;
    }
}

}  // namespace

libtelnet_sink *libtelnet_open(char *out, size_t out_size) {
    auto *sink = new libtelnet_sink;
    sink->out = out;
    sink->size = out_size;
    sink->telnet = telnet_init(options, on_event, 0, sink);
    return sink;
}

void libtelnet_close(libtelnet_sink *sink) {
    telnet_free(sink->telnet);
    delete sink;
}

void libtelnet_feed(libtelnet_sink *sink, const char *bytes, size_t count) {
    telnet_recv(sink->telnet, bytes, count);
}

size_t libtelnet_output(const libtelnet_sink *sink) {
    return sink->used;
}

void libtelnet_rewind(libtelnet_sink *sink) {
    sink->used = 0;
    sink->answers = 0;
}

size_t libtelnet_answers(const libtelnet_sink *sink) {
    return sink->answers;
}

}  // namespace bench
