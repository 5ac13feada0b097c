// Fuzz target: random values of the integer and trace settings. DebugMask, DebugDir and a
// NetworkService key get random texts in TALVIX.INI; the trace mask, the trace path and
// read_profile_int must be what the rules make of the values the reader hands back.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "frame/settings.h"
#include "frame/trace.h"
#include "support/fuzz_library.h"
#include "support/profile_reference.h"

namespace {

constexpr size_t MASK_TEXT_MAX = 19;   // the value buffer holds 19 characters
constexpr size_t PATH_TEXT_MAX = 259;  // the trace path holds 259 characters
const std::string TRACE_FILE_NAME = "\\talvix.txt";

// A value as a profile line can carry it: no line end inside.
std::string one_line(std::string text) {
    for (char &c : text) {
        if (c == '\n') c = ' ';
    }
    return text;
}

// The run of decimal digits that ends the text, modulo 2^32.
uint32_t trailing_digits(const std::string &text) {
    uint32_t value = 0, multiplier = 1;
    for (size_t i = text.size(); i > 0 && text[i - 1] >= '0' && text[i - 1] <= '9'; --i) {
        value += static_cast<uint32_t>(text[i - 1] - '0') * multiplier;
        multiplier *= 10;
    }
    return value;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    qfuzz::start_library();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzedDataProvider in(data, size);
    const std::string mask_text = one_line(in.ConsumeRandomLengthString(48));
    const std::string dir_text = one_line(in.ConsumeRandomLengthString(320));
    const std::string service_text = one_line(in.ConsumeRandomLengthString(48));
    const bool with_mask = in.ConsumeBool();
    const bool with_dir = in.ConsumeBool();
    const int16_t default_value = in.ConsumeIntegral<int16_t>();

    std::string file = "[TALVIX]\r\n";
    if (with_mask) file += "DebugMask=" + mask_text + "\r\n";
    if (with_dir) file += "DebugDir=" + dir_text + "\r\n";
    file += "[Service]\r\nNetworkService=" + service_text + "\r\n";
    qfuzz::write_profile_file("TALVIX.INI", file);

    // The trace settings as a load reads them.
    trace_reset_state();
    load_trace_settings(library_instance);
    std::string mask_value =
        qfuzz::reference_profile_value(file, "TALVIX", "DebugMask").value_or("0");
    if (mask_value.size() > MASK_TEXT_MAX) mask_value.resize(MASK_TEXT_MAX);
    const uint32_t want_mask = trailing_digits(qfuzz::c_string(mask_value));
    if (trace_mask != want_mask) {
        qfuzz::fail("the trace mask differs from the digits that end the setting",
                    qfuzz::shown(mask_value) + " gave " + std::to_string(trace_mask));
    }
    std::string want_path;
    if (want_mask != 0) {
        std::string dir = qfuzz::reference_profile_value(file, "TALVIX", "DebugDir").value_or("C:");
        if (dir.size() > PATH_TEXT_MAX) dir.resize(PATH_TEXT_MAX);
        dir = qfuzz::c_string(dir);
        // A path the file name no longer fits behind turns the trace off.
        if (dir.size() + TRACE_FILE_NAME.size() <= PATH_TEXT_MAX) want_path = dir + TRACE_FILE_NAME;
    }
    qfuzz::check(std::memchr(trace_path, '\0', sizeof trace_path) != nullptr,
                 "the trace path is terminated within its buffer");
    if (want_path != trace_path) {
        qfuzz::fail(
            "the trace path differs from the setting's",
            "\"" + qfuzz::shown(trace_path) + "\" want \"" + qfuzz::shown(want_path) + "\"");
    }
    trace_reset_state();

    const auto service = qfuzz::reference_profile_value(file, "Service", "NetworkService");
    const int16_t want_service = static_cast<int16_t>(
        service ? qfuzz::reference_profile_int(*service) : static_cast<uint16_t>(default_value));
    qfuzz::check(read_profile_int("Service", "TALVIX.INI", ROW_NETWORK_SERVICE, default_value) ==
                     want_service,
                 "read_profile_int differs from the value's digits");
    qfuzz::reset_after_input();
    return 0;
}
