/* A C program on the installed library: closes a socket that was never opened, and checks that
   the installed header's version is the version of the library it loaded. */
#include <qnetlib.h>
#include <stdio.h>
#include <string.h>

int main(void) {
    int16_t err = 1234;
    int16_t result = NL_CLOSESOCKET(3, &err);
    printf("NL_CLOSESOCKET(3) = %d, error word %d\n", result, err);

    struct nl_interface_info info;
    char numbers[16];
    NL_GETINFO(&info);
    snprintf(numbers, sizeof numbers, "%d.%d", QNETLIB_VERSION_MAJOR, QNETLIB_VERSION_MINOR);
    printf("header %s (%s), library %s\n", QNETLIB_VERSION_STRING, numbers, info.version);
    int versions_agree = strcmp(numbers, QNETLIB_VERSION_STRING) == 0 &&
                         strcmp(info.version, QNETLIB_VERSION_STRING) == 0;
    return result == -1 && err == 1234 && versions_agree ? 0 : 1;
}
