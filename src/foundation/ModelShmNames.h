#pragma once

#include <string>

// Shared-memory names of an overlay model's blocks: `kind` is "Data" or
// "Overlay-Buffer", "/" in the model name becomes "_". The standard media
// directory keeps the plain names ("/ZUV-Model-Data-<model>") that other
// programs know; any other media directory puts a short hash of its path
// after "ZUV-", so two daemons on one machine never share or unlink each
// other's blocks. The daemon and zuvmm of one installation agree, as they
// read the same media directory.
std::string ModelShmName(const std::string& kind, const std::string& model, const std::string& mediaDir);
std::string ModelShmName(const std::string& kind, const std::string& model);
