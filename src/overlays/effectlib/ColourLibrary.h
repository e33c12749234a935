#pragma once

// The colour, palette and noise library of the effect engine, whole.

#include "overlays/effectlib/Blur.h"
#include "overlays/effectlib/Colour32.h"
#include "overlays/effectlib/ColourBlend.h"
#include "overlays/effectlib/ColourTypes.h"
#include "overlays/effectlib/EngineEnvironment.h"
#include "overlays/effectlib/FixedPoint.h"
#include "overlays/effectlib/HsvConversion.h"
#include "overlays/effectlib/Noise.h"
#include "overlays/effectlib/NoiseFills.h"
#include "overlays/effectlib/Palettes.h"
#include "overlays/effectlib/PixelFills.h"
#include "overlays/effectlib/PixelScaling.h"
