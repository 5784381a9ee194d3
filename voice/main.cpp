// pemu-voice COMMAND [OPTIONS]: one voice task, then exit.

#include "pemu/voice/voice.hpp"

int main(int argc, char** argv) { return pemu::voice::run(argc, argv); }
