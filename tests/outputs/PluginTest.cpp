/*
 * Tests how plug-ins read their settings and how the manager loads, finds, calls and deletes them.
 * In-process plug-ins that write to a shared journal show dispatch and deletion order, while real
 * output libraries are loaded by name and asked for outputs. The directory scan is checked through
 * its log text, which a fixture redirects into a temporary media directory. That directory has to
 * be set before a plug-in is built or a scan runs, since both look for their files under it.
 */
#include "Plugin.h"

#include <cxxabi.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

#include "ChannelOutput.h"
#include "MediaDetails.h"
#include "PluginManager.h"
#include "log.h"
#include "settings.h"
#include "support/TestSupport.h"

TEST(Plugin, ReadsItsSettingsFile) {
    zuvtest::TempDir dir;
    setZUVMediaDir(dir.path());
    mkdir(dir.file("config").c_str(), 0755);
    zuvtest::writeFile(dir.file("config/plugin.Sample"), "host = \"10.0.0.5\"\n"
                                                         "  port=  80  \n"
                                                         "noequals\n"
                                                         "x\n"
                                                         "\"\" = empty key\n"
                                                         "url = http://a=b\n"
                                                         "port = 81\n");
    testing::internal::CaptureStderr();
    ZUVPlugins::Plugin plugin("Sample");
    const std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_EQ(plugin.getName(), "Sample");
    const std::map<std::string, std::string> expected{ { "host", "10.0.0.5" },
                                                       { "port", "81" },
                                                       { "url", "http://a" } };
    EXPECT_EQ(plugin.getSettings(), expected);
    EXPECT_NE(errors.find("Error tokenizing value for noequals setting\n"), std::string::npos);

    // A plug-in without a settings file still constructs and simply has no settings.
    ZUVPlugins::Plugin none("NoFile");
    EXPECT_TRUE(none.getSettings().empty());
}

namespace {

// An in-process plug-in implementing every interface, writing each call it
// gets (and its destruction) to a shared journal.
class ProbePlugin : public ZUVPlugins::Plugin,
                    public ZUVPlugins::PlaylistEventPlugin,
                    public ZUVPlugins::ChannelDataPlugin,
                    public ZUVPlugins::APIProviderPlugin {
public:
    // The journal is held by reference, and the destructor still writes to it, so it must outlive
    // the plug-in.
    ProbePlugin(const std::string& n, std::vector<std::string>& j) : ZUVPlugins::Plugin(n), journal(j) {}
    ~ProbePlugin() override { journal.push_back(name + " deleted"); }

    void multiSyncData(const uint8_t* data, int len) override {
        journal.push_back(name + " sync " + std::to_string(len));
    }
    void mediaCallback(const Json::Value&, const MediaDetails&) override { journal.push_back(name + " media"); }
    void playlistCallback(const Json::Value&, const std::string& action, const std::string& section,
                          int item) override {
        journal.push_back(name + " playlist " + action + " " + section + " " + std::to_string(item));
    }
    // Adding here and multiplying in modifyChannelData do not commute, so the final byte shows
    // which ran first: 3 gives 20 as expected, but would give 14 if the channel step came before
    // the sequence step.
    void modifySequenceData(int ms, uint8_t* data) override {
        data[0] += 1;
        journal.push_back(name + " sequence " + std::to_string(ms));
    }
    void modifyChannelData(int ms, uint8_t* data) override {
        data[0] *= 2;
        journal.push_back(name + " channel " + std::to_string(ms));
    }
    void registerApis(httpserver::webserver*) override { journal.push_back(name + " register"); }
    void unregisterApis(httpserver::webserver*) override { journal.push_back(name + " unregister"); }
    void addControlCallbacks(FDCallbackMap& callbacks) override {
        // The key grows with the map, so two probes filling an empty map take 100 and 101. A fixed
        // key would let the second overwrite the first and hide a missing call.
        callbacks[static_cast<int>(callbacks.size()) + 100] = [](int) { return false; };
        journal.push_back(name + " callbacks");
    }

    std::vector<std::string>& journal;
};

// A plug-in that is nothing but a plug-in: it joins no interface list.
class BarePlugin : public ZUVPlugins::Plugin {
public:
    BarePlugin(const std::string& n, std::vector<std::string>& j) : ZUVPlugins::Plugin(n), journal(j) {}
    ~BarePlugin() override { journal.push_back(name + " deleted"); }
    void multiSyncData(const uint8_t*, int len) override { journal.push_back(name + " sync " + std::to_string(len)); }
    std::vector<std::string>& journal;
};

} // namespace

