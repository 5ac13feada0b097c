// The command line of the tools: --version, --help, and a bad option named in the refusal.
#include <gtest/gtest.h>

#include "qnetlib.h"
#include "tools/harness.h"

namespace {

using namespace tools_test;

// Runs each tool with --version, --help and an unknown option, checking exit status and output;
// the parameter both locates the program and is the name its output must carry.
class ToolOptions : public testing::TestWithParam<const char *> {};

TEST_P(ToolOptions, VersionHelpAndABadOption) {
    const std::string tool = GetParam();
    Scratch scratch;
    const std::string command = tool_env(scratch) + quote(program(tool));

    Result r = run(scratch, command + " --version");
    EXPECT_EQ(r.status, 0) << r.err;
    // Adjacent literals join at compile time, so the macro must be a string literal.
    EXPECT_EQ(r.out, tool + " (qnetlib) " QNETLIB_VERSION_STRING "\n");

    r = run(scratch, command + " --help");
    EXPECT_EQ(r.status, 0) << r.err;
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(r.out.rfind("usage: " + tool, 0), 0u) << r.out;
    EXPECT_NE(r.out.find("Exit status"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "");

    r = run(scratch, command + " --no-such-option");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    // The single quotes are part of the match.
    EXPECT_NE(r.err.find("'--no-such-option'"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("usage: " + tool), std::string::npos) << r.err;
}

INSTANTIATE_TEST_SUITE_P(Tools, ToolOptions, testing::Values("nldemo", "nldemo_server", "nlinfo"),
                         [](const testing::TestParamInfo<const char *> &param) {
                             // This becomes the test name's suffix, where GoogleTest accepts only
                             // letters, digits and underscores.
                             return std::string(param.param);
                         });

}  // namespace
