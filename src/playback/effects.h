#pragma once

#include <string>

#include <json/json.h>

class VSEQFile;

// Effect sequences: short sequence files laid over the channel data, one
// frame per output frame, up to 100 at once.

int InitEffects();
void CloseEffects();

int StartEffect(const std::string& effectName, int startChannel, int loop = 0, bool background = false);
int StartVSEQAsEffect(const std::string& vseqName, int loop = 0, bool background = false);
// Takes ownership of the open file.
int StartEffect(VSEQFile* vseq, const std::string& effectName, int loop, bool background);

int StopEffect(int effectID);
int StopEffect(const std::string& effectNames);
void StopAllEffects();

int IsEffectRunning();
int OverlayEffects(char* channelData);
// Whether effects stopped since the last frame drawn wait for their
// channels to be zeroed; ClearStoppedEffects zeroes them now, for an output
// thread that stopped before drawing that frame.
bool StoppedEffectsPending();
void ClearStoppedEffects(char* channelData);

// Returns the length of a newly allocated text the caller frees with free().
int GetRunningEffects(const char* prefix, char** text);
Json::Value GetRunningEffectsJson();
