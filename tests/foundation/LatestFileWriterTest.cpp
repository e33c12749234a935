#include "LatestFileWriter.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common.h"
#include "log.h"
#include "support/TestSupport.h"

namespace {

// Captures what the logger writes while it lives.
class WriterLogCapture {
public:
    WriterLogCapture() { SetLogFile(m_path, false); }
    ~WriterLogCapture() { SetLogFile("", true); }
    // The messages of the lines that name the file, without the time and
    // source location before them.
    std::vector<std::string> linesAbout(const std::string& path) const {
        std::vector<std::string> lines;
        for (const auto& line : split(zuvtest::readFile(m_path), '\n')) {
            const size_t source = line.find(".cpp:");
            const size_t message = source == std::string::npos ? 0 : line.find(": ", source) + 2;
            if (line.find(path) != std::string::npos) {
                lines.push_back(line.substr(message));
            }
        }
        return lines;
    }

private:
    zuvtest::TempDir m_dir;
    std::string m_path = m_dir.file("log");
};

// The statistics are written twice a second: a folder that cannot take the
// file is logged once per kind of failure, its recovery once, and every
// update is tried.
TEST(LatestFileWriterFailures, AreLoggedOnceAndAgainWhenTheyChange) {
    zuvtest::TempDir root;
    const std::string folder = root.file("tmp");
    const std::string path = folder + "/framerates.txt";
    WriterLogCapture log;
    LatestFileWriter writer(path, "ZUV-TestWriter");
    auto write = [&](const std::string& contents, int times) {
        for (int i = 0; i < times; ++i) {
            writer.post(contents + std::to_string(i));
            writer.flush();
        }
    };
    const std::string missing = "Could not write " + path + ": Unable to open " + path +
                                " for writing - No such file or directory; trying again with each update";
    const std::string notFolder = "Could not write " + path + ": Unable to open " + path +
                                  " for writing - Not a directory; trying again with each update";
    const std::string again = "Writing " + path + " again";

    write("no folder ", 4);
    EXPECT_EQ(log.linesAbout(path), std::vector<std::string>{ missing });

    zuvtest::writeFile(folder, "a file where the folder should be");
    write("a file ", 3);
    EXPECT_EQ(log.linesAbout(path), (std::vector<std::string>{ missing, notFolder }));

    std::filesystem::remove(folder);
    std::filesystem::create_directory(folder);
    write("written ", 3);
    EXPECT_EQ(zuvtest::readFile(path), "written 2");
    EXPECT_EQ(log.linesAbout(path), (std::vector<std::string>{ missing, notFolder, again }));

    std::filesystem::remove_all(folder);
    write("gone ", 2);
    EXPECT_EQ(log.linesAbout(path), (std::vector<std::string>{ missing, notFolder, again, missing }));
}

} // namespace
