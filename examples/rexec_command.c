/* rexec_command: runs one command on a host through NL_REXEC and copies its output to standard
   output until the server closes. The password is the first line of standard input, never an
   argument, so that it stays out of the process list.
   usage: rexec_command HOST PORT USER COMMAND < password-file */
#include <qnetlib.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

enum { OUTPUT_SECONDS = 30 };

int main(int argc, char **argv) {
    if (argc != 5) {
        fprintf(stderr, "usage: rexec_command HOST PORT USER COMMAND < password-file\n");
        return 2;
    }
    char password[128];
    if (fgets(password, sizeof password, stdin) == NULL) {
        fprintf(stderr, "rexec_command: no password on standard input\n");
        return 2;
    }
    password[strcspn(password, "\r\n")] = '\0';

    /* The first byte of the error text is the server's code; its message follows. */
    char error_text[24] = "";
    int16_t s =
        NL_REXEC(argv[1], (int16_t)atoi(argv[2]), argv[3], password, argv[4], 1, error_text, 0);
    memset(password, 0, sizeof password);
    if (s == NL_REFUSED) {
        fprintf(stderr, "refused: %s\n", error_text + 1);
        return 1;
    }
    if (s < 0) {
        fprintf(stderr, "NL_REXEC returned %d: no connection\n", s);
        return 2;
    }
    /* The socket comes back non-blocking: NL_SELECT waits for each piece of output. */
    for (;;) {
        nl_fd_set readable;
        struct nl_timeval wait = {OUTPUT_SECONDS, 0};
        int16_t err = 0;
        memset(&readable, 0, sizeof readable);
        readable.fds_bits[s / 16] = (uint16_t)(1u << (s % 16));
        int16_t ready = NL_SELECT((int16_t)(s + 1), &readable, NULL, NULL, &wait, &err);
        if (ready <= 0) {
            fprintf(stderr, "rexec_command: no output for %d s\n", OUTPUT_SECONDS);
            break;
        }
        char buf[512];
        int16_t n = NL_READSOCKET(s, buf, sizeof buf, &err);
        if (n < 0 && err == NL_EWOULDBLOCK) continue;
        if (n <= 0) break; /* 0: the command ended and the server closed */
        fwrite(buf, 1, (size_t)n, stdout);
    }
    int16_t err = 0;
    NL_CLOSESOCKET(s, &err);
    return 0;
}
