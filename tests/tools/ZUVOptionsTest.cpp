// The utility's arguments to the request it sends (or what it does instead).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ZUVOptions.h"

namespace {

using Kind = ZUVAction::Kind;

// One row of the table below: the words given to the parser and the outcome expected. The words
// leave out the program name, so the row with an empty list stands for a run without arguments and
// expects Nothing.
struct ArgumentCase {
    std::vector<std::string> args;
    Kind kind;
    // Compared as a whole string, commas included. It is empty in every row whose kind is not
    // Send, so a request left behind by another outcome fails the row.
    std::string request;
};

// The fixture holds no state of its own; GetParam hands each test its row.
class ZUVArguments : public ::testing::TestWithParam<ArgumentCase> {};

// Runs once per row and checks only the kind and the request. The mistakes, refusal, details,
// command and args of an action are checked by the tests further down, so a row here does not
// cover them.
TEST_P(ZUVArguments, SelectTheRequestOrAction) {
    const ArgumentCase& c = GetParam();
    // The generated test names end in a row number, so the trace puts the argument list into the
    // failure message.
    SCOPED_TRACE(::testing::PrintToString(c.args));
    ZUVAction action = ParseZUVArguments(c.args);
    EXPECT_EQ(action.kind, c.kind);
    EXPECT_EQ(action.request, c.request);
}

// Most values end in a comma: "-v 50" gives "v,50," and a bare "-v" gives "v,,", while "-g" joins
// its values without a closing one, as in "ExtGPIO,17". Letter case matters, since "-s" and "-S"
// give different requests. "-e Blink" is filled up to "e,Blink,1,0,", but "Blink,5,1" brings its
// own fields and passes unchanged. Commas inside a log mask become semicolons, so "a,b" stays a
// single field.
INSTANTIATE_TEST_SUITE_P(
    Options, ZUVArguments,
    ::testing::Values(
        ArgumentCase{ {}, Kind::Nothing, "" }, ArgumentCase{ { "-s" }, Kind::Send, "s" },
        // Two characters select the option.
        ArgumentCase{ { "-stop" }, Kind::Send, "s" }, ArgumentCase{ { "-v", "50" }, Kind::Send, "v,50," },
        ArgumentCase{ { "-v" }, Kind::Send, "v,," }, ArgumentCase{ { "-v", "-5" }, Kind::Send, "v,-5," },
        ArgumentCase{ { "-V" }, Kind::Version, "" },
        // A missing item is an empty field.
        ArgumentCase{ { "-p", "show" }, Kind::Send, "p,show,," },
        ArgumentCase{ { "-p", "show", "3" }, Kind::Send, "p,show,3," },
        ArgumentCase{ { "-P", "show" }, Kind::Send, "P,show,," },
        ArgumentCase{ { "-P", "show", "2", "extra" }, Kind::Misused, "" }, ArgumentCase{ { "-p" }, Kind::Misused, "" },
        ArgumentCase{ { "-S" }, Kind::Send, "StopGracefully" },
        ArgumentCase{ { "-L" }, Kind::Send, "StopGracefullyAfterLoop" },
        ArgumentCase{ { "-d" }, Kind::Send, "StopNow" }, ArgumentCase{ { "-q" }, Kind::Send, "q" },
        ArgumentCase{ { "-r" }, Kind::Send, "restart" }, ArgumentCase{ { "-R" }, Kind::Send, "R" },
        ArgumentCase{ { "-c", "next" }, Kind::Send, "NextPlaylistItem" },
        ArgumentCase{ { "-c", "prev" }, Kind::Send, "PrevPlaylistItem" },
        ArgumentCase{ { "-c", "pause" }, Kind::Send, "ToggleSequencePause" },
        ArgumentCase{ { "-c", "step" }, Kind::Send, "SingleStepSequence" },
        ArgumentCase{ { "-c", "stepback" }, Kind::Send, "SingleStepSequenceBack" },
        ArgumentCase{ { "-c", "stop" }, Kind::Send, "StopNow" },
        ArgumentCase{ { "-c", "graceful" }, Kind::Send, "StopGracefully" },
        // An action not in the list is refused without asking the daemon.
        ArgumentCase{ { "-c", "nexts" }, Kind::Refused, "" }, ArgumentCase{ { "-c" }, Kind::Misused, "" },
        ArgumentCase{ { "-e", "Blink" }, Kind::Send, "e,Blink,1,0," },
        ArgumentCase{ { "-e", "Blink,5,1" }, Kind::Send, "e,Blink,5,1," },
        ArgumentCase{ { "-E", "ALL" }, Kind::Send, "StopAllEffects," },
        ArgumentCase{ { "-E", "Blink*" }, Kind::Send, "StopEffectByName,Blink*," },
        ArgumentCase{ { "-E" }, Kind::Misused, "" }, ArgumentCase{ { "-t", "3" }, Kind::Send, "t,3," },
        ArgumentCase{ { "-t", "Lights On" }, Kind::Send, "t,Lights On," }, ArgumentCase{ { "-h" }, Kind::Usage, "" },
        ArgumentCase{ { "--log-level", "Command:debug" }, Kind::Send, "LogLevel,Command:debug," },
        ArgumentCase{ { "--log-level" }, Kind::Misused, "" },
        // Long options are whole words; what matches no option is a mistake.
        ArgumentCase{ { "--log-levels", "debug" }, Kind::Misused, "" },
        ArgumentCase{ { "--log-mask", "a,b" }, Kind::Send, "LogMask,a;b," },
        ArgumentCase{ { "-G", "17" }, Kind::Send, "SetupExtGPIO,17," },
        ArgumentCase{ { "-G", "17", "Output" }, Kind::Send, "SetupExtGPIO,17,Output," },
        ArgumentCase{ { "-G", "17", "Output", "1" }, Kind::Misused, "" }, ArgumentCase{ { "-G" }, Kind::Misused, "" },
        ArgumentCase{ { "-g", "17" }, Kind::Send, "ExtGPIO,17" },
        ArgumentCase{ { "-g", "17", "Output", "1" }, Kind::Send, "ExtGPIO,17,Output,1" },
        ArgumentCase{ { "-g", "17", "Output" }, Kind::Misused, "" }, ArgumentCase{ { "-C" }, Kind::Misused, "" },
        ArgumentCase{ { "-C", "Stop Now" }, Kind::PostCommand, "" }, ArgumentCase{ { "-FB" }, Kind::ListDisplays, "" },
        ArgumentCase{ { "-FBdebug" }, Kind::ListDisplays, "" },
        ArgumentCase{ { "-FBdebugging" }, Kind::ListDisplays, "" }, ArgumentCase{ { "-F" }, Kind::Misused, "" },
        ArgumentCase{ { "-x" }, Kind::Misused, "" }, ArgumentCase{ { "-" }, Kind::Misused, "" },
        ArgumentCase{ { "" }, Kind::Misused, "" }, ArgumentCase{ { "status" }, Kind::Misused, "" }));

// The flag depends on the first eight characters: "-FBdebugging" still begins with "-FBdebug" and
// sets it, while "-FBdebu" is one character short and leaves it false.
TEST(ZUVArgumentsDetail, DisplayListDetailsOnlyForTheLongSpelling) {
    EXPECT_TRUE(ParseZUVArguments({ "-FBdebug" }).details);
    EXPECT_TRUE(ParseZUVArguments({ "-FBdebugging" }).details);
    EXPECT_FALSE(ParseZUVArguments({ "-FB" }).details);
    EXPECT_FALSE(ParseZUVArguments({ "-FBdebu" }).details);
}

// Every word is read before anything is done: each mistake is named,
// wherever it stands, and the run does nothing else. One option a run.
TEST(ZUVArgumentsDetail, EveryMistakeIsNamedWhateverComesBeforeOrAfterIt) {
    // Mistakes quote the word as typed, so "-quiet" and "-stop" appear in full although two
    // characters select them. A word starting with a dash is not swallowed as a missing value: in
    // "-p -x" the parser reports the missing argument and then reads "-x" as an option of its own.
    // An unknown option does not count towards the one option per run, so "-x -s" gives a single
    // mistake.
    struct Case {
        std::vector<std::string> args;
        // In the order the parser must report them; the vectors are compared whole, so an extra,
        // missing or swapped message fails.
        std::vector<std::string> mistakes;
    } cases[] = {
        { { "-s", "-x" }, { "unknown option -x" } },
        { { "-x", "-s" }, { "unknown option -x" } },
        { { "-sx", "-x" }, { "unknown option -x" } },
        { { "-quiet", "-stop" }, { "one option per run: -quiet and -stop" } },
        { { "-q", "extra", "--foo" }, { "unexpected argument extra", "unknown option --foo" } },
        { { "status" }, { "unexpected argument status" } },
        { { "" }, { "unexpected empty argument" } },
        { { "-h", "extra" }, { "unexpected argument extra" } },
        { { "-s", "-q" }, { "one option per run: -s and -q" } },
        { { "-t", "3", "-d", "-x" }, { "one option per run: -t and -d", "unknown option -x" } },
        { { "-P", "show", "2", "extra" }, { "unexpected argument extra" } },
        { { "-p" }, { "missing argument for -p" } },
        { { "-p", "-x" }, { "missing argument for -p", "unknown option -x" } },
        { { "-c", "-s" }, { "missing argument for -c", "one option per run: -c and -s" } },
        { { "-C" }, { "missing argument for -C" } },
        { { "-G", "17", "Output", "1" }, { "unexpected argument 1" } },
        { { "-g", "17", "Output" }, { "-g takes GPIO alone or GPIO MODE VALUE" } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        const ZUVAction action = ParseZUVArguments(c.args);
        EXPECT_EQ(action.kind, Kind::Misused);
        EXPECT_EQ(action.mistakes, c.mistakes);
        // In "-s -x" the valid option comes first and would give "s" by itself; the later mistake
        // must still leave no request to send.
        EXPECT_EQ(action.request, "");
    }
    // The words after a command are its arguments, options or not.
    const ZUVAction posted = ParseZUVArguments({ "-C", "Run Script", "-x", "--y", "3" });
    // Stops here on another kind, because the argument list is only meaningful for a posted
    // command.
    ASSERT_EQ(posted.kind, Kind::PostCommand);
    // "Run Script" is missing from the list because the first word after -C goes into the command
    // field.
    EXPECT_EQ(posted.args, (std::vector<std::string>{ "-x", "--y", "3" }));
}

// The daemon has no word for an unknown playlist action: the utility says
// which word it did not know and which it knows.
TEST(ZUVArgumentsDetail, UnknownPlaylistActionIsRefusedWithTheKnownOnes) {
    // "Next" shows that the match is case-sensitive. The empty word counts as given but unknown,
    // so it is Refused, whereas "-c" with no word at all is Misused.
    for (const char* word : { "rewind", "Next", "" }) {
        ZUVAction action = ParseZUVArguments({ "-c", word });
        EXPECT_EQ(action.kind, Kind::Refused) << word;
        EXPECT_EQ(action.refusal, std::string("unknown playlist action '") + word +
                                      "'; the actions are next, prev, stop, graceful, pause, step, stepback");
    }
    EXPECT_TRUE(ParseZUVArguments({ "-c", "next" }).refusal.empty());
}

TEST(ZUVArgumentsDetail, LongArgumentsAreCut) {
    // "t," plus 9000 characters and the closing comma would make 9003; the request must come out
    // at exactly the limit, shortened and not rejected.
    EXPECT_EQ(ParseZUVArguments({ "-t", std::string(9000, 'x') }).request.size(), ZUV_MAX_REQUEST);
    // The log mask keeps its first 127 characters.
    EXPECT_EQ(ParseZUVArguments({ "--log-mask", std::string(200, 'm') }).request,
              "LogMask," + std::string(127, 'm') + ",");
}

// Parsing and building the body are separate steps: the parser fills command and args, and
// CommandPostBody turns them into JSON. Numbers such as "1" stay strings.
TEST(ZUVArgumentsDetail, CommandPostCarriesTheCommandAndItsArgumentsInOrder) {
    ZUVAction action = ParseZUVArguments({ "-C", "Start Playlist", "show", "1" });
    ASSERT_EQ(action.kind, Kind::PostCommand);
    EXPECT_EQ(CommandPostBody(action.command, action.args), R"({"command":"Start Playlist","args":["show","1"]})");
    // Without arguments the "args" key is still written, with an empty array.
    EXPECT_EQ(CommandPostBody("Stop Now", {}), R"({"command":"Stop Now","args":[]})");
    // Quotes and the trailing backslash must be escaped, or the backslash would swallow the
    // closing quote and break the JSON.
    EXPECT_EQ(CommandPostBody("Say", { "a \"quoted\" word\\" }), R"({"command":"Say","args":["a \"quoted\" word\\"]})");
}

