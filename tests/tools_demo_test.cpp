// The README's demo command: it runs to its end and exits 0, unprivileged or not.
#include <gtest/gtest.h>

#include "tools/harness.h"

namespace {

using namespace tools_test;

TEST(ToolsDemo, RunsEveryStepAndExitsZero) {
    Scratch scratch;
    const Result r =
        run(scratch,
            "NLDEMO_NO_BUILD=1 " +
                quote(std::string(QNETLIB_TEST_SOURCE_DIR) + "/tools/demo/run_demo.sh") + " " +
                quote(QNETLIB_TEST_BINARY_DIR),
            120);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Demo complete: every step worked."), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("The rexec password appears in the trace: no"), std::string::npos);
}

}  // namespace
