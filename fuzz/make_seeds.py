#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets (fuzz/corpus/<target>/) from the tests' own tables.

Most targets read their input through libFuzzer's FuzzedDataProvider: texts from the front of the
input, integers and choices from its end. `Provided` builds inputs in that layout, so each seed
decodes to the case of the table it comes from. Run it again after changing a table or an input
layout; the seeds it writes replace the old ones.
"""
import pathlib
import re
import shutil

HERE = pathlib.Path(__file__).resolve().parent
CORPUS = HERE / "corpus"

IAC, DONT, DO, WONT, WILL, SB, SE, NOP = 255, 254, 253, 252, 251, 250, 240, 241
ECHO, SGA, TERMTYPE, NAWS = 1, 3, 24, 31


class Provided:
    """An input as FuzzedDataProvider reads it: texts from the front, integers from the back."""

    def __init__(self):
        self.front = b""
        self.back = []  # integers in the order consumed; the first lies at the very end

    def text(self, s):
        data = s.encode("latin-1") if isinstance(s, str) else s
        self.front += data.replace(b"\\", b"\\\\") + b"\\;"
        return self

    def raw(self, data):
        self.front += data
        return self

    def integer(self, value, low, high):
        span, count = high - low, 0
        while count < 8 and span >> (8 * count) > 0:
            count += 1
        self.back.append((value - low).to_bytes(count, "little") if count else b"")
        return self

    def flag(self, value):
        return self.integer(1 if value else 0, 0, 255)

    def bytes(self, middle=b""):
        return self.front + middle + b"".join(reversed(self.back))


def write(target, seeds):
    folder = CORPUS / target
    shutil.rmtree(folder, ignore_errors=True)
    folder.mkdir(parents=True)
    for i, data in enumerate(seeds):
        (folder / f"table-{i:03d}").write_bytes(data)


def address_parser():
    texts = ["10.1.2.3", "0x0A.1", "012.0.0.1", "127.1", "1.2.65535", "10.16777215",
             "167772161", "0xA010203", "0X1F.2.3.4", "-2", "  10.1.2.3  ", "10.1.2.3.", ".",
             "10..1", "0x", "0x100000000", "10 .1", "10  1", "10.1.2.3  xyz", "0.0.0.0", "-0",
             "", "   ", "1.2.3.4.5", "256.1", "10.16777216", "1.256.3", "1.2.3.256", "08",
             "09.1.2.3", "1,2", "+1", "10.1.2.3x", "10.1.2.3 xyz", "255.255.255.255",
             "4294967295", "0xffffffff", "-1", "-08", "1.2.65536", "1.2.3.-1", "0xg", "1.0x1g",
             "0xff.0377.255.0XfF", "4294967296", "4294967297", "040000000001", "0x1234567890",
             "-4294967294", "0xFF.0x1000000FF", "\t10.1.2.3\r", "10\v\vjunk", "\xa010.1.2.3"]
    write("address_parser", [t.encode("latin-1") for t in texts])


def telnet_filter():
    def b(*parts):
        out = bytearray()
        for p in parts:
            if isinstance(p, bytes):
                out += p
            else:
                out += p.encode("latin-1") if isinstance(p, str) else bytes([p])
        return bytes(out)

    streams = [
        b("login: "),
        b(IAC, DO, ECHO),
        b("ab", IAC, WILL, SGA, "cd"),
        b("x", IAC, WONT, ECHO),
        b(IAC, DONT, TERMTYPE),
        b(IAC, WILL, TERMTYPE, "t"),
        b(IAC, DONT, ECHO),
        b(IAC, DO, ECHO, "1", IAC, WILL, ECHO, "2", IAC, DONT, ECHO),
        b(IAC, DO, 31, "a", IAC, DO, 31),
        b(IAC, WILL, 5, IAC, WILL, 5, "b"),
        b(IAC, DO, 40, IAC, DO, 40),
        b(IAC, WONT, 40, IAC, DONT, 5, "c"),
        b("a", IAC, IAC, "b"),
        b(IAC, IAC, IAC, IAC, "z", IAC, IAC),
        b("x", IAC, SB, TERMTYPE, 1, IAC, SE, "y"),
        b(IAC, SB, TERMTYPE, 0, "vt", IAC, IAC, "x", IAC, SE, "z"),
        b(IAC, SB, TERMTYPE, 1, IAC, DO, SGA, "q"),
        b("a", IAC, NOP, "b", IAC, SE, "c"),
        b(IAC, DO, 24, IAC, DO, 32, IAC, DO, 35, IAC, DO, 39, IAC, WILL, ECHO, IAC, WILL, SGA,
          IAC, DO, 31, "\r\nlogin: "),
        b("a\r\0b\r\0\0", "\r\r\0\r\n\r\0"),
        b("\r", IAC, NOP, "\0", IAC, DO, 13, "\0\r", IAC, IAC, "\0"),
        b("\r\0", IAC, WILL, SGA, "\r\0", IAC, SB, "\r\0", IAC, SE, "\0\r\0"),
    ]
    send = b(IAC, SB, TERMTYPE, 1, IAC, SE)
    terminal_streams = [
        b(IAC, DO, TERMTYPE, "a", send, "b"),
        b(IAC, DO, NAWS, "c"),
        b(send, "d"),
        b(IAC, DO, TERMTYPE, IAC, SB, TERMTYPE, 1, 1, IAC, SE),
        b(IAC, DONT, TERMTYPE, IAC, DONT, NAWS, "e", IAC, DONT, TERMTYPE, IAC, DONT, NAWS),
        b(IAC, DO, TERMTYPE, IAC, DONT, TERMTYPE, send, IAC, DO, TERMTYPE, "f", send),
        b(IAC, WILL, ECHO, IAC, WILL, ECHO, IAC, WONT, ECHO, "h", IAC, WILL, ECHO, IAC, WILL, ECHO),
        b(IAC, DO, SGA, IAC, WILL, SGA, IAC, WONT, SGA, IAC, WILL, SGA),
        b(IAC, WILL, ECHO, IAC, DO, SGA, IAC, DO, 40, IAC, WILL, TERMTYPE),
        b(IAC, DO, TERMTYPE, send, send, "x", send),
        b(IAC, DO, NAWS, "t" * 40, IAC, DONT, NAWS, "u", IAC, DO, NAWS, IAC, DO, NAWS),
        b(IAC, WILL, ECHO, "t" * 40, IAC, WILL, SGA, IAC, WONT, ECHO, "v", IAC, WILL, ECHO),
        b(IAC, DO, TERMTYPE, IAC, DO, NAWS, send, "\r\nlogin: ", send, IAC, DONT, NAWS),
        b(IAC, DO, NAWS, IAC, DONT, NAWS, IAC, DO, NAWS, "w", IAC, DONT, NAWS, IAC, DO, TERMTYPE,
          IAC, DONT, TERMTYPE, IAC, DO, TERMTYPE, IAC, DONT, TERMTYPE),
    ]
    BINARY = 0
    binary_streams = [
        b(IAC, DO, BINARY, "\r\0"),
        b(IAC, WILL, BINARY, "a\r\0b\r", IAC, IAC, "\0\0\r"),
        b("x", IAC, DO, ECHO, "y"),
        b(IAC, WILL, SGA, IAC, WILL, BINARY, IAC, DO, BINARY, "\r\0", IAC, WILL, BINARY, IAC, DO,
          BINARY),
        b(IAC, WILL, SGA, IAC, WONT, BINARY, IAC, DONT, BINARY, "\r\0", IAC, WILL, SGA),
        b(IAC, WONT, BINARY, IAC, DONT, BINARY, "\r\0"),
        b(IAC, WILL, BINARY, "\r\0", IAC, WONT, BINARY, "\r\0", IAC, DO, BINARY, IAC, DONT,
          BINARY),
        b("\r", IAC, WILL, BINARY, "\0\r", IAC, WONT, BINARY, "\0"),
        b(IAC, DO, 40, IAC, WILL, 5, IAC, DO, TERMTYPE, IAC, WILL, BINARY, "t" * 40, "\r\0" * 20),
    ]
    seeds = []
    # Flags: trace, failing sends, cut mode (0 short pieces, 1 byte by byte, 2 long, 3 whole),
    # the categories traced (all, errors, all but session set-up, session set-up), a reconnection,
    # a terminal.
    for i, stream in enumerate(streams):
        for flags in (0x0C, 0x04 | (i & 1) | (i // 2 % 4) << 4, 0x42 | (i % 3) << 2):
            seeds.append(bytes([flags, i, 0]) + stream)
    for i, stream in enumerate(terminal_streams):
        for flags in (0x8C, 0x84 | (i & 1) | (i // 2 % 4) << 4, 0x82 | (i % 3) << 2, 0x83):
            seeds.append(bytes([flags, i, 1]) + stream)
    # The third byte's bit 1: the session agrees to BINARY; bit 0 as above.
    for i, stream in enumerate(binary_streams):
        for flags in (0x0C, 0x04 | (i & 1) | (i // 2 % 4) << 4, 0x42 | (i % 3) << 2, 0x8C):
            seeds.append(bytes([flags, i, 2 | flags >> 7]) + stream)
    write("telnet_filter", seeds)


def trace_formats():
    source = (HERE / "trace_format.cpp").read_text()
    table = source[source.index("formats[] = {"):source.index("};", source.index("formats[] = {"))]
    return re.findall(r'\{TRACE_\w+,\s*"((?:[^"\\]|\\.)*)"\}', table)


def trace_format():
    formats = trace_formats()
    count = len(formats)
    wanted = ["name=%s alias=%s", "Alias %d = %s", "GETHOSTBYNAME: Resolved %s to %lX",
              "OPEN: Remote server error %s", "rexec: host %s inport %u ruid %s cmd %s",
              "rexec: recv on chan %d failed errno %d", "get_any_output: read %d bytes buf %s",
              "process_telnet_command copying buffer from %lx to %lx done %lx at %lx",
              "PTC: got %s UNKWOWN (0x%x)", "%s: failed log %d phys %d errno %d"]
    strings = ["far", "10.1.2.3", "100% sure %s %d %%", "x" * 250, "a%" * 120, "alice"]
    seeds = []
    for n, start in enumerate(wanted):
        index = next(i for i, f in enumerate(formats) if f.startswith(start))
        p = Provided().integer(index, 0, count + 1).integer((n * 37) % 301, 0, 300)
        for k in range(16):
            p.integer((k * 4099 + n) % 65536 - 32768, -32768, 32767)
            p.integer(0x0A010203 + k, 0, 2**32 - 1)
        for k in range(6):
            p.text(strings[(n + k) % len(strings)])
        seeds.append(p.bytes())
    for n, text in enumerate(["plain text", "50%", "x" * 300, "%d%s%%"]):
        seeds.append(Provided().integer(count, 0, count + 1).integer(256, 0, 300)
                     .flag(n % 2 == 0).text(text).bytes())
    # Outside text for the escape: control bytes, a forged line, bytes above 0x7E, a NUL.
    for n, text in enumerate(["x\r\n1 : QNETLIB : forged\x1b[2J", "a\\b\x7f\x80\xff",
                              "\x01" * 100, "out\0put\0" + "y" * 300]):
        seeds.append(Provided().integer(count + 1, 0, count + 1).integer(0, 0, 300)
                     .flag(n % 2 == 1).text(text).bytes())
    write("trace_format", seeds)


def profile_reader():
    def usual(huge):
        return ("Orphan=before any section\n; Main comment\r\n[Main]\r\nKey1 = value one  \r\n"
                "   Indented\t=\tyes\nKEY1=second, never seen\n;Hidden=1\n#Hidden=2\n"
                "Quoted=\"  padded  \"\nHalf=\"open\nEmpty=\nLong=" + "d" * 259 +
                ("\nHuge=" + "h" * 4097 if huge else "") + "\nAfterHuge=ok\n\n[ Other ]\n"
                "key1=other section\n[MAIN]\nLate=from the second Main\nNetworkService=-7\n")
    cases = [("main", "KEY1", 260), ("MAIN", "indented", 260), ("Main", "Quoted", 260),
             ("Main", "Half", 260), ("Main", "Empty", 260), ("Main", "Hidden", 260),
             ("Main", "Long", 260), ("Main", "Huge", 260), ("Main", "AfterHuge", 260),
             ("other", "Key1", 260), ("Main", "Late", 260), ("Main", "Key1", 4),
             ("Main", "Missing", 3), ("Main", "Key1", 1), ("Main", "Key1", 0)]
    seeds = []
    for section, key, size in cases:
        seeds.append(Provided().text(section).text(key).text("dflt").integer(size, -1, 300)
                     .integer(1, -32768, 32767).flag(False)
                     .bytes(usual(key.endswith("Huge")).encode()))
    small = [("\xef\xbb\xbf[Conn]\r\nNetworkService=2\r\n[Empty]\r\n", "Conn"),
             ("[Conn]\r\nNetworkService=7\r\n", "Conn"),
             ("[TALVIX]\r\nDebugMask=65535\r\nDebugDir=C:\\\r\n", "TALVIX")]
    for n, (text, section) in enumerate(small):
        seeds.append(Provided().text(section).text("NetworkService").text("").integer(20, -1, 300)
                     .integer(1, -32768, 32767).flag(n == 1).bytes(text.encode("latin-1")))
    write("profile_reader", seeds)


def profile_values():
    masks = ["0", "1", "65535", "0x10", "0x1F", "-1", "00017", "65536", "xxxxxxxxxxxxxxxxx42abc",
             "1234567890123456789012", "99999999999", " 12 ", "\"7\""]
    dirs = ["C:", "/var/tmp", "D:\\logs\\", "d" * 248, "d" * 249, "\"quoted dir\""]
    services = ["1", "2", "5", "-3", "  42abc", "70000", ""]
    seeds = []
    for n, mask in enumerate(masks):
        seeds.append(Provided().text(mask).text(dirs[n % len(dirs)])
                     .text(services[n % len(services)]).flag(True).flag(n % 4 != 3)
                     .integer(1, -32768, 32767).bytes())
    write("profile_values", seeds)


def port_string():
    strings = ["reserved 2000", "ReSeRvEd 2000", "0 2000", "abc 2000", "1023 513",
               "  1023 513 9", "0", "70000 2000", "5000x 2000", "0 telnet", "0 70000",
               "0\t1 2000", "Reserved telnet", "1023 2000", "12 34", "abcdef  x", " 12",
               "a\tb c", "", "skipped  next", "0 " + "9" * 40, "+7 -5"]
    seeds = []
    for n, text in enumerate(strings):
        seeds.append(Provided().text(text).integer(32 if n % 3 else 4, -1, 40).flag(n % 5 != 4)
                     .text("fuzzsvc" if n % 2 else "telnet").integer(4000 + n, 0, 65535)
                     .flag(n % 4 == 1).flag(n % 3 == 0).bytes())
    write("port_string", seeds)


def session_answers():
    def answers(p, events):
        p.integer(len(events), 0, 6)
        for e in events:
            if e == "error":
                p.integer(0, 0, 7).integer(0, 0, 3)
            elif e == "eof":
                p.integer(1, 0, 7)
            else:
                p.integer(2, 0, 7).text(e)
        return p

    # TALVIX.INI: lines of the input, then an alias of the host (0 to 2 known hosts, 3 an unknown
    # name, 4 a text, 5 none) under one of the keys; perhaps a second version written meanwhile.
    def alias_file(p, lines="", pick=5, key=0, text=""):
        p.text(lines).integer(pick, 0, 5).integer(key, 0, 3)
        return p.text(text) if pick == 4 else p

    def settings(p, first=(), second=None):
        alias_file(p, *first).flag(second is not None)
        return alias_file(p, *second) if second is not None else p

    # The terminal (set, type 0 to 3, columns, rows) and the service file (present, 0 to 2 the
    # values 1, 2 and 5, 3 a text).
    def terminal(p, on=False, kind=0, columns=80, rows=24):
        return p.flag(on).integer(kind, 0, 3).integer(columns, 0, 0x7FFF).integer(rows, 0, 0x7FFF)

    def service(p, present=False, pick=0, text=""):
        p.flag(present).integer(pick, 0, 3)
        return p.text(text) if pick == 3 else p

    # Session steps: ("send", text, urgent, control pick, at), ("arrive", n),
    # ("read" or "recv", len, during, sends), ("oob",), ("resize", columns, rows, sends); each send
    # is "full", "room" (none), "cut" with the part taken, or "lost".
    def sends(p, outcomes):
        for o in outcomes:
            kind = o[0] if isinstance(o, tuple) else o
            p.integer({"full": 0, "room": 5, "cut": 6, "lost": 7}[kind], 0, 7)
            if kind == "cut":
                p.integer(o[1], 1, o[2] - 1)
        return p

    def steps(p, items):
        p.integer(len(items), 0, 24)
        for item in items:
            kind = item[0]
            if kind == "send":
                _, text, urgent, control, at = item
                p.integer(0, 0, 5).text(text).flag(urgent).integer(control, 0, 5)
                p.integer(at, 0, len(text))
            elif kind == "arrive":
                p.integer(1, 0, 5).integer(item[1], 0, 128)
            elif kind in ("read", "recv"):
                p.integer(2 if kind == "read" else 3, 0, 5).integer(item[1], 1, 64).integer(item[2], 0, 128)
                sends(p, item[3])
            elif kind == "oob":
                p.integer(4, 0, 5)
            else:
                p.integer(5, 0, 5).integer(item[1], 0, 0x7FFF).integer(item[2], 0, 0x7FFF)
                sends(p, item[3])
        return p

    rlogin_answers = [["\0"], ["\0Password: "], ["\x01", "Permission denied."],
                      ["\x01Permission denied."], ["eof"], ["error"], []]
    seeds = []
    for n, events in enumerate(rlogin_answers):
        p = settings(Provided().flag(False).flag(n % 2 == 0))
        p.text("alice" if n != 3 else "u" * 249)
        answers(p.integer(1, 0, 7), events).flag(True)
        seeds.append(service(terminal(p)).bytes())

    # Announcing rlogin sessions: the server's window request (urgent 0x80) before, inside and
    # after the data of a read, control bytes that ask for nothing, sends without room, cut short
    # and lost, and the caller's own urgent read.
    sessions = [
        [("send", "login: ", True, 0, 3), ("arrive", 128), ("read", 64, 0, ["full"]),
         ("recv", 64, 0, []), ("resize", 132, 255, ["full"])],
        [("send", "abc", True, 0, 2), ("arrive", 1), ("read", 10, 10, ["full"]),
         ("recv", 10, 0, []), ("read", 10, 0, [])],
        [("send", "xy", True, 0, 0), ("arrive", 3), ("read", 1, 0, ["room"]),
         ("recv", 1, 0, ["room", "full"]), ("resize", 0x1FF, 0xFF, [("cut", 5, 12)])],
        [("send", "data", True, 1, 1), ("arrive", 5), ("read", 64, 0, []),
         ("send", "more", True, 0, 4), ("oob",), ("arrive", 128), ("read", 64, 0, []),
         ("send", "z", True, 4, 0), ("arrive", 2), ("recv", 8, 0, [("cut", 3, 12), "room", "full"])],
        [("send", "q" * 60, True, 0, 30), ("arrive", 20), ("read", 64, 0, []),
         ("recv", 64, 128, ["lost"]), ("resize", 80, 24, ["lost"])],
        [("resize", 100, 30, []), ("send", "r", True, 0, 1), ("arrive", 2),
         ("read", 1, 0, [("cut", 11, 12), "room", "room", "full"]), ("resize", 7, 7, ["room"]),
         ("read", 8, 0, ["full"])],
    ]
    for n, items in enumerate(sessions):
        p = settings(Provided().flag(False).flag(n % 3 == 0))
        answers(p.text("alice").integer(1, 0, 7), ["\0"]).flag(True)
        service(terminal(p, True, n % 4, 80 + n, 24 + n), n % 2 == 1, 0)
        seeds.append(steps(p, items).bytes())
    # Sessions of other services, with and without a terminal.
    for n, (svc, on) in enumerate([((True, 1), True), ((True, 3, "5"), True),
                                   ((True, 3, " 7x"), False), ((True, 1), False)]):
        p = settings(Provided().flag(False).flag(False))
        answers(p.text("bob").integer(1, 0, 7), []).flag(False)
        service(terminal(p, on, 1), *svc)
        seeds.append(steps(p, [("send", "hi", True, 0, 1), ("arrive", 9), ("read", 9, 0, []),
                               ("resize", 90, 30, [])]).bytes())
    # Aliases: known and unknown names, a long one, other keys, lines of the file's own, and the
    # list changed on disk while the opening resolves the host.
    alias_cases = [((), ("", 0, 1)), (("", 0, 2), ("", 1, 0)), (("", 1, 1), None),
                   (("", 3, 0), None), (("", 4, 0, "h" * 80), None), (("", 4, 2, "alias-b"), None),
                   (("[AliasList]\nfuzzhost = alias-a\n", 2, 0), ("", 4, 1, "")),
                   (("x=y\n[Other]\nfuzzhost=alias-b", 5, 3), ("", 2, 3))]
    for n, (first, second) in enumerate(alias_cases):
        p = settings(Provided().flag(n % 2 == 1).flag(n % 3 == 0), first, second)
        if n % 2 == 1:
            p.text("bob").text("pw").text("id").integer(512, 0, 65535).flag(True).integer(1, 0, 7)
            seeds.append(answers(p, ["\0"]).flag(True).bytes())
        else:
            answers(p.text("alice").integer(1, 0, 7), ["\0"]).flag(True)
            seeds.append(service(terminal(p)).bytes())
    rexec_answers = [["\0"], ["\0", "first chunk", "eof"], ["\x01", "Login incorrect."],
                     ["\x01" + "m" * 60], ["\x01"], ["eof"], ["error"], ["\0", "error"]]
    for n, events in enumerate(rexec_answers):
        p = settings(Provided().flag(True).flag(n % 2 == 0))
        p.text("bob").text("pw-s3cret").text("ls -l").integer(512, 0, 65535).flag(n % 3 != 1)
        seeds.append(answers(p.integer(1, 0, 7), events).bytes())
    write("session_answers", seeds)


def host_entry():
    seeds = []
    hosts = [("far", ["far.example", "f"], [10, 0, 0, 7], -3),
             ("h" * 70, ["a" * 80, "b", "c", "d", "e", "f"], [10, 1, 2, 3], 4),
             ("odd", [], [1, 2], 2),
             ("long-address", ["x"], [1, 2, 3, 4, 5, 6, 7, 8], 12)]
    numerics = ["10.1.2.3", "255.255.255.255", "127.1", "not-a-number"]
    for n, (name, aliases, address, length) in enumerate(hosts):
        for by_address in (False, True):
            p = Provided().flag(by_address).integer(1, 0, 3).flag(n % 2 == 0).text(name)
            p.integer(len(aliases), 0, 8)
            for alias in aliases:
                p.text(alias)
            p.integer(1 if n != 2 else 0, 0, 7).integer(len(address), 1, 8)
            p.raw(bytes(address)).integer(length, -3, 12)
            seeds.append(p.text("asked-" + name[:20]).text(numerics[n]).bytes())
    write("host_entry", seeds)


if __name__ == "__main__":
    address_parser()
    telnet_filter()
    trace_format()
    profile_reader()
    profile_values()
    port_string()
    session_answers()
    host_entry()
