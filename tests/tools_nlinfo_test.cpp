// nlinfo reports what libqnetlib.so does for every program: the language module found beside the
// shared object or in the profile directory, the settings files and the trace it reads.
#include <gtest/gtest.h>

#include "tools/harness.h"

namespace {

using namespace tools_test;

// Runs nlinfo as a separate process and searches its standard output for exact lines. Each test
// has its own Scratch directory, which doubles as the profile directory, so the files a test puts
// there decide what the next run reports. The build directory supplies the shared library and the
// language module beside it.
const std::string kBuild = QNETLIB_TEST_BINARY_DIR;

Result nlinfo(const Scratch &scratch) {
    return run(scratch, tool_env(scratch) + quote(program("nlinfo")));
}

// Country 49 in WIN.INI selects 49QNETLIB.DLL. The first run finds only the copy beside the
// library; the second, with a copy in the profile directory as well, must name that one, which
// shows that the profile directory wins.
TEST(Nlinfo, NamesTheModuleBesideTheSharedLibraryThenTheOneInTheProfileDirectory) {
    Scratch scratch;
    scratch.write("WIN.INI", "[intl]\r\nicountry=49\r\n");
    Result r = nlinfo(scratch);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Library file:    " + kBuild + "/libqnetlib.so."), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("Language module: " + kBuild + "/49QNETLIB.DLL\n"), std::string::npos)
        << r.out;

    // Copied only after the first run, which would otherwise report this copy already.
    ASSERT_EQ(std::system(("cp " + quote(kBuild + "/49QNETLIB.DLL") + " " +
                           quote(scratch.path("49QNETLIB.DLL")))
                              .c_str()),
              0);
    r = nlinfo(scratch);
    EXPECT_NE(r.out.find("Language module: " + scratch.path("49QNETLIB.DLL") + "\n"),
              std::string::npos)
        << r.out;
}

TEST(Nlinfo, ReportsTheSettingsFilesAndTheTrace) {
    Scratch scratch;
    const Result r = nlinfo(scratch);
    ASSERT_EQ(r.status, 0) << r.err;
    // Each line is searched for separately, so their order is not checked. With no WIN.INI there
    // is no country setting, hence the library's own dialog. The mask 65535 has all 16 low bits
    // set, so every category named here is on.
    const std::string expected[] = {
        "Vudorudivu DodaDed  5.13\n",
        "Profile dir:     " + scratch.dir() + "\n",
        "  WIN.INI     not found (defaults apply)\n",
        "  TALVIX.INI  " + scratch.path("TALVIX.INI") + "\n",
        "Trace mask:      65535 (TRACE_ERROR, TRACE_SESSION, TRACE_CLOSE, TRACE_RECV, TRACE_SEND, "
        "TRACE_SOCKET, TRACE_CONNECT, TRACE_IOCTL, TRACE_PEER, TRACE_HOST, TRACE_PARSE)\n",
        "Trace file:      " + scratch.dir() + "\\talvix.txt -> " + scratch.path("talvix.txt") +
            " (exists, lines are appended)\n",
        "Language module: the library's own dialog\n",
    };
    for (const std::string &line : expected)
        EXPECT_NE(r.out.find(line), std::string::npos) << line << r.out;
    EXPECT_EQ(read_file(scratch.path("talvix.txt")), "") << "nlinfo writes no trace line";
}

TEST(Nlinfo, ReportsTheVectorLevelInUse) {
    Scratch scratch;
    // The assignment follows the tool_env prefix on the same command line, so it reaches this one
    // run only.
    Result r = run(scratch, tool_env(scratch) + "QNETLIB_SIMD=none " + quote(program("nlinfo")));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Vector level:    none\n"), std::string::npos) << r.out;
    // A level that is not one runs the best there is: whichever it is, it is named.
    r = run(scratch, tool_env(scratch) + "QNETLIB_SIMD=avx9 " + quote(program("nlinfo")));
    ASSERT_EQ(r.status, 0) << r.err;
    // The best level depends on the processor, so any of the three names passes, none included.
    const bool named = r.out.find("Vector level:    none\n") != std::string::npos ||
                       r.out.find("Vector level:    avx2\n") != std::string::npos ||
                       r.out.find("Vector level:    avx512\n") != std::string::npos;
    EXPECT_TRUE(named) << r.out;
}

}  // namespace
