// pemu-ssh-askpass PROMPT: one answer for ssh.

#include "pemu/askpass/askpass.hpp"

int main(int argc, char** argv) { return pemu::askpass::run(argc, argv); }
