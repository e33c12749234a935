/*
 * Checks how a plug-in parses its settings file under the media directory, and that a name without
 * such a file yields no settings.
 */
#include "Plugin.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <string>

#include "settings.h"
#include "support/TestSupport.h"

TEST(Plugin, ReadsItsSettingsFile) {
    zuvtest::TempDir dir;
    setZUVMediaDir(dir.path());
    mkdir(dir.file("config").c_str(), 0755);
    zuvtest::writeFile(dir.file("config/plugin.Sample"),
                       "host = \"10.0.0.5\"\n"
                       "  port=  80  \n"
                       "noequals\n"
                       "x\n"
                       "\"\" = empty key\n"
                       "url = http://a=b\n"
                       "port = 81\n");
    // The constructor reads the file, so the capture surrounds just that.
    testing::internal::CaptureStderr();
    ZUVPlugins::Plugin plugin("Sample");
    const std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_EQ(plugin.getName(), "Sample");
    // Quotes and outer blanks are stripped, the later port replaces 80, and the URL ends at its
    // second equals sign.
    const std::map<std::string, std::string> expected{ { "host", "10.0.0.5" }, { "port", "81" }, { "url", "http://a" } };
    EXPECT_EQ(plugin.getSettings(), expected);
    EXPECT_NE(errors.find("Error tokenizing value for noequals setting\n"), std::string::npos);

    ZUVPlugins::Plugin none("NoFile");
    EXPECT_TRUE(none.getSettings().empty());
}
