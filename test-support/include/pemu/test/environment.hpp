#pragma once

// Environment variables set (or removed) for one scope, the old value put
// back at its end.

#include <stdlib.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace pemu::test {

class EnvVar {
  public:
    // No value removes the variable for the scope.
    EnvVar(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
        if (const char* old = std::getenv(name_.c_str())) saved_ = old;
        if (value) {
            ::setenv(name_.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(name_.c_str());
        }
    }
    EnvVar(std::string name, const char* value)
        : EnvVar(std::move(name), value ? std::optional<std::string>(value) : std::nullopt) {}
    ~EnvVar() {
        if (saved_) {
            ::setenv(name_.c_str(), saved_->c_str(), 1);
        } else {
            ::unsetenv(name_.c_str());
        }
    }
    EnvVar(const EnvVar&) = delete;
    EnvVar& operator=(const EnvVar&) = delete;

  private:
    std::string name_;
    std::optional<std::string> saved_;
};

}  // namespace pemu::test
