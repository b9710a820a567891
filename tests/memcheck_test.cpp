// Whole runs of tavol under valgrind's memcheck: a successful run and a run
// of each failure exit end with the program's own status, no memory error
// and no block lost. The sanitizer build checks memory itself and cannot run
// under valgrind, so these tests stand down there.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/harness.h"

namespace {

const char kValgrind[] = "/usr/bin/valgrind";

// A configuration file small enough to be cut off by a limit of 64 bytes.
const std::string kIni = "[pctcp ifcust 0]\r\nIP-address = 10.20.3.17\r\nsubnet-mask = 255.255.0.0\r\n"
                         "router = 10.20.0.1\r\n\r\n[pctcp ibanyan]\r\nbserver = SALES-SRV1\r\n";

struct Case {
    const char *name;
    std::vector<std::string> zelsim; // its arguments
    std::vector<std::string> args, env;
    std::function<void(th::Rig &)> setup;
    int resource = -1; // a limit of the run, as for th::RunLimited
    unsigned long limit = 0;
    int status;
    std::string report; // a part of standard output that shows the road taken
};

void RunUnderMemcheck(const Case &c)
{
    SCOPED_TRACE(c.name);
    th::Zelsim zs(c.zelsim);
    th::Rig rig;
    rig.dir.Write("PCTCP.INI", kIni);
    rig.client.directory = {{"Svc@Sales@Acme", zs.Endpoint()}};
    rig.client.neighbourhood = {{"368 0", zs.Endpoint()}};
    if (c.setup)
        c.setup(rig);
    rig.dir.Write("client.ini", rig.client.Text());

    std::vector<std::string> argv = {kValgrind,
                                     "--tool=memcheck",
                                     "--leak-check=full",
                                     "--errors-for-leak-kinds=definite,indirect",
                                     "--error-exitcode=99",
                                     TAVOL_BIN};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::vector<std::string> extra = {"PCTCP=" + rig.dir.File("PCTCP.INI")};
    extra.insert(extra.end(), c.env.begin(), c.env.end());
    auto env = th::Env(rig.dir.File("client.ini"), rig.stubs.Path(), extra);
    const int kBound = 30000; // valgrind is slow, and slower still under ctest -j
    auto r = c.resource >= 0 ? th::RunLimited(argv, env, rig.dir.path, c.resource, c.limit, kBound)
                             : th::Run(argv, env, rig.dir.path, kBound);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.out.find(c.report), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("ERROR SUMMARY: 0 errors"), std::string::npos) << r.err;
}

void RunAll(const std::vector<Case> &cases)
{
#ifdef TAVOL_SANITIZED
    GTEST_SKIP() << "the sanitizer build checks memory itself";
#endif
    ASSERT_EQ(access(kValgrind, X_OK), 0) << "valgrind is missing: run tools/deps";
    for (const auto &c : cases)
        RunUnderMemcheck(c);
}

// Search, status, default protocol, release and the rewrite, with every
// trace line.
TEST(Memcheck, WholeRun)
{
    RunAll({{"success", {}, {"/D"}, {}, {}, -1, 0, 0, "IP Address released from ZEL Service@Sales@Acme."}});
}

TEST(Memcheck, ExitsBeforeTheRelease)
{
    RunAll({
        {"nobody logged in", {}, {}, {}, [](th::Rig &rig) { rig.client.logged_in = false; }, -1, 0,
         1, "Cannot verify nonce."},
        {"bad name", {}, {"/S:a@b@c@d"}, {}, {}, -1, 0, 4, "ERROR(902)"},
        {"no service", {}, {"/P:FTP22E"}, {}, [](th::Rig &rig) { rig.client.neighbourhood.clear(); },
         -1, 0, 8, "ERROR(163)"},
        {"unknown name", {}, {"/S:Ghost"}, {}, {}, -1, 0, 11, "ERROR(903)"},
    });
}

TEST(Memcheck, ReleaseAndStackExits)
{
    RunAll({
        {"release failed", {"--release", "fail1:77"}, {"/S:Svc"}, {"ZEL=/N /P:FTP22E"}, {}, -1, 0,
         1, "ERROR(77)"},
        {"stack command failed", {}, {"/S:Svc", "/P:FTP20I"}, {},
         [](th::Rig &rig) { rig.stubs.FailAt(2, 1); }, -1, 0, 12, "ERROR(12)"},
    });
}

// Exit 6 is missing: only a descriptor limit makes the new file fail to
// open, and valgrind needs two more descriptors to start than tavol needs
// at that point; docs/faults.md says more.
TEST(Memcheck, FileExits)
{
    RunAll({
        // A link through the old backup, a link to a folder: renamed to the
        // backup's name, it leads to itself.
        {"backup that cannot be opened", {}, {"/S:Svc", "/P:FTP21E"}, {},
         [](th::Rig &rig) {
             ASSERT_EQ(mkdir(rig.dir.File("conf").c_str(), 0755), 0);
             ASSERT_EQ(rename(rig.dir.File("PCTCP.INI").c_str(), rig.dir.File("conf/real").c_str()), 0);
             ASSERT_EQ(symlink("conf", rig.dir.File("PCTCP.bak").c_str()), 0);
             ASSERT_EQ(symlink("PCTCP.bak/real", rig.dir.File("PCTCP.INI").c_str()), 0);
         },
         -1, 0, 7, "Could not open the PCPTP.INI file."},
        {"backup name taken by a folder", {}, {"/S:Svc", "/P:FTP21E"}, {},
         [](th::Rig &rig) {
             ASSERT_EQ(mkdir(rig.dir.File("PCTCP.bak").c_str(), 0755), 0);
             rig.dir.Write("PCTCP.bak/keep", "x");
         },
         -1, 0, 9, "Cannot remove the PCTCP.BAK file."},
        {"no configuration", {}, {"/S:Svc", "/P:FTP21E"}, {},
         [](th::Rig &rig) { unlink(rig.dir.File("PCTCP.INI").c_str()); }, -1, 0, 10,
         "Cannot rename the PCTCP.INI file."},
        {"file-size limit", {}, {"/S:Svc", "/P:FTP21E"}, {}, {}, RLIMIT_FSIZE, 64, 13,
         "Could not write the new PCTCP.INI file."},
        {"variable naming the backup", {}, {"/S:Svc", "/P:FTP21E"}, {"PCTCP=PCTCP.bak"}, {}, -1, 0,
         15, "The PCTCP variable does not name a usable PCTCP.INI file."},
    });
}

} // namespace
