#pragma once
// Another process holding a store's write lock: the sqlite3 program runs
// BEGIN IMMEDIATE on the file and keeps the transaction open until the
// object goes, as a slow writer in another daemon thread or program would.

#include <stdio.h>

#include <chrono>
#include <string>

#include "pemu/test/conditions.hpp"
#include "pemu/test/temp_dir.hpp"

namespace pemu::test {

class StoreLockHolder {
  public:
    explicit StoreLockHolder(const std::string& database) {
        marker_ = dir_ / "locked";
        const std::string command = "sqlite3 '" + database + "' > '" + marker_ + "' 2>&1";
        pipe_ = ::popen(command.c_str(), "w");
        if (pipe_ == nullptr) return;
        std::fputs("BEGIN IMMEDIATE;\nSELECT 'locked';\n", pipe_);
        std::fflush(pipe_);
        locked_ =
            eventually([&] { return file_bytes(marker_).find("locked") != std::string::npos; },
                       std::chrono::seconds(30));
    }
    ~StoreLockHolder() {
        if (pipe_ == nullptr) return;
        std::fputs("ROLLBACK;\n.quit\n", pipe_);
        ::pclose(pipe_);
    }
    StoreLockHolder(const StoreLockHolder&) = delete;
    StoreLockHolder& operator=(const StoreLockHolder&) = delete;

    // True once the other process holds the lock.
    bool locked() const { return locked_; }

  private:
    TempDir dir_{"pemu-store-lock"};
    std::string marker_;
    FILE* pipe_ = nullptr;
    bool locked_ = false;
};

}  // namespace pemu::test
