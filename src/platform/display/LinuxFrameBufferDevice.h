#pragma once

#include "DisplayDevice.h"
#include "SystemHandles.h"

// A Linux frame-buffer device (/dev/fbN, in the directory of the setting
// "framebufferControlSocketPath"): two pages stacked in its virtual screen,
// shown by panning. On /dev/fb0 the console is switched to graphics while
// the device is open.
class LinuxFrameBufferDevice : public DisplayDevice {
public:
    LinuxFrameBufferDevice() = default;
    ~LinuxFrameBufferDevice() override;

    bool Open(const DisplayRequest& request, DisplaySurface& surface) override;
    void ShowPage(int page, bool syncLoop) override;
    void WaitForVSync() override;

private:
    void Release();

    FileDescriptor m_fd;
    FileDescriptor m_console;
    uint8_t* m_map = nullptr;
    size_t m_mapSize = 0;
    int m_height = 0;
};
