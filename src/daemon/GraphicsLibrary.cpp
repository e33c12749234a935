#include "GraphicsLibrary.h"

#include "Pictures.h"

void InitGraphicsLibrary(const char* programPath) {
    // The library itself starts when its first picture is needed.
    SetPicturesProgramPath(programPath ? programPath : "zuvd");
}

void CloseGraphicsLibrary() {
    if (Pictures* pictures = LoadedPictures()) {
        pictures->Close();
    }
}
