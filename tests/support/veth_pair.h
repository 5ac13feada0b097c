// Two network namespaces of a test's own joined by a veth pair, for traffic that must leave the
// host (broadcasts): side A is 10.213.0.1/24 with its default route through the pair, side B is
// 10.213.0.2/24. Needs root and iproute2's ip.
#pragma once

#include <functional>
#include <string>

namespace qtest {

class VethPair {
  public:
    enum Side { A, B };
    static constexpr const char *ADDRESS_A = "10.213.0.1";
    static constexpr const char *ADDRESS_B = "10.213.0.2";

    // Sets the namespaces up; on any failure ready() is false and why() says what failed.
    VethPair();
    // Deletes both namespaces, and with them the pair.
    ~VethPair();
    VethPair(const VethPair &) = delete;
    VethPair &operator=(const VethPair &) = delete;

    bool ready() const { return ready_; }
    const std::string &why() const { return why_; }

    // Runs fn on a thread of its own inside one side; the sockets it opens stay in that side.
    // False when the thread could not enter it.
    bool run_in(Side side, const std::function<void()> &fn) const;

  private:
    std::string name(Side side) const;
    bool ready_ = false;
    std::string why_;
    std::string prefix_;
};

}  // namespace qtest
