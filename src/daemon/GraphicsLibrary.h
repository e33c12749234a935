#pragma once

// GraphicsMagick for pictures and text (libzuv-pictures.so): the program it
// is initialised for, given at start-up, and destroyed at the end of the
// shutdown when it was ever used. It starts without the signal handlers it
// would otherwise install over the daemon's crash handler.
void InitGraphicsLibrary(const char* programPath);
void CloseGraphicsLibrary();
