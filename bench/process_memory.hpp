// The benchmark programs' view of their own memory, from /proc/self.
#pragma once

#include <cstdlib>
#include <fstream>
#include <string>

namespace vk::bench {

// Resident memory now, in MiB.
inline double resident_mib() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0;
    long resident = 0;
    statm >> pages >> resident;
    return static_cast<double>(resident) * 4096.0 / (1024.0 * 1024.0);
}

// Peak resident memory of this program since it started or since reset_peak_resident, in MiB.
// VmHWM rather than getrusage's ru_maxrss, which keeps the peak of the process that started
// this one.
inline double peak_resident_mib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
    }
    return 0.0;
}

// Starts the peak over from the memory resident now.
inline void reset_peak_resident() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

}  // namespace vk::bench