// The reply's success flag (second field) decides, except for the status
// line, whose second field is the player's status.
TEST(ZUVReplies, FailureIsTheReplysOwnFlag) {
    // The request is needed to read the reply: "2,0,70,," is fine for "s", where 0 is the status,
    // but a 0 there is a failure for "v,,". Stopping when nothing plays is no failure either, even
    // though the StopNow reply carries a 0. A reply without fields, such as "Invalid command:
    // 'LogMask'", counts as a failure.
    struct Case {
        const char* request;
        const char* reply;
        bool failure;
    } cases[] = {
        { "P,show,,", "2,0,Error Starting Playlist,,,,,,,,,,\n", true },
        { "P,show,,", "2,1,Playlist Started,,,,,,,,,,\n", false },
        { "t,99,", "2,0,Command Preset Not Found,0,,,,,,,,,\n", true },
        { "NextPlaylistItem", "2,0,No playlist running\n", true },
        { "LogMask,a,", "Invalid command: 'LogMask'\n", true },
        { "StopNow", "2,0,Not playing,,,,,,,,,,\n", false },
        { "StopGracefully", "0,Not playing,,,,,,,,,,,\n", false },
        { "s", "2,0,70,,\n", false },
        { "s", "8,0,70,,,0,0\n", false },
        { "v,50,", "2,1,Setting Volume,,,,,,,,,,\n", false },
        { "v,,", "2,0,Invalid Volume,,,,,,,,,,\n", true },
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ReplyReportsFailure(c.request, c.reply), c.failure) << c.request << " -> " << c.reply;
    }
}

} // namespace
