#include "GraphicsLibrary.h"

#include <Magick++.h>
#include <magick/api.h>

void InitGraphicsLibrary(const char* programPath) {
    MagickLib::InitializeMagickEx(programPath, MAGICK_OPT_NO_SIGNAL_HANDER, nullptr);
    Magick::InitializeMagick(programPath);
}

void CloseGraphicsLibrary() {
    MagickLib::DestroyMagick();
}
