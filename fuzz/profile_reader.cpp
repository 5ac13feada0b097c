// Fuzz target: the profile reader over random files, against a plain reference reader. String
// reads go into a buffer of exactly the size given; integer reads and read_profile_int follow.
// Input: section, key and default texts, then the file; the sizes and choices from its end.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "frame/settings.h"
#include "platform/platform.h"
#include "support/fuzz_library.h"
#include "support/profile_reference.h"

namespace {

constexpr char FILE_NAME[] = "FUZZ.INI";
constexpr char FILE_ASKED[] = "fuzz.ini";  // names match without regard to case
constexpr char SERVICE_KEY[] = "NetworkService";

void check_string_read(const std::string &file, const std::string &section, const std::string &key,
                       const std::string &default_text, int16_t size, const char *file_argument) {
    auto out = std::make_unique<char[]>(size > 0 ? static_cast<size_t>(size) : 1);
    out[0] = 'X';
    const int16_t n =
        file_argument != nullptr
            ? GetPrivateProfileString(section.c_str(), key.c_str(), default_text.c_str(), out.get(),
                                      size, file_argument)
            : GetProfileString(section.c_str(), key.c_str(), default_text.c_str(), out.get(), size);
    if (size <= 0) {
        qfuzz::check(n == 0 && out[0] == 'X', "a read into no room writes nothing");
        return;
    }
    std::string want = qfuzz::reference_profile_value(file, section, key).value_or(default_text);
    if (want.size() > static_cast<size_t>(size - 1)) want.resize(static_cast<size_t>(size - 1));
    if (n < 0 || static_cast<size_t>(n) != want.size() || out[n] != '\0' ||
        std::memcmp(out.get(), want.data(), want.size()) != 0) {
        qfuzz::fail("a profile string read differs from the reference's",
                    "[" + qfuzz::shown(section) + "] " + qfuzz::shown(key) + " gave \"" +
                        qfuzz::shown(std::string(out.get(), n > 0 ? n : 0)) + "\" want \"" +
                        qfuzz::shown(want) + "\"");
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    qfuzz::start_library();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 64 * 1024) return -1;
    FuzzedDataProvider in(data, size);
    const std::string section = qfuzz::c_string(in.ConsumeRandomLengthString(32));
    const std::string key = qfuzz::c_string(in.ConsumeRandomLengthString(32));
    const std::string default_text = qfuzz::c_string(in.ConsumeRandomLengthString(64));
    const int16_t out_size = in.ConsumeIntegralInRange<int16_t>(-1, 300);
    const int16_t default_value = in.ConsumeIntegral<int16_t>();
    const bool win_ini = in.ConsumeBool();
    const std::string file = in.ConsumeRemainingBytesAsString();

    // WIN.INI is read through the calls that take no file name.
    qfuzz::write_profile_file(win_ini ? "WIN.INI" : FILE_NAME, file);
    const char *file_argument = win_ini ? nullptr : FILE_ASKED;

    check_string_read(file, section, key, default_text, out_size, file_argument);

    const auto value = qfuzz::reference_profile_value(file, section, key);
    const uint16_t want_int =
        value ? qfuzz::reference_profile_int(*value) : static_cast<uint16_t>(default_value);
    const uint16_t got_int =
        file_argument != nullptr
            ? GetPrivateProfileInt(section.c_str(), key.c_str(), default_value, file_argument)
            : GetProfileInt(section.c_str(), key.c_str(), default_value);
    qfuzz::check(got_int == want_int, "an integer read differs from the reference's");

    // read_profile_int takes its key from the string table.
    const auto service = qfuzz::reference_profile_value(file, section, SERVICE_KEY);
    const int16_t want_service = static_cast<int16_t>(
        service ? qfuzz::reference_profile_int(*service) : static_cast<uint16_t>(default_value));
    qfuzz::check(read_profile_int(section.c_str(), file_argument, ROW_NETWORK_SERVICE,
                                  default_value) == want_service,
                 "read_profile_int differs from the reference's");
    // A row with no text reads nothing and gives the default.
    qfuzz::check(
        read_profile_int(section.c_str(), file_argument, 9999, default_value) == default_value,
        "read_profile_int of a missing row gives the default");
    return 0;
}
