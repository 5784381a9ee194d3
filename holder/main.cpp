/*
 * Copies the arguments into strings and returns run's exit status.
 */
#include <string>
#include <vector>

#include "pemu/holder/entry.hpp"

int main(int argc, char** argv) {
    return pemu::holder::run(std::vector<std::string>(argv, argv + argc));
}
