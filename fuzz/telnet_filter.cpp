// Fuzz target: telnet receive streams cut into random reads through NL_READSOCKET, each read in a
// buffer of exactly its size, against a byte-at-a-time reference decoder of the same policy.
// Input: a flags byte, two seed bytes for the cuts and the answers' send results, the stream.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "frame/trace.h"
#include "qnetlib.h"
#include "sessions/telnet_scan.h"
#include "sockets/slots.h"
#include "support/fuzz_library.h"
#include "support/scripted_stack.h"

namespace {

constexpr uint8_t IAC = 255, DONT = 254, DO = 253, WONT = 252, WILL = 251, SB = 250, SE = 240;

enum Flags : uint8_t {
    TRACE_ON = 0x01,    // on short streams only: every trace line is a write of the trace file
    SENDS_FAIL = 0x02,  // answers' sends fail or write short, as a full socket would
    CUT_SHIFT = 2,      // two bits: how the stream is cut into reads
    MASK_SHIFT = 4,     // two bits: which categories a traced input writes
    RECONNECT = 0x40,   // the connection is closed and opened again at one cut of the stream
};

// The filter takes shortcuts while its own lines are off, so the categories are varied too.
constexpr uint32_t trace_masks[4] = {0xFFFFFFFFu, TRACE_ERROR, 0xFFFFFFFFu & ~TRACE_SESSION,
                                     TRACE_SESSION};

constexpr size_t TRACED_STREAM_MAX = 32;

// Small deterministic generator, so an input always replays the same cuts.
struct Random {
    uint32_t state;
    uint32_t next() {
        state = state * 1103515245u + 12345u;
        return state >> 8;
    }
    uint32_t below(uint32_t n) { return next() % n; }
};

// The filter's policy written out plainly: one byte at a time, state carried across reads.
struct Reference {
    enum State { DATA, AFTER_IAC, AFTER_VERB, IN_SB, IN_SB_IAC } state = DATA;
    uint8_t verb = 0;
    bool after_cr = false;             // the last data byte was a CR, commands between not counting
    uint32_t masks[4] = {0, 0, 0, 0};  // sent WILL, WONT, DO, DONT answers, bit n for option n
    bool answered[4][256] = {};        // the same for every option code
    std::string data;                  // data bytes of the current read
    std::vector<std::string> answers;  // answers of the current read, in order

    void answer(uint8_t code, uint8_t option) {
        bool &sent = answered[code - WILL][option];
        if (sent) return;
        sent = true;
        if (option < 32) masks[code - WILL] |= uint32_t{1} << option;
        answers.push_back(std::string{static_cast<char>(IAC), static_cast<char>(code),
                                      static_cast<char>(option)});
    }

    void request(uint8_t v, uint8_t option) {
        const bool echo_or_sga = option == 1 || option == 3;
        const bool termtype = option == 24;
        switch (v) {
            case WILL:
                if (echo_or_sga) answer(DO, option);
                if (termtype) answer(WONT, option);
                if (!echo_or_sga && !termtype) answer(DONT, option);
                break;
            case DO:
                answer(WONT, option);
                if (echo_or_sga) answer(DO, option);
                break;
            case DONT:
                if (echo_or_sga) answer(DO, option);
                if (termtype) answer(WONT, option);
                break;
            default:  // WONT is never answered
                break;
        }
    }

    // The byte after an IAC, outside a subnegotiation.
    void command(uint8_t b) {
        if (b == IAC) {
            data += static_cast<char>(IAC);
            after_cr = false;
            state = DATA;
        } else if (b >= WILL && b <= DONT) {
            verb = b;
            state = AFTER_VERB;
        } else if (b == SB) {
            state = IN_SB;
        } else {
            state = DATA;
        }
    }

    void feed(uint8_t b) {
        switch (state) {
            case DATA:
                if (b == IAC) {
                    state = AFTER_IAC;
                } else if (b == 0 && after_cr) {
                    after_cr = false;  // the NUL of CR NUL
                } else {
                    data += static_cast<char>(b);
                    after_cr = b == '\r';
                }
                break;
            case AFTER_IAC:
                command(b);
                break;
            case AFTER_VERB:
                request(verb, b);
                state = DATA;
                break;
            case IN_SB:
                if (b == IAC) state = IN_SB_IAC;
                break;
            case IN_SB_IAC:
                if (b == SE) {
                    state = DATA;
                } else if (b == IAC) {
                    state = IN_SB;
                } else {
                    command(b);  // another command ends the subnegotiation and counts as itself
                }
                break;
        }
    }
};

// The read lengths that cut the stream, by the flags' cut mode.
std::vector<size_t> cut(size_t total, uint8_t mode, Random &random) {
    std::vector<size_t> pieces;
    for (size_t at = 0; at < total;) {
        size_t n;
        switch (mode) {
            case 0:
                n = 1 + random.below(16);
                break;
            case 1:
                n = 1;
                break;
            case 2:
                n = 1 + random.below(512);
                break;
            default:
                n = total;
                break;
        }
        if (n > total - at) n = total - at;
        pieces.push_back(n);
        at += n;
    }
    return pieces;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    qfuzz::start_library();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 3 || size > 8192) return -1;
    const uint8_t flags = data[0];
    Random random{static_cast<uint32_t>(data[1] | data[2] << 8)};
    const uint8_t *stream = data + 3;
    const size_t total = size - 3;

