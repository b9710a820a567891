// What is installed, by cmake --install and by the Debian package that
// cpack makes from this build folder: the files, their modes, the control
// fields, and that the installed program and manual page work.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/harness.h"

namespace {

namespace fs = std::filesystem;

const std::string kSource = TAVOL_SOURCE_DIR;
const std::vector<std::string> kEnv = {"PATH=/usr/bin:/bin", "LC_ALL=C"};

// The files under the installation prefix, and the source each one is or
// decompresses to (empty: a program).
struct Installed {
    std::string path;
    std::string source;
    bool compressed;
};
const Installed kFiles[] = {
    {"bin/tavol", "", false},
    {"libexec/tavol/pam-logout", "", false},
    {"share/doc/tavol/changelog.gz", "docs/changelog", true},
    {"share/doc/tavol/copyright", "COPYRIGHT", false},
    {"share/doc/tavol/examples/bash_logout", "examples/bash_logout", false},
    {"share/doc/tavol/examples/client.ini", "examples/client.ini", false},
    {"share/doc/tavol/examples/pam-logout.conf", "examples/pam-logout.conf", false},
    {"share/doc/tavol/examples/tavol-logout.service", "examples/tavol-logout.service", false},
    {"share/doc/tavol/examples/tavol-pam-logout", "examples/tavol-pam-logout", false},
    {"share/man/man1/tavol.1.gz", "docs/tavol.1", true},
};

// The path of a tool in /usr/bin or /bin; "" when it is not installed.
std::string Tool(const std::string &name)
{
    for (const char *dir : {"/usr/bin/", "/bin/"})
        if (access((dir + name).c_str(), X_OK) == 0)
            return dir + name;
    return "";
}

std::set<std::string> FilesUnder(const std::string &root)
{
    std::set<std::string> files;
    for (const auto &e : fs::recursive_directory_iterator(root))
        if (!e.is_directory())
            files.insert(fs::relative(e.path(), root).string());
    return files;
}

// Checks an installed tree: exactly the files above, each as in the source
// tree, the pages compressed without a stored name or time, the program
// answering /?, the hook run by hand telling how it is run, and man finding
// the page under the prefix.
void CheckTree(const std::string &prefix, const th::TempDir &dir)
{
    std::set<std::string> want;
    for (const auto &f : kFiles)
        want.insert(f.path);
    EXPECT_EQ(FilesUnder(prefix), want);

    for (const auto &f : kFiles) {
        SCOPED_TRACE(f.path);
        const std::string file = prefix + "/" + f.path;
        if (f.source.empty())
            continue;
        std::string text = th::ReadFile(file);
        if (f.compressed) {
            // gzip header: flags (byte 3) without FNAME, modification time 0.
            ASSERT_GE(text.size(), 10u);
            EXPECT_EQ(text.substr(0, 3), std::string("\x1f\x8b\x08", 3));
            EXPECT_EQ(text[3] & 0x08, 0);
            EXPECT_EQ(text.substr(4, 4), std::string(4, '\0'));
            auto z = th::Run({Tool("gzip"), "-dc", file}, kEnv, dir.path);
            ASSERT_EQ(z.status, 0) << z.err;
            text = z.out;
        }
        EXPECT_EQ(text, th::ReadFile(kSource + "/" + f.source));
    }

    auto usage = th::Run({prefix + "/bin/tavol", "/?"}, kEnv, dir.path);
    EXPECT_EQ(usage.status, 1);
    EXPECT_EQ(
        usage.out.rfind(th::kBanner + th::kBanner + "USAGE: TAVOL [/S:Service] [/Q] [/D]\n", 0), 0u)
        << usage.out;

    auto hook = th::Run({prefix + "/libexec/tavol/pam-logout"}, kEnv, dir.path);
    EXPECT_EQ(hook.status, 2);
    EXPECT_EQ(hook.out, "");
    EXPECT_EQ(hook.err.rfind("tavol-pam-logout: PAM_TYPE is not set: not run by pam_exec\n"
                             "usage: pam-logout [SETTINGS-FILE]\n",
                             0),
              0u)
        << hook.err;

    if (std::string man = Tool("man"); !man.empty()) {
        auto where = th::Run({man, "-M", prefix + "/share/man", "-w", "tavol"}, kEnv, dir.path);
        EXPECT_EQ(where.status, 0) << where.err;
        EXPECT_EQ(where.out, prefix + "/share/man/man1/tavol.1.gz\n");
    }
}

TEST(Install, PutsTheProgramHookPageExamplesAndCopyrightInPlace)
{
    th::TempDir dir;
    const std::string prefix = dir.File("prefix");
    auto r = th::Run({TAVOL_CMAKE, "--install", TAVOL_BINARY_DIR, "--prefix", prefix}, kEnv,
                     dir.path, 60000);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    CheckTree(prefix, dir);
}

// "Name: value" of one control field.
std::string Field(const std::string &deb, const std::string &name, const th::TempDir &dir)
{
    auto r = th::Run({Tool("dpkg-deb"), "--field", deb, name}, kEnv, dir.path);
    EXPECT_EQ(r.status, 0) << r.err;
    if (!r.out.empty() && r.out.back() == '\n')
        r.out.pop_back();
    return r.out;
}

TEST(Package, DebianPackageHoldsTheProgramHookPageExamplesAndCopyright)
{
    for (const char *tool : {"dpkg", "dpkg-deb", "dpkg-shlibdeps", "file"})
        if (Tool(tool).empty())
            GTEST_SKIP() << tool << " is not installed: no Debian package can be made here";
    th::TempDir dir;
    auto made = th::Run({TAVOL_CPACK, "-G", "DEB", "--config",
                         TAVOL_BINARY_DIR "/CPackConfig.cmake", "-B", dir.File("out")},
                        kEnv, dir.path, 120000);
    ASSERT_EQ(made.status, 0) << made.out << made.err;

    auto arch = th::Run({Tool("dpkg"), "--print-architecture"}, kEnv, dir.path);
    ASSERT_EQ(arch.status, 0);
    arch.out.erase(arch.out.find_last_not_of('\n') + 1);
    const std::string deb = dir.File("out/tavol_" TAVOL_VERSION "_" + arch.out + ".deb");
    ASSERT_TRUE(fs::exists(deb)) << made.out;

    // Every entry with its mode and owner: directories and files of root,
    // the programs executable, nothing else (no zelsim, no test, nothing
    // under /etc: the hook is enabled by an administrator alone).
    auto list = th::Run({Tool("dpkg-deb"), "--contents", deb}, kEnv, dir.path);
    ASSERT_EQ(list.status, 0) << list.err;
    std::set<std::string> entries;
    std::istringstream lines(list.out);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string mode, owner, size, day, time, path;
        words >> mode >> owner >> size >> day >> time >> path;
        entries.insert(mode + " " + owner + " " + path);
    }
    std::set<std::string> want;
    for (const char *d :
         {"./usr/", "./usr/bin/", "./usr/libexec/", "./usr/libexec/tavol/", "./usr/share/",
          "./usr/share/doc/", "./usr/share/doc/tavol/", "./usr/share/doc/tavol/examples/",
          "./usr/share/man/", "./usr/share/man/man1/"})
        want.insert(std::string("drwxr-xr-x root/root ") + d);
    for (const auto &f : kFiles)
        want.insert(std::string(f.source.empty() ? "-rwxr-xr-x" : "-rw-r--r--") +
                    " root/root ./usr/" + f.path);
    EXPECT_EQ(entries, want) << list.out;

