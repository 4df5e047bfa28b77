#pragma once

#include <string>
#include <vector>

// `quorvel --program FORMULA`: prints the program the formula compiles to. True when args
// ask for it, with the exit status in nStatus.
bool RunProgramOption(const std::vector<std::string>& args, int& nStatus);
