// pemu-launchctl bootstrap gui/<uid> FILE | bootout gui/<uid>/LABEL |
//                print gui/<uid>/LABEL | list
// Starts and answers for the user's detached jobs; see pemu/platform/jobs.hpp.

#include <string>
#include <vector>

#include "pemu/platform/jobs.hpp"

int main(int argc, char** argv) {
    return pemu::platform::jobs::run(std::vector<std::string>(argv + 1, argv + argc));
}
