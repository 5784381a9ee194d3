// pemutal: the command-line tool. The work is in the pemutal library.

#include <string>
#include <vector>

#include "pemu/pemutal/cli.hpp"

int main(int argc, char** argv) {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    return pemu::pemutal::run(args);
}
