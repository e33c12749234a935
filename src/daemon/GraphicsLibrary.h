#pragma once

// GraphicsMagick for pictures and text. Initialised once at start-up,
// without the signal handlers it would otherwise install over the daemon's
// crash handler, and destroyed at the end of the shutdown.
void InitGraphicsLibrary(const char* programPath);
void CloseGraphicsLibrary();