// The journal is declared before the manager, so it is destroyed after it and stays valid for the
// plug-ins' destructor entries. The bare plug-in sits between the two probes to show that
// interface calls pass over it without disturbing the load order.
TEST(PluginManager, DispatchesToEveryPluginOfAnInterfaceInLoadOrder) {
    std::vector<std::string> journal;
    PluginManager pm;
    EXPECT_FALSE(pm.hasPlugins());
    // The manager takes ownership of the raw pointers; Cleanup deletes them.
    pm.addPlugin(new ProbePlugin("A", journal));
    pm.addPlugin(new BarePlugin("Bare", journal));
    pm.addPlugin(new ProbePlugin("B", journal));
    EXPECT_TRUE(pm.hasPlugins());

    uint8_t data[1] = { 3 };
    pm.modifySequenceData(40, data); // 3 + 1 + 1
    pm.modifyChannelData(80, data);  // 5 * 2 * 2
    EXPECT_EQ(data[0], 20);
    pm.playlistCallback(Json::Value(), "start", "MainPlaylist", 2);
    pm.mediaCallback(Json::Value(), MediaDetails::INSTANCE);
    pm.registerApis(nullptr);
    pm.unregisterApis(nullptr);
    FDCallbackMap callbacks;
    pm.addControlCallbacks(callbacks);
    EXPECT_EQ(callbacks.size(), 2u);
    const uint8_t packet[3] = {};
    // This call picks its receiver by name rather than by interface, so it reaches the bare
    // plug-in alone, and a name nobody has is ignored without a journal entry.
    pm.multiSyncData("Bare", packet, 3);
    pm.multiSyncData("Nobody", packet, 3);
    // Deletion runs in reverse load order, hence B, Bare, A at the end of the expected journal.
    pm.Cleanup();
    EXPECT_FALSE(pm.hasPlugins());

    const std::vector<std::string> expected{
        "A sequence 40",
        "B sequence 40",
        "A channel 80",
        "B channel 80",
        "A playlist start MainPlaylist 2",
        "B playlist start MainPlaylist 2",
        "A media",
        "B media",
        "A register",
        "B register",
        "A unregister",
        "B unregister",
        "A callbacks",
        "B callbacks",
        "Bare sync 3",
        "B deleted",
        "Bare deleted",
        "A deleted",
    };
    EXPECT_EQ(journal, expected);
    pm.Cleanup(); // a second clean-up is a no-op
    EXPECT_EQ(journal.size(), expected.size());
}

// Lookup compares the requested name with the name each plug-in reports. This library's plug-in
// calls itself Elsewhere, so asking for Renamed never matches a loaded one and each request
// creates another instance. Asking for Elsewhere then returns the earlier of the two.
TEST(PluginManager, LibraryWhosePluginHasAnotherNameIsLoadedAgainEachTime) {
    PluginManager pm;
    ZUVPlugins::Plugin* first = pm.findPlugin("Renamed", "zuv-co-Renamed");
    ZUVPlugins::Plugin* second = pm.findPlugin("Renamed", "zuv-co-Renamed");
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(first, second);
    EXPECT_EQ(first->getName(), "Elsewhere");
    EXPECT_EQ(pm.findPlugin("Elsewhere"), first); // found by its own name without loading
    // It keeps the default factory, which makes no output.
    auto* factory = dynamic_cast<ZUVPlugins::ChannelOutputPlugin*>(first);
    ASSERT_NE(factory, nullptr);
    EXPECT_EQ(factory->createChannelOutput(0, 3), nullptr);
    // Deletes both instances, so first, second and factory must not be used after this.
    pm.Cleanup();
}

namespace {

// Sends the log to a file in a fresh media directory and raises the plug-in log level to debug, so
// a test can judge a scan by what it logged. TearDown points the log away from that file before
// the directory member is destroyed.
class UserPluginFixture : public ::testing::Test {
protected:
    void SetUp() override {
        setZUVMediaDir(dir.path());
        SetLogFile(dir.file("log").c_str(), false);
        VB_PLUGIN.level = LOG_DEBUG;
    }
    void TearDown() override {
        VB_PLUGIN.level = LOG_INFO;
        SetLogFile("", false);
    }
    // Reads the whole file on every call, so the text covers everything logged since SetUp and not
    // just the latest scan.
    std::string log() const { return zuvtest::readFile(dir.file("log")); }
    bool found(const std::string& name) const {
        // The brackets and the newline make this match the full name, so one directory name cannot
        // be mistaken for part of another.
        return log().find("Found Plugin: (" + name + ")\n") != std::string::npos;
    }

    zuvtest::TempDir dir;
};

} // namespace

TEST_F(UserPluginFixture, ScanSkipsHiddenEntriesAndUnmarkedLinks) {
    PluginManager pm;
    // The first scan runs before the plugins directory exists and must only log the failure; the 2
    // is ENOENT.
    pm.loadUserPlugins();
    EXPECT_NE(log().find("Couldn't open the directory " + dir.file("plugins") + ": (2): "), std::string::npos);

    const std::string plugins = dir.file("plugins");
    mkdir(plugins.c_str(), 0755);
    mkdir(dir.file("elsewhere").c_str(), 0755);
    mkdir(dir.file("marked").c_str(), 0755);
    // The marker file lies in the link's target. It is what separates the accepted link from the
    // rejected one, as both point to otherwise empty directories.
    zuvtest::writeFile(dir.file("marked/.linkOK"), "");
    for (const char* d : { "plain", ".hidden" }) {
        mkdir((plugins + "/" + d).c_str(), 0755);
    }
    // Asserted because a link that was never created would also be absent from the log, and the
    // check on the unmarked one would then pass without testing anything.
    ASSERT_EQ(symlink(dir.file("elsewhere").c_str(), (plugins + "/unmarked").c_str()), 0);
    ASSERT_EQ(symlink(dir.file("marked").c_str(), (plugins + "/linked").c_str()), 0);
    zuvtest::writeFile(plugins + "/afile", "");

    pm.loadUserPlugins();
    EXPECT_TRUE(found("plain"));
    EXPECT_TRUE(found("linked"));
    EXPECT_FALSE(found(".hidden"));
    EXPECT_FALSE(found("unmarked"));
    EXPECT_FALSE(found("afile"));
}

