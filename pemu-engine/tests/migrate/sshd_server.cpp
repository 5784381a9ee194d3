// The loopback sshd fixture of the remote tests, built into this program
// too: the moves below go to and from that host.
#include "remote/sshd.cpp"