    // No maintainer script and no conffile: installing runs nothing and
    // enables nothing.
    auto control = th::Run({Tool("dpkg-deb"), "--control", deb, dir.File("control")}, kEnv, dir.path);
    ASSERT_EQ(control.status, 0) << control.err;
    EXPECT_EQ(FilesUnder(dir.File("control")), (std::set<std::string>{"control", "md5sums"}));

    EXPECT_EQ(Field(deb, "Package", dir), "tavol");
    EXPECT_EQ(Field(deb, "Version", dir), TAVOL_VERSION);
    EXPECT_EQ(Field(deb, "Architecture", dir), arch.out);
    EXPECT_EQ(Field(deb, "Section", dir), "net");
    EXPECT_EQ(Field(deb, "Priority", dir), "optional");
    EXPECT_NE(Field(deb, "Maintainer", dir).find('<'), std::string::npos);
    EXPECT_EQ(Field(deb, "Description", dir)
                  .rfind("give the leased IP address back to a Banyan VINES ZEL service\n ", 0),
              0u);
    // The dependencies come from the binaries: a package for each library
    // one of them loads, with the version its symbols need, and none for a
    // library neither loads (the C++ runtime may be linked in).
    const std::string depends = Field(deb, "Depends", dir);
    auto needed = th::Run({Tool("objdump"), "-p", TAVOL_BIN}, kEnv, dir.path);
    ASSERT_EQ(needed.status, 0) << needed.err;
    auto hookNeeded = th::Run({Tool("objdump"), "-p", TAVOL_PAM_LOGOUT_BIN}, kEnv, dir.path);
    ASSERT_EQ(hookNeeded.status, 0) << hookNeeded.err;
    needed.out += hookNeeded.out;
    const std::pair<const char *, const char *> libs[] = {
        {"libc.so.6", "libc6 (>= "}, {"libstdc++.so.6", "libstdc++6 (>= "}, {"libgcc_s.so.1", "libgcc-s1 (>= "}};
    EXPECT_NE(needed.out.find("NEEDED               libc.so.6"), std::string::npos) << needed.out;
    for (const auto &[so, pkg] : libs) {
        bool loads = needed.out.find(std::string("NEEDED               ") + so) != std::string::npos;
        EXPECT_EQ(depends.find(pkg) != std::string::npos, loads) << so << ": " << depends;
    }

    // The changelog's newest entry is this version.
    const std::string changelog = th::ReadFile(kSource + "/docs/changelog");
    EXPECT_EQ(changelog.rfind("tavol (" TAVOL_VERSION ") ", 0), 0u) << changelog.substr(0, 40);

    auto unpack = th::Run({Tool("dpkg-deb"), "-x", deb, dir.File("root")}, kEnv, dir.path);
    ASSERT_EQ(unpack.status, 0) << unpack.err;
    CheckTree(dir.File("root/usr"), dir);

    // The programs are stripped of their symbol tables and debug information.
    if (std::string readelf = Tool("readelf"); !readelf.empty()) {
        for (const char *program : {"root/usr/bin/tavol", "root/usr/libexec/tavol/pam-logout"}) {
            SCOPED_TRACE(program);
            auto sections = th::Run({readelf, "-S", "-W", dir.File(program)}, kEnv, dir.path);
            ASSERT_EQ(sections.status, 0) << sections.err;
            EXPECT_EQ(sections.out.find(".symtab"), std::string::npos);
            EXPECT_EQ(sections.out.find(".debug_"), std::string::npos);
        }
    }
}

} // namespace
