// A user of the system made for one test, with a password of its own, removed again at the end:
// the real daemons' logins need one, and nothing of it may outlive the test.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <random>
#include <string>

namespace qtest {

class TestUser {
  public:
    // The name carries the process id, as tests of several programs run side by side.
    explicit TestUser(const std::string &prefix) : name(prefix + std::to_string(getpid())) {
        remove();
        std::random_device random;
        password = "Nl" + std::to_string(random()) + "x" + std::to_string(random());
        made_ = geteuid() == 0 &&
                std::system(("useradd -m -s /bin/sh " + name + " >/dev/null 2>&1").c_str()) == 0 &&
                std::system(("echo '" + name + ":" + password + "' | chpasswd").c_str()) == 0;
    }
    ~TestUser() { remove(); }
    TestUser(const TestUser &) = delete;
    TestUser &operator=(const TestUser &) = delete;

    bool made() const { return made_; }
    const std::string name;
    std::string password;

  private:
    void remove() const {
        if (geteuid() == 0) std::system(("userdel -r -f " + name + " >/dev/null 2>&1").c_str());
    }
    bool made_ = false;
};

}  // namespace qtest
