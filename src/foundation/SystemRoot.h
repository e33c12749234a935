#pragma once

#include <string>

// The machine's fixed files (/sys, /proc, /dev, /etc/os-release ...) are read
// below this root, so that tests can lay out the files of a machine they do
// not have. "" is the real machine. Safe from any thread.
void SetSystemRoot(const std::string& root);
// path (absolute) below the system root.
std::string SystemPath(const std::string& path);
