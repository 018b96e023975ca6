// Loading through the host, the shape of the shared object, and the run
// driver's input and table handling.
#include "testutil.h"

#include <gtest/gtest.h>

using namespace testutil;

TEST(Frame, AboutThroughHost)
{
    run_result r = run_host({"-l"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("-- Morvane --\nDetects and estimates sample contamination using BAF intensity data.\n"),
              std::string::npos) << r.out;
}
