#pragma once

#include <vector>

namespace utils {

// Makes the directory of the running executable the working directory.
// Returns 0 in every case: a service that cannot change directory still serves.
int iniworkdir();

// Appends len bytes from data to the end of out.
void WriteToVector(const void* data, unsigned long len, std::vector<unsigned char>& out);

}  // namespace utils
