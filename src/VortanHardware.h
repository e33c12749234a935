#pragma once

// Probes the SPI pixel daughterboard and, with configure, stores its
// configuration. True when a daughterboard answered.
bool DetectVortanHardware(bool configure);
