// NL_CONFIGUREINTERFACE (the banner and the stack's presence check) and NL_GETINFO (the
// library's version, description, flags and the local host's address).
#include "frame/copy.h"
#include "frame/settings.h"
#include "frame/trace.h"
#include "platform/platform.h"
#include "qnetlib.h"
#include "stack/stack.h"

#include <cstring>

enum : uint16_t {
    INFO_VERSION = 0,
    INFO_DESCRIPTION = 10,
    INFO_DESCRIPTION_END = 26,
    INFO_ZERO = 36,
    INFO_FLAGS_ALWAYS = 0x0003,
    LOCAL_ADDRESS_SIZE = 4,
    HOST_NAME_SIZE = 65,
};

int16_t NL_CONFIGUREINTERFACE(int16_t) {
    trace_printf(TRACE_ERROR, "Quorvex %s Communications, Version %s\r\n", module_description(),
                 module_version());
    return sockdos->presence_check() == -1 ? -1 : 0;
}

namespace {

// The local host's address as the stack's own host entry holds it; false when there is none.
bool local_host_address(nl_interface_info *info) {
    char name[HOST_NAME_SIZE];
    if (sockdos->gethostname(name, HOST_NAME_SIZE) < 0) return false;
    name[HOST_NAME_SIZE - 1] = '\0';
    stack_hostent *entry = sockdos->gethostbyname(name);
    if (entry == nullptr || entry->h_addr == nullptr || entry->h_length <= 0) return false;
    // An address of another length than 4 gives at most its first 4 bytes.
    int16_t length = entry->h_length;
    if (length > LOCAL_ADDRESS_SIZE) length = LOCAL_ADDRESS_SIZE;
    copy_bytes(info->local_address, entry->h_addr, static_cast<uint16_t>(length));
    return true;
}

}  // namespace

void NL_GETINFO(nl_interface_info *info) {
    if (info == nullptr) return;
    char *record = reinterpret_cast<char *>(info);
    // The description is copied whole and then cut: its copy may reach offset 29.
    lstrcpy(record + INFO_VERSION, module_version());
    lstrcpy(record + INFO_DESCRIPTION, module_description());
    record[INFO_ZERO] = 0;
    record[INFO_DESCRIPTION_END] = 0;
    info->interface_flags = INFO_FLAGS_ALWAYS;
    info->zero76 = 0;
    memset(info->local_address, 0xFF, LOCAL_ADDRESS_SIZE);
    if (!local_host_address(info)) {
        trace_printf(TRACE_ERROR, "nl_getinfo: gethostbyname fails\r\n");
        return;
    }
    info->interface_flags |= NL_INFO_LOCAL_ADDRESS;
}
