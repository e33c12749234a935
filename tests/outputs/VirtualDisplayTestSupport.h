#pragma once

#include <string>

#include "support/TestSupport.h"

namespace zuvtest {

// A media directory with config/ and images/, the logger writing to a file
// in it; restored by the destructor.
class PreviewMedia {
public:
    PreviewMedia();
    ~PreviewMedia();
    PreviewMedia(const PreviewMedia&) = delete;
    PreviewMedia& operator=(const PreviewMedia&) = delete;

    void writeMap(const std::string& text) const;
    std::string image(const std::string& name) const { return m_dir.file("images/" + name); }
    std::string logged() const;

private:
    TempDir m_dir;
};

} // namespace zuvtest
