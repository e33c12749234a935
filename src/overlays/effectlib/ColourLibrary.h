#pragma once

// The colour, palette and noise library of the effect engine, whole.

#include "Blur.h"
#include "Colour32.h"
#include "ColourBlend.h"
#include "ColourTypes.h"
#include "EngineEnvironment.h"
#include "FixedPoint.h"
#include "HsvConversion.h"
#include "Noise.h"
#include "NoiseFills.h"
#include "Palettes.h"
#include "PixelFills.h"
#include "PixelScaling.h"
