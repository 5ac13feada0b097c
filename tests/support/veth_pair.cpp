// Two network namespaces joined by a veth pair, made and removed with ip.
#include "support/veth_pair.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

namespace qtest {
namespace {

// Runs a shell command quietly; true when it exits 0.
bool run(const std::string &command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

}  // namespace

std::string VethPair::name(Side side) const {
    return prefix_ + (side == A ? "a" : "b");
}

VethPair::VethPair() : prefix_("qnl" + std::to_string(getpid())) {
    if (geteuid() != 0) {
        why_ = "network namespaces need root";
        return;
    }
    if (!run("command -v ip")) {
        why_ = "no ip command (iproute2)";
        return;
    }
    const std::string a = name(A), b = name(B);
    const std::string commands[] = {
        "ip netns add " + a,
        "ip netns add " + b,
        "ip link add " + a + " netns " + a + " type veth peer name " + b + " netns " + b,
        "ip -n " + a + " addr add " + ADDRESS_A + "/24 dev " + a,
        "ip -n " + b + " addr add " + ADDRESS_B + "/24 dev " + b,
        "ip -n " + a + " link set lo up",
        "ip -n " + b + " link set lo up",
        "ip -n " + a + " link set " + a + " up",
        "ip -n " + b + " link set " + b + " up",
        // The limited broadcast is routed like any other address: without a route it has none.
        "ip -n " + a + " route add default dev " + a,
    };
    for (const std::string &command : commands) {
        if (!run(command)) {
            why_ = "failed: " + command;
            return;
        }
    }
    ready_ = true;
}

VethPair::~VethPair() {
    run("ip netns delete " + name(A));
    run("ip netns delete " + name(B));
}

bool VethPair::run_in(Side side, const std::function<void()> &fn) const {
    bool entered = false;
    std::thread inside([&] {
        const int ns = open(("/run/netns/" + name(side)).c_str(), O_RDONLY | O_CLOEXEC);
        if (ns < 0) return;
        entered = setns(ns, CLONE_NEWNET) == 0;
        close(ns);
        if (entered) fn();
    });
    inside.join();
    return entered;
}

}  // namespace qtest
