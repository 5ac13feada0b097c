/* A C program on the installed library: closes a socket that was never opened. */
#include <qnetlib.h>
#include <stdio.h>

int main(void) {
    int16_t err = 1234;
    int16_t result = NL_CLOSESOCKET(3, &err);
    printf("NL_CLOSESOCKET(3) = %d, error word %d\n", result, err);
    return result == -1 && err == 1234 ? 0 : 1;
}
