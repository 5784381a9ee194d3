#pragma once

// Makes writes fail for one scope, also for root, which read-only folders
// do not stop: the process's file-size limit is lowered, so a write that
// would make a file longer than the limit fails with EFBIG (SIGXFSZ is
// ignored meanwhile). The limit is the whole process's: use it only while
// no other thread of the test writes files.

#include <signal.h>
#include <sys/resource.h>

namespace pemu::test {

class FileSizeLimit {
  public:
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &old_);
        old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
        rlimit small = old_;
        small.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &small);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &old_);
        ::signal(SIGXFSZ, old_handler_);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

  private:
    rlimit old_{};
    sighandler_t old_handler_ = SIG_DFL;
};

}  // namespace pemu::test