// The user directory exists but holds no library, so the search runs through every step and ends
// in a null result. The positions of the three messages in one snapshot of the log give the order
// of the steps.
TEST_F(UserPluginFixture, FindPluginTriesTheUserPluginDirectoryLast) {
    mkdir(dir.file("plugins").c_str(), 0755);
    mkdir(dir.file("plugins/Mine").c_str(), 0755);
    PluginManager pm;
    EXPECT_EQ(pm.findPlugin("Mine"), nullptr);
    const std::string text = log();
    const size_t shlib = text.find("Failed to find shlib libMine.so");
    const size_t user = text.find("Found Plugin: (Mine)");
    const size_t failed = text.find("Failed to load plugin: libMine.so     Error: ");
    // A missing message yields npos, the largest size_t, which would satisfy a less-than check on
    // its right-hand side, so presence is asserted before order.
    ASSERT_NE(shlib, std::string::npos);
    ASSERT_NE(user, std::string::npos);
    ASSERT_NE(failed, std::string::npos);
    EXPECT_LT(shlib, user);
    EXPECT_LT(user, failed);
}

namespace {

// typeid on a reference to a polymorphic object gives the class of the actual object, not the
// base. The demangled text is allocated with malloc, hence the std::free deleter, and it is copied
// into the result before being released. If demangling fails, the raw name is returned.
std::string demangledClassOf(const ZUVPlugins::Plugin& plugin) {
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(typeid(plugin).name(), nullptr, nullptr, &status),
                                                std::free);
    return status == 0 && name ? name.get() : typeid(plugin).name();
}

} // namespace

// Each output library, loaded by type as the output set-up loads it, gives
// the plug-in its name and class promise, and that plug-in makes the output
// over the channels it is asked for. An output that reads all its channels
// reports them as one range, and nothing when it has none.
TEST(PluginManager, EachOutputLibraryMakesItsOutputOverTheChannelsAskedFor) {
    using Ranges = std::vector<std::pair<int, int>>;
    struct Case {
        const char* type;
        const char* pluginName;
        const char* pluginClass;
        unsigned count;
        Ranges ranges;
    };
    // Ranges include both ends: 5 channels from 10 end at 10 + 5 - 1 = 14, and 512 end at 521.
    const Case cases[] = {
        { "Debug", "Debug", "DebugPlugin", 5, { { 10, 14 } } },
        { "Debug", "Debug", "DebugPlugin", 0, {} },
        { "GenericSerial", "GenericSerial", "GenericSerialPlugin", 1, { { 10, 10 } } },
        { "GenericSerial", "GenericSerial", "GenericSerialPlugin", 0, {} },
        { "LOR", "LOR", "LORPlugin", 512, { { 10, 521 } } },
        { "LOR", "LOR", "LORPlugin", 0, {} },
        // Not a whole-range output: only its first channel, whatever the count.
        { "ControlChannelOutput", "ControlChannelOutput", "ControlChannelOutputPlugin", 0, { { 10, 10 } } },
    };
    PluginManager pm;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.type) + " with " + std::to_string(c.count) + " channels");
        // A type's later rows find the plug-in already loaded, as its name equals the type, so one
        // factory serves several outputs.
        ZUVPlugins::Plugin* plugin = pm.findPlugin(c.type, std::string("zuv-co-") + c.type);
        ASSERT_NE(plugin, nullptr);
        EXPECT_EQ(plugin->getName(), c.pluginName);
        const std::string cls = demangledClassOf(*plugin);
        // Accepts the class with or without a namespace; requiring the colons keeps a longer class
        // name with the same ending from passing.
        EXPECT_TRUE(cls == c.pluginClass || cls.ends_with(std::string("::") + c.pluginClass)) << cls;
        auto* factory = dynamic_cast<ZUVPlugins::ChannelOutputPlugin*>(plugin);
        ASSERT_NE(factory, nullptr);
        // The caller owns the output. It is destroyed at the end of each pass, before Cleanup
        // deletes the plug-in that made it.
        std::unique_ptr<ChannelOutput> output(factory->createChannelOutput(10, c.count));
        ASSERT_NE(output, nullptr);
        EXPECT_EQ(output->GetStartChannel(), 10u);
        EXPECT_EQ(output->GetChannelCount(), c.count);
        Ranges ranges;
        output->GetRequiredChannelRanges([&](int first, int last) { ranges.emplace_back(first, last); });
        EXPECT_EQ(ranges, c.ranges);
    }
    pm.Cleanup();
}
