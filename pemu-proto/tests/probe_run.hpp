#pragma once
// Runs proto-probe from a shell, as the acceptance lines use it.

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <unistd.h>

namespace {

struct ProbeRun {
  std::string out;
  int status = -1;
};

// Feeds `input` to proto-probe with `args`; standard output and exit status.
ProbeRun probe(const std::string& input, const std::string& args) {
  const std::string dir = std::string(PEMU_BINARY_DIR) + "/pemu-proto/probe/proto-probe";
  char path[] = "/tmp/pemu-probe-input-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return {};
  FILE* f = fdopen(fd, "w");
  std::fwrite(input.data(), 1, input.size(), f);
  std::fclose(f);
  const std::string cmd = dir + " " + args + " < " + path;
  ProbeRun r;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return r;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  const int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  std::remove(path);
  return r;
}

}  // namespace
