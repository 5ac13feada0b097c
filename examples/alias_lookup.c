/* alias_lookup: looks a name up with NL_GETHOSTBYNAME, which first maps it through the
   [AliasList] section of TALVIX.INI, and prints the host's name, aliases and addresses.
   usage: alias_lookup NAME */
#include <qnetlib.h>
#include <stdio.h>

static const char *lookup_error(int16_t err) {
    switch (err) {
        case NL_HOST_NOT_FOUND:
            return "no such host";
        case NL_TRY_AGAIN:
            return "no answer from the name server, try again";
        case NL_NO_RECOVERY:
            return "the name server failed";
        case NL_NO_DATA:
            return "the name has no address";
        default:
            return "lookup failed";
    }
}

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: alias_lookup NAME\n");
        return 2;
    }
    int16_t err = 0;
    struct nl_hostent *host = NL_GETHOSTBYNAME(argv[1], &err);
    if (host == NULL) {
        fprintf(stderr, "%s: %s (error %d)\n", argv[1], lookup_error(err), err);
        return 1;
    }
    printf("%s: host %s\n", argv[1], host->h_name);
    for (char **alias = host->h_aliases; alias != NULL && *alias != NULL; ++alias)
        printf("  alias %s\n", *alias);
    for (char **addr = host->h_addr_list; addr != NULL && *addr != NULL; ++addr) {
        const unsigned char *a = (const unsigned char *)*addr;
        printf("  address %u.%u.%u.%u\n", a[0], a[1], a[2], a[3]);
    }
    return 0;
}
