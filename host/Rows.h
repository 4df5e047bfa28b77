#pragma once

#include <string>
#include <vector>

// quorvel --rows [--codes] [FILE|-] FORMULA [NAME=NUMBER | NAME:=FORMULA]...: evaluates the
// formula on every row of a table of comma-separated values whose header names the column
// variables, and writes the table again with a result column (and a code column). args are
// the program's arguments, "--rows" first; returns the exit status.
int RunRows(const std::vector<std::string>& args);
