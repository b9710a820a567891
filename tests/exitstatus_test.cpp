// The table of exit statuses is the one place they are written down: the
// manual page and the ~/.bash_logout example are held to it here.
#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "program/exitstatus.h"
#include "tests/harness.h"

namespace {

// The numbers in a text such as "6, 7, 9, 10" or "1|4|8|11".
std::set<int> Numbers(const std::string &text)
{
    std::set<int> out;
    for (size_t i = 0; i < text.size();) {
        if (!std::isdigit(static_cast<unsigned char>(text[i]))) {
            i++;
            continue;
        }
        size_t end = i;
        while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end])))
            end++;
        out.insert(std::stoi(text.substr(i, end - i)));
        i = end;
    }
    return out;
}

std::set<int> WithActions(std::initializer_list<ScriptAction> actions)
{
    std::set<int> out;
    for (const ExitStatusRow &row : kExitStatuses)
        for (ScriptAction a : actions)
            if (row.action == a)
                out.insert(row.status);
    return out;
}

// The manual page's EXIT STATUS: the tag line after each .TP, up to the next
// section, names every status of the table, and nothing else.
TEST(ExitStatuses, ManualPageListsTheTable)
{
    std::istringstream page(th::ReadFile(TAVOL_SOURCE_DIR "/docs/tavol.1"));
    std::set<int> listed;
    bool in = false, tag = false;
    for (std::string line; std::getline(page, line);) {
        if (line.rfind(".SH", 0) == 0 || line.rfind(".SS", 0) == 0) {
            in = line == ".SH EXIT STATUS";
            continue;
        }
        if (!in)
            continue;
        if (tag) {
            ASSERT_EQ(line.rfind(".B ", 0), 0u) << line;
            const std::set<int> here = Numbers(line);
            listed.insert(here.begin(), here.end());
        }
        tag = line == ".TP";
    }
    EXPECT_EQ(listed, WithActions({SCRIPT_DONE, SCRIPT_NOT_GIVEN_BACK, SCRIPT_MEND_SETTINGS, SCRIPT_LOOK_AT_PCTCP,
                                   SCRIPT_STACK_LEFT}));
}

// examples/bash_logout: each branch of its case, and each line of its
// comment, groups the statuses as the table's actions do.
TEST(ExitStatuses, BashLogoutActsAsTheTableSays)
{
    const std::string text = th::ReadFile(TAVOL_SOURCE_DIR "/examples/bash_logout");
    const std::map<std::string, std::set<int>> want = {
        {"0", WithActions({SCRIPT_DONE})},
        {"the IP address was not given back", WithActions({SCRIPT_NOT_GIVEN_BACK, SCRIPT_MEND_SETTINGS})},
        {"PCTCP.INI was not rewritten", WithActions({SCRIPT_LOOK_AT_PCTCP})},
    };
    // The branches: "0) ;;", "1|4|8|11) echo ... not given back ...", ...
    const size_t start = text.find("case $s in");
    ASSERT_NE(start, std::string::npos);
    const std::string cases = text.substr(start + 10, text.find("esac", start) - start - 10);
    std::map<std::string, std::set<int>> got;
    std::set<int> named;
    std::istringstream branches(cases);
    for (std::string branch; std::getline(branches, branch, ';');) {
        const size_t paren = branch.find(')');
        if (paren == std::string::npos)
            continue;
        const std::string pattern = branch.substr(0, paren);
        const std::string body = branch.substr(paren + 1);
        if (pattern.find('*') != std::string::npos)
            continue;
        const std::set<int> statuses = Numbers(pattern);
        named.insert(statuses.begin(), statuses.end());
        for (const auto &[words, set] : want)
            if (words == "0" ? pattern.find_first_not_of(" 0") == std::string::npos : body.find(words) != std::string::npos)
                got[words] = statuses;
    }
    EXPECT_EQ(got, want);
    // What is left to "*" is what leaves the stack configured.
    std::set<int> rest;
    for (const ExitStatusRow &row : kExitStatuses)
        if (named.count(row.status) == 0)
            rest.insert(row.status);
    EXPECT_EQ(rest, WithActions({SCRIPT_STACK_LEFT}));

    // The comment lists the same groups: "#   1, 4, 8, 11   the address...".
    std::istringstream lines(text);
    std::set<std::set<int>> commented;
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("#   ", 0) == 0 && line.size() > 4 && std::isdigit(static_cast<unsigned char>(line[4])))
            commented.insert(Numbers(line.substr(0, line.find_first_not_of("#0123456789, ", 1))));
    EXPECT_EQ(commented, (std::set<std::set<int>>{want.at("0"), want.at("the IP address was not given back"),
                                                  want.at("PCTCP.INI was not rewritten")}));
}

} // namespace
