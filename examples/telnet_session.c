/* telnet_session: opens a telnet session with NL_OPENCOMS, types each LINE argument once the
   server has gone quiet, and copies what the server sends to standard output. NL_SELECT does the
   waiting, so the program sleeps while nothing arrives.
   usage: telnet_session HOST PROFILE SECTION [LINE...]
   PROFILE and SECTION name the session's settings (NetworkService=2 selects telnet). */
#include <qnetlib.h>
#include <stdio.h>
#include <string.h>

enum { QUIET_SECONDS = 1, CLOSE_SECONDS = 5 };

/* Copies what arrives until the server has said nothing for `seconds`; 0 once it has closed. */
static int copy_until_quiet(int16_t s, int32_t seconds) {
    for (;;) {
        nl_fd_set readable;
        struct nl_timeval wait = {seconds, 0};
        int16_t err = 0;
        memset(&readable, 0, sizeof readable);
        readable.fds_bits[s / 16] = (uint16_t)(1u << (s % 16));
        int16_t ready = NL_SELECT((int16_t)(s + 1), &readable, NULL, NULL, &wait, &err);
        if (ready < 0) {
            fprintf(stderr, "NL_SELECT failed, error %d\n", err);
            return 0;
        }
        if (ready == 0) return 1;
        char buf[512];
        int16_t n = NL_READSOCKET(s, buf, sizeof buf, &err);
        /* A read that found only telnet commands has no text for the program: wait again. */
        if (n < 0 && err == NL_EWOULDBLOCK) continue;
        if (n <= 0) return 0; /* 0: the server closed; below: the connection failed */
        fwrite(buf, 1, (size_t)n, stdout);
        fflush(stdout);
    }
}

int main(int argc, char **argv) {
    if (argc < 4) {
        fprintf(stderr, "usage: telnet_session HOST PROFILE SECTION [LINE...]\n");
        return 2;
    }
    struct nl_open_request request = {0, argv[2], argv[3]};
    int16_t err = 0;
    int16_t s = NL_OPENCOMS(argv[1], "example", 0, &request, 0, &err);
    if (s < 0) {
        fprintf(stderr, "NL_OPENCOMS returned %d, error %d\n", s, err);
        return 1;
    }
    int open = copy_until_quiet(s, QUIET_SECONDS);
    for (int i = 4; i < argc && open; ++i) {
        char line[256];
        int length = snprintf(line, sizeof line, "%s\r\n", argv[i]);
        if (length < 0 || length >= (int)sizeof line ||
            NL_WRITESOCKET(s, line, (int16_t)length, &err) != length) {
            fprintf(stderr, "cannot send \"%s\", error %d\n", argv[i], err);
            break;
        }
        open = copy_until_quiet(s, i + 1 < argc ? QUIET_SECONDS : CLOSE_SECONDS);
    }
    NL_CLOSESOCKET(s, &err);
    return 0;
}
