// Fuzz target: the rlogin and rexec exchanges with random server answers from the scripted stack
// (bytes cut into random receives, ends of stream, failures) and random names, passwords and
// commands. Results, error words, the request on the wire and the caller's error text must be
// what the answers make of them, and nothing may be left open.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <string>

#include "frame/trace.h"
#include "qnetlib.h"
#include "sessions/sessions.h"
#include "sockets/slots.h"
#include "support/fuzz_library.h"
#include "support/scripted_stack.h"

namespace {

constexpr int16_t ERR_UNTOUCHED = 0x5A5A;
constexpr size_t ANSWER_CHUNK_MAX = 600;
constexpr size_t ANSWER_EVENTS_MAX = 6;
constexpr int16_t FAILURE_ERRORS[] = {NL_ECONNRESET, NL_EWOULDBLOCK, NL_EIO, NL_ETIMEDOUT};
constexpr uint8_t ERROR_TEXT_FILL = 0xAA;
const std::string PASSWORD_MARK = "\x7f\x7fpw";

// One scripted receive: bytes, or (with no bytes) the result 0 or -1 and its error.
struct Event {
    std::string bytes;
    long result;
    int16_t error;
};

// The receives as the scripted stack hands them out: bytes that do not fit stay for the next.
struct AnswerModel {
    std::deque<Event> events;
    long recv(size_t len, std::string &out, int16_t &error) {
        out.clear();
        if (events.empty()) {
            error = NL_EWOULDBLOCK;
            return -1;
        }
        Event &e = events.front();
        if (e.bytes.empty()) {
            const long r = e.result;
            if (r < 0) error = e.error;
            events.pop_front();
            return r;
        }
        out = e.bytes.substr(0, len);
        e.bytes.erase(0, out.size());
        if (e.bytes.empty()) events.pop_front();
        return static_cast<long>(out.size());
    }
};

// The answers of one input, queued on the stack and kept in the model alike.
AnswerModel script_answers(FuzzedDataProvider &in, qtest::ScriptedStack &stack) {
    AnswerModel model;
    const size_t count = in.ConsumeIntegralInRange<size_t>(0, ANSWER_EVENTS_MAX);
    for (size_t i = 0; i < count; ++i) {
        const uint8_t kind = in.ConsumeIntegralInRange<uint8_t>(0, 7);
        Event e{"", 0, 0};
        if (kind == 0) {
            e.result = -1;
            e.error = FAILURE_ERRORS[in.ConsumeIntegralInRange<size_t>(0, 3)];
            stack.answer("recv", -1, e.error);
        } else if (kind == 1) {
            stack.answer("recv", 0);
        } else {
            e.bytes = in.ConsumeRandomLengthString(ANSWER_CHUNK_MAX);
            if (e.bytes.empty()) e.bytes = std::string(1, '\0');
            stack.answer_recv(e.bytes);
        }
        model.events.push_back(e);
    }
    return model;
}

// Whether the scripted answers refuse: their first byte, as the verdict's receive takes it.
bool refuses(const AnswerModel &model) {
    AnswerModel copy = model;
    std::string verdict;
    int16_t error = 0;
    return copy.recv(1, verdict, error) > 0 && verdict[0] != '\0';
}

// After a refusal the library waits on select for the server's text: the wait ends with the
// text there, or with nothing in time (then no receive may follow).
bool script_refusal_wait(FuzzedDataProvider &in, qtest::ScriptedStack &stack,
                         const AnswerModel &model) {
    const bool in_time = in.ConsumeBool();
    if (refuses(model)) stack.answer_select(in_time ? 1 : 0, in_time ? 1u << 3 : 0);
    return in_time;
}

// The socket a call handed back: in use with its service, then closed.
void close_returned(int16_t s, int16_t service, const qtest::ScriptedStack &stack) {
    qfuzz::check(s >= 0 && s < SLOT_COUNT && (slot_table[s].flags & SLOT_IN_USE) != 0,
                 "a successful call hands back a slot in use");
    qfuzz::check(slot_table[s].service == service, "the slot carries the call's service");
    qfuzz::check(stack.nonblocking(slot_table[s].phys), "the socket handed back is non-blocking");
    int16_t err = 0;
    NL_CLOSESOCKET(s, &err);
}

void rlogin(FuzzedDataProvider &in, qtest::ScriptedStack &stack) {
    const std::string user = qfuzz::c_string(in.ConsumeRandomLengthString(300));
    const bool send_fails = in.ConsumeIntegralInRange<uint8_t>(0, 7) == 0;
    if (send_fails) stack.answer("send", -1, NL_EPIPE);
    AnswerModel model = script_answers(in, stack);
    const bool text_in_time = script_refusal_wait(in, stack, model);

    nl_open_request request{0, "NONE.INI", "Session"};  // no file: rlogin, the default
    int16_t err = ERR_UNTOUCHED;
    const int16_t s = NL_OPENCOMS("fuzzhost", user.c_str(), 0, &request, 0, &err);

    if (user.size() > static_cast<size_t>(OPEN_MAX_USER)) {
        qfuzz::check(s == -3 && stack.count("socket") == 0,
                     "a user name the login record cannot hold is refused before connecting");
        qfuzz::check(err == ERR_UNTOUCHED, "a refused user name leaves the error word");
        return;
    }
    const int16_t phys = 3;  // the scripted stack's first descriptor
    const std::string record =
        std::string(1, '\0') + user + '\0' + user + '\0' + "vt100/9600" + '\0';
    if (send_fails) {
        qfuzz::check(s == -3 && err == NL_EPIPE, "a failed send of the record fails the call");
        return;
    }
    qfuzz::check(stack.sent(phys) == record, "the login record on the wire");
    std::string verdict;
    int16_t error = 0;
    const long got = model.recv(1, verdict, error);
    if (got == 0) {
        qfuzz::check(s == -3 && err == ERR_UNTOUCHED, "a lost connection fails the call");
    } else if (got < 0) {
        qfuzz::check(s == -3 && err == error, "a failed verdict receive fails the call");
    } else if (verdict[0] != '\0') {
        qfuzz::check(s == -3 && err == ERR_UNTOUCHED, "a refusal fails the call");
        qfuzz::check(text_in_time || stack.count("recv") == 1,
                     "a refusal text that does not come in time is not received");
    } else {
        qfuzz::check(err == ERR_UNTOUCHED, "an accepted login leaves the error word");
        close_returned(s, 1, stack);
    }
}

void rexec(FuzzedDataProvider &in, qtest::ScriptedStack &stack) {
    const std::string user = qfuzz::c_string(in.ConsumeRandomLengthString(160));
    // The password opens with a mark, so that the trace can be searched for it.
    const std::string password = PASSWORD_MARK + qfuzz::c_string(in.ConsumeRandomLengthString(160));
    const std::string command = qfuzz::c_string(in.ConsumeRandomLengthString(160));
    const uint16_t port = in.ConsumeIntegral<uint16_t>();
    const bool keep_open = in.ConsumeBool();
    const bool send_fails = in.ConsumeIntegralInRange<uint8_t>(0, 7) == 0;
    if (send_fails) stack.answer("send", -1, NL_EPIPE);
    AnswerModel model = script_answers(in, stack);
    const bool text_in_time = script_refusal_wait(in, stack, model);
    // The drain waits on select and reads until the end of the stream: every wait is answered
    // at once, and the stream ends after the scripted answers.
    if (!keep_open && !refuses(model)) {
        size_t receives = 2;
        for (const Event &e : model.events)
            receives += e.bytes.size() / 99 + 1;
        for (size_t i = 0; i < receives; ++i)
            stack.answer_select(1, 1u << 3);
        stack.answer("recv", 0);
    }

    auto error_text = std::make_unique<char[]>(REXEC_ERROR_TEXT_SIZE);
    std::memset(error_text.get(), ERROR_TEXT_FILL, REXEC_ERROR_TEXT_SIZE);
    const int16_t s =
        NL_REXEC("fuzzhost", static_cast<int16_t>(port), user.c_str(), password.c_str(),
                 command.c_str(), keep_open ? 1 : 0, error_text.get(), 0);
    // No trace line shows the password, unless the same bytes came from elsewhere.
    std::string elsewhere = user + command;
    for (const Event &e : model.events)
        elsewhere += e.bytes;
    if (trace_mask != 0 && elsewhere.find(PASSWORD_MARK) == std::string::npos &&
        qfuzz::trace_text().find(PASSWORD_MARK) != std::string::npos) {
        qfuzz::fail("the password is in the trace");
    }
    auto text_untouched = [&] {
        for (int16_t i = 0; i < REXEC_ERROR_TEXT_SIZE; ++i) {
            if (static_cast<uint8_t>(error_text[i]) != ERROR_TEXT_FILL) return false;
        }
        return true;
    };

    if (user.size() + password.size() + command.size() + 4 > REXEC_WORK_SIZE) {
        qfuzz::check(s == -3 && stack.count("socket") == 0,
                     "a request the work buffer cannot hold is refused before connecting");
        qfuzz::check(text_untouched(), "a refused request leaves the error text");
        return;
    }
    const int16_t phys = 3;
    if (send_fails) {
        qfuzz::check(s == -3 && text_untouched(), "a failed send of the request fails the call");
        return;
    }
    const std::string request =
        std::string(1, '\0') + user + '\0' + password + '\0' + command + '\0';
    qfuzz::check(stack.sent(phys) == request, "the rexec request on the wire");

    std::string status;
    int16_t error = 0;
    const long got = model.recv(1, status, error);
    if (got <= 0) {
        qfuzz::check(s == -3 && text_untouched(), "no verdict fails the call");
    } else if (status[0] != '\0') {
        std::string message;
        if (!text_in_time || model.recv(REXEC_WORK_SIZE - 3, message, error) < 0) message.clear();
        qfuzz::check(text_in_time || stack.count("recv") == 1,
                     "a refusal text that does not come in time is not received");
        // The status byte, at most 22 characters of the message, a NUL; nothing after it.
        const std::string want = qfuzz::c_string(status + message.substr(0, 22));
        qfuzz::check(s == -4, "a refusal gives -4");
        qfuzz::check(std::memcmp(error_text.get(), want.c_str(), want.size() + 1) == 0,
                     "the error text is the start of the server's answer");
        for (size_t i = want.size() + 1; i < static_cast<size_t>(REXEC_ERROR_TEXT_SIZE); ++i) {
            qfuzz::check(static_cast<uint8_t>(error_text[i]) == ERROR_TEXT_FILL,
                         "nothing of the error text is written after its NUL");
        }
    } else if (keep_open) {
        qfuzz::check(text_untouched(), "an accepted command leaves the error text");
        close_returned(s, 0, stack);
    } else {
        qfuzz::check(s == 0 && text_untouched(), "a drained command gives 0");
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    qfuzz::start_library();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzedDataProvider in(data, size);
    const bool rexec_call = in.ConsumeBool();
    qfuzz::set_trace(in.ConsumeBool());
    qtest::ScriptedStack stack;
    stack.add_host("fuzzhost", {10, 1, 2, 3});
    if (rexec_call) {
        rexec(in, stack);
    } else {
        rlogin(in, stack);
    }
    qfuzz::check_no_leaks(stack);
    qfuzz::reset_after_input();
    return 0;
}
