#pragma once

// True on a PocketBeagle, from the device tree's model text (below the
// system root).
bool IsPocketBeagle();
