// Trace comparison for the session tests: whole line lists, with "*" ending a prefix pattern.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "qnetlib.h"

namespace qtest {

using Lines = std::vector<std::string>;

// NL_GETFAILURE's record of the thread's last opening or lookup.
struct Failure {
    int16_t number;
    std::string line;
};
inline Failure last_failure() {
    char line[512];
    std::memset(line, 'x', sizeof line);
    int16_t err = -7;
    const int16_t number = NL_GETFAILURE(line, sizeof line, &err);
    EXPECT_EQ(err, -7) << "a working call leaves the error word alone";
    return {number, line};
}

// Every byte value, then lone CRs among other line ends: what a raw file download carries.
inline std::string every_byte() {
    std::string bytes;
    for (int b = 0; b < 256; ++b)
        bytes.push_back(static_cast<char>(b));
    return bytes + "a\rb\r\r\nc\n\r\rd\r";
}

// Lines of the close routines for logical socket s on physical socket p; the error number that
// close_physical asks after a successful close is whatever the stack last reported.
inline Lines close_lines(int s, int p) {
    return {"close_physical: closed phys " + std::to_string(p) + " ret 0 errno *",
            "close_logical: log " + std::to_string(s) + ", close_physical() phys " +
                std::to_string(p) + " ret 0"};
}

// Lines of get_privport for "far", the session tests' scripted peer, from a searched port up to
// its connect.
inline const Lines CONNECT_LINES = {
    "name=far alias=far", "get_privport: gethostbyname worked name far ",
    "get_privport: local ip 0", "get_privport: any local port start 1023", "name=far alias=far"};

inline Lines operator+(Lines a, const Lines &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Every line matches its pattern: equal, or for a pattern ending in "*" beginning with the rest.
inline ::testing::AssertionResult lines_match(const Lines &actual, const Lines &expected) {
    bool same = actual.size() == expected.size();
    for (size_t i = 0; same && i < actual.size(); ++i) {
        const std::string &pattern = expected[i];
        if (!pattern.empty() && pattern.back() == '*') {
            same = actual[i].compare(0, pattern.size() - 1, pattern, 0, pattern.size() - 1) == 0;
        } else {
            same = actual[i] == pattern;
        }
    }
    if (same) return ::testing::AssertionSuccess();
    std::ostringstream out;
    out << "trace lines differ\n  actual:\n";
    for (const auto &line : actual)
        out << "    \"" << line << "\"\n";
    out << "  expected:\n";
    for (const auto &line : expected)
        out << "    \"" << line << "\"\n";
    return ::testing::AssertionFailure() << out.str();
}

}  // namespace qtest