    // Half the inputs take the plain pass, half the vector pass where the processor has it.
    telnet_scan_use((data[1] & 1) != 0 ? TELNET_SCAN_AVX2 : TELNET_SCAN_NONE);
    qtest::ScriptedStack stack;
    const bool traced = (flags & TRACE_ON) != 0 && total <= TRACED_STREAM_MAX;
    qfuzz::set_trace_mask(traced ? trace_masks[(flags >> MASK_SHIFT) & 3] : 0);
    int16_t err = 0;
    int16_t s = -1, phys = -1;
    Reference ref;
    std::string wire;     // every answer byte the reference expects on the connection
    std::string pending;  // answer bytes the stack has not taken yet
    // A new connection starts afresh, whatever command the last one left cut.
    auto open_connection = [&] {
        s = NL_SOCKET(NL_AF_INET, NL_SOCK_STREAM, NL_IPPROTO_TCP, &err);
        qfuzz::check(s >= 0, "a socket for the connection");
        slot_table[s].service = 2;  // telnet: reads go through the filter
        phys = slot_table[s].phys;
        ref = Reference{};
        wire.clear();
        pending.clear();
    };
    open_connection();

    const std::vector<size_t> pieces =
        cut(total, static_cast<uint8_t>((flags >> CUT_SHIFT) & 3), random);
    const size_t reconnect_at =
        (flags & RECONNECT) != 0 && !pieces.empty() ? random.below(pieces.size()) : pieces.size();
    size_t at = 0;
    for (size_t p = 0; p < pieces.size(); ++p) {
        if (p == reconnect_at) {
            NL_CLOSESOCKET(s, &err);
            open_connection();
        }
        const size_t length = pieces[p];
        const std::string piece(reinterpret_cast<const char *>(stream + at), length);
        at += length;
        // Each read first sends the answers still waiting, then those of its own bytes in one
        // send; the stack takes all, some or none of each, and what it leaves waits.
        auto send_pending = [&] {
            if (pending.empty()) return;
            long result = static_cast<long>(pending.size());
            if ((flags & SENDS_FAIL) != 0) {
                const uint32_t pick = random.below(4);
                result =
                    pick == 0 ? -1
                    : pick == 1
                        ? static_cast<long>(random.below(static_cast<uint32_t>(pending.size())))
                        : result;
                stack.answer("send", result, NL_EWOULDBLOCK);
            }
            if (result > 0) {
                wire += pending.substr(0, static_cast<size_t>(result));
                pending.erase(0, static_cast<size_t>(result));
            }
        };
        send_pending();
        ref.data.clear();
        ref.answers.clear();
        for (unsigned char b : piece)
            ref.feed(b);
        for (const std::string &answer : ref.answers)
            pending += answer;
        if (!ref.answers.empty()) send_pending();

        stack.answer_recv(piece);
        auto buffer = std::make_unique<char[]>(length);
        err = 0;
        const int16_t n = NL_READSOCKET(s, buffer.get(), static_cast<int16_t>(length), &err);
        if (ref.data.empty()) {
            if (n != -1 || err != NL_EWOULDBLOCK) {
                qfuzz::fail("a read of commands only is not EWOULDBLOCK", qfuzz::shown(piece));
            }
        } else if (n < 0 || static_cast<size_t>(n) != ref.data.size() ||
                   std::memcmp(buffer.get(), ref.data.data(), ref.data.size()) != 0) {
            const std::string got = n > 0 ? std::string(buffer.get(), static_cast<size_t>(n)) : "";
            qfuzz::fail("the data of a read differs from the reference's",
                        "read " + qfuzz::shown(piece) + " gave " + qfuzz::shown(got) + " (" +
                            std::to_string(n) + "), want " + qfuzz::shown(ref.data));
        }
        if (stack.sent(phys) != wire) {
            qfuzz::fail("the answers on the wire differ from the reference's",
                        "sent " + qfuzz::shown(stack.sent(phys)) + ", want " + qfuzz::shown(wire));
        }
        const logical_socket &slot = slot_table[s];
        if (slot.will_sent != ref.masks[0] || slot.wont_sent != ref.masks[1] ||
            slot.do_sent != ref.masks[2] || slot.dont_sent != ref.masks[3]) {
            qfuzz::fail("the answer masks differ from the reference's");
        }
    }

    NL_CLOSESOCKET(s, &err);
    qfuzz::check_no_leaks(stack);
    qfuzz::reset_after_input();
    return 0;
}
