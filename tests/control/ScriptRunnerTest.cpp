/*
 * Starts scripts with RunScript() and checks the argument list, environment, working directory and
 * descriptors that were recorded for the child. A positive result is the child's pid and -1 means
 * that nothing was started. The record arrives separately from that result, so each successful
 * start is followed by waitForCalls() with the total expected so far. Refusals and failed starts
 * are checked through the log file instead.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

#include "common.h"
#include "control/ScriptTestSupport.h"
#include "log.h"
#include "scripts.h"

namespace {

class ScriptRunner : public zuvtest::ScriptEnvironment {
protected:
    void SetUp() override {
        // The script itself does nothing; the checks rest on the recorded call.
        addScript("show.sh", ":\n");
        SetLogFile((root.path() + "/log").c_str(), false);
    }
    // The log lies under the temporary root, so logging is turned away from it before the fixture
    // is destroyed.
    void TearDown() override { SetLogFile("", false); }
    std::string log() const { return zuvtest::readFile(root.path() + "/log"); }
    std::string scriptPath(const std::string& name) const { return media + "/scripts/" + name; }
};

TEST_F(ScriptRunner, ArgumentsAreSplitAtSingleSpacesKeepingQuotedRuns) {
    // Each single space ends a word, so two in a row give an empty argument, while spaces inside
    // quotes are kept. An unclosed quote swallows the rest: in the third case "b c' d" vanishes
    // and only "a" remains. Empty text gives no argument, but an empty quoted pair gives one.
    struct Case {
        const char* args;
        std::vector<std::string> expected;
    } cases[] = {
        { "a \"b c\" d", { "a", "b c", "d" } },
        { "a 'b c' d", { "a", "b c", "d" } },
        { "a \"b c' d", { "a" } }, // a single quote does not close a double-quoted run
        { "a  b", { "a", "", "b" } },
        { "a \"b c", { "a" } }, // never closed: the run is lost
        { "x \"y  z\"", { "x", "y  z" } },
        { "a \"\" b", { "a", "", "b" } },
        { "\"x\"", { "x" } },
        { "one", { "one" } },
        { "", {} },
    };
    size_t count = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        ASSERT_GT(RunScript("show.sh", c.args), 0);
        // Records pile up over the loop. Waiting for the new total before the next start makes
        // calls.back() belong to this case.
        auto calls = waitForCalls(++count);
        ASSERT_EQ(calls.size(), count);
        std::vector<std::string> expected = { scriptPath("show.sh") };
        expected.insert(expected.end(), c.expected.begin(), c.expected.end());
        EXPECT_EQ(strings(calls.back()["argv"]), expected);
    }

    // Words after the name come before the argument text.
    ASSERT_GT(RunScript("show.sh  lead", "x"), 0);
    auto calls = waitForCalls(++count);
    ASSERT_EQ(calls.size(), count);
    // The two spaces after the name give no empty argument here, unlike two spaces in the argument
    // text.
    EXPECT_EQ(strings(calls.back()["argv"]), (std::vector<std::string>{ scriptPath("show.sh"), "lead", "x" }));
}

TEST_F(ScriptRunner, ChildGetsScriptVariablesTheScriptsDirectoryAndNoOpenDescriptors) {
    // A descriptor the daemon might hold open without close-on-exec.
    const int leaked = open("/dev/null", O_RDONLY);
    ASSERT_GE(leaked, 0);

    ASSERT_GT(
        RunScript("show.sh", "a b", { { "A", "1" }, { "B", "B" }, { "A", "2" }, { "PATH", "/nowhere" }, { "", "" } }),
        0);
    auto calls = waitForCalls(1);
    ASSERT_EQ(calls.size(), 1u);
    const Json::Value& env = calls[0]["env"];
    EXPECT_EQ(env["ZUV_SCRIPT"].asString(), "show.sh");
    EXPECT_EQ(env["ZUV_SCRIPTARGS"].asString(), "a b");
    EXPECT_EQ(env["A"].asString(), "1"); // the first pair of a name wins
    EXPECT_EQ(env["B"].asString(), "B");
    EXPECT_EQ(env["PATH"].asString(), getenv("PATH")); // the daemon's own is kept
    // A pair with an empty name is dropped without stopping the script from starting.
    EXPECT_FALSE(env.isMember(""));
    EXPECT_EQ(calls[0]["cwd"].asString(), media + "/scripts");
    for (const auto& fd : calls[0]["fds"]) {
        EXPECT_NE(fd.asInt(), leaked);
    }
    close(leaked);

    // Variables the daemon already has are not replaced.
    setenv("ZUV_SCRIPT", "preset", 1);
    setenv("ZUV_SCRIPTARGS", "preset args", 1);
    const pid_t pid = RunScript("show.sh", "x");
    // Cleared before the assertion, which could leave the function early and let the presets reach
    // later cases. The child keeps the environment it was started with.
    unsetenv("ZUV_SCRIPT");
    unsetenv("ZUV_SCRIPTARGS");
    ASSERT_GT(pid, 0);
    calls = waitForCalls(2);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1]["env"]["ZUV_SCRIPT"].asString(), "preset");
    EXPECT_EQ(calls[1]["env"]["ZUV_SCRIPTARGS"].asString(), "preset args");
}

TEST_F(ScriptRunner, RefusedScriptsStartNothing) {
    std::string many;
    for (int i = 0; i < 126; ++i) {
        many += "w ";
    }
    // A NUL would cut the name, an argument or a variable the script sees.
    const std::string nul(1, '\0');
    struct Case {
        // std::string rather than a C string, which would end at the embedded NUL.
        std::string script;
        std::string args;
        std::vector<std::pair<std::string, std::string>> env;
    } cases[] = {
        { "../show.sh", "", {} },
        { "sub/show.sh", "", {} },
        { "", "", {} },
        { "   ", "", {} },
        { "missing.sh", "", {} },
        { "sho..w.sh", "", {} },
        { "show.sh", many, {} }, // 128 slots at most
        { "show.sh" + nul + ".x", "", {} },
        { "show.sh", "a" + nul + "b", {} },
        { "show.sh", "", { { "A", "1" + nul + "2" } } },
        { "show.sh", "", { { "A" + nul + "B", "1" } } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(EscapeText(c.script + " " + c.args));
        EXPECT_EQ(RunScript(c.script, c.args, c.env), -1);
    }
    // Those names and arguments are quoted whole.
    for (const std::string& line : { "Script " + scriptPath("show.sh") + "\\x00.x does not exist\n",
                                     std::string("Refusing to run script 'show.sh': its arguments 'a\\x00b' or its "
                                                 "environment hold a NUL\n") }) {
        // Searched for rather than compared, since the other refusals share the same log.
        EXPECT_NE(log().find(line), std::string::npos) << line << log();
    }
    // Just within the slots: the script path twice, 125 arguments, the null.
    ASSERT_GT(RunScript("show.sh", many.substr(0, many.size() - 3)), 0);
    // A single record also proves that none of the refused cases ran.
    auto calls = waitForCalls(1);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0]["argv"].size(), 126u);
}

TEST_F(ScriptRunner, FailuresToStartAreLoggedWithTheirReason) {
    // Only the wrapper is removed; show.sh still exists, so the failure comes from execvp() and
    // not from the check for the script.
    std::filesystem::remove(install + "/scripts/eventScript");
    EXPECT_EQ(RunScript("show.sh", ""), -1);
    EXPECT_NE(log().find("RunScript(), ERROR, we shouldn't be here, this means that execvp() failed trying to run '" +
                         install + "/scripts/eventScript " + scriptPath("show.sh") + "': No such file or directory\n"),
              std::string::npos)
        << log();
}

} // namespace
