// The manual page renders without warnings and holds its usual sections.
#include <gtest/gtest.h>

#include <string>

#include "tests/harness.h"

namespace {

// Runs groff and man on the page in the source tree and judges it by their exit status and
// captured output.
const std::string kPage = TAVOL_SOURCE_DIR "/docs/tavol.1";

TEST(ManualPage, RendersCleanly)
{
    th::TempDir dir;
    // With -z the formatted page is dropped and -ww turns on all warnings, leaving just
    // diagnostics.
    auto r = th::Run({"/usr/bin/groff", "-man", "-Tutf8", "-ww", "-z", kPage}, {"PATH=/usr/bin:/bin"},
                     dir.path);
    EXPECT_EQ(r.status, 0);
    // groff can warn and still exit with 0, so the status alone would not do.
    EXPECT_EQ(r.err, "");
}

TEST(ManualPage, HoldsTheSectionsSwitchesAndStatuses)
{
    th::TempDir dir;
    // The fixed width keeps line breaks steady: a phrase below that wrapped onto two lines would
    // not be found.
    auto r = th::Run({"/usr/bin/man", "-l", kPage},
                     {"PATH=/usr/bin:/bin", "MANPAGER=cat", "PAGER=cat", "MANWIDTH=80", "LC_ALL=C"},
                     dir.path);
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char *want :
         {"NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "ENVIRONMENT", "FILES", "EXIT STATUS",
          "EXAMPLES", "/S:service", "/P:protocol", "/H:hops", "/Q", "/D", "/?", "ZEL", "PCTCP",
          "VINES_CLIENT", "6, 7, 9, 10", "13", "In a logout script", "~/.bash_logout",
          "ExecStop=/usr/bin/tavol /Q", "/usr/share/doc/tavol/examples/",
          "session optional pam_exec.so quiet /usr/libexec/tavol/pam-logout",
          "vines: no client file"})
        EXPECT_NE(r.out.find(want), std::string::npos) << want;
}

} // namespace
