#include "BBBMatrix.h"
#include "ChannelOutputPluginOf.h"

// Reached both as the output type "BBBMatrix" and as an "LEDPanelMatrix"
// output of subType "BBBMatrix", whose library the set-up names
// "matrix-BBBMatrix" (the build installs that name as a link to this one).
ZUV_CHANNEL_OUTPUT_PLUGIN(BBBMatrixPlugin, "BBBMatrix", BBBMatrix)
