#!/usr/bin/env python3
"""Reads the JSON of the benchmark rounds and prints one table: each figure as the median of its
per-round ratios (ours / baseline, both measured in the same round of the same program), with
the least and greatest of those ratios, and its target. One JSON file is one round."""
import json
import statistics
import sys

# The filter's vector_level counter of its AVX-512 pass: rows that compare it with AVX2 count
# only where it ran.
AVX512 = 2

# key, what is measured, ours, baseline, metric, target, and the vector level the row needs.
# Throughput figures must reach their target (higher is better), time figures must stay at or
# below it; a row without a target is shown beside the figure above it and not counted.
FIGURES = [
    ("telnet filter, command-free data, 64-byte reads", "filter_plain/ours/64",
     "filter_plain/baseline/64", "memchr for 255", "bytes_per_second", 0.6),
    ("telnet filter, command-free data, 4 KiB reads", "filter_plain/ours/4096",
     "filter_plain/baseline/4096", "memchr for 255", "bytes_per_second", 0.9),
    ("telnet filter, command-free data, 32 KiB reads", "filter_plain/ours/32767",
     "filter_plain/baseline/32767", "memchr for 255", "bytes_per_second", 0.9),
    ("telnet filter, dense mix (a command every 64 bytes)", "filter_dense/ours",
     "filter_dense/reference_memcpy", "in-place limit: memcpy + memmove of the same reads",
     "bytes_per_second", 0.22),
    ("  the same against libtelnet", "filter_dense/ours", "filter_dense/baseline",
     "libtelnet telnet_recv", "bytes_per_second", None),
    ("telnet filter, dense mix, vector pass", "filter_dense/ours", "filter_dense/plain_pass",
     "the filter's plain pass", "bytes_per_second", 1.4),
    ("telnet filter, dense mix, AVX-512 pass", "filter_dense/ours", "filter_dense/avx2_pass",
     "the filter's AVX2 pass", "bytes_per_second", 1.05, AVX512),
    ("telnet filter, 10 % commands (one every 30 bytes), vector pass", "filter_tenth/ours",
     "filter_tenth/plain_pass", "the filter's plain pass", "bytes_per_second", 2.0),
    ("telnet filter, 10 % commands, AVX-512 pass", "filter_tenth/ours", "filter_tenth/avx2_pass",
     "the filter's AVX2 pass", "bytes_per_second", 1.05, AVX512),
    ("  the same against libtelnet", "filter_tenth/ours", "filter_tenth/baseline",
     "libtelnet telnet_recv", "bytes_per_second", None),
    ("NL_READSOCKET telnet session, command-free stream", "session_read/ours/0/32767/real_time",
     "session_read/baseline/0/32767/real_time", "recv of the same stream", "bytes_per_second",
     None),
    ("  the same, reader's CPU time per byte", "session_read/ours/0/32767/real_time",
     "session_read/baseline/0/32767/real_time", "the same", "cpu_ns_per_byte", None),
    ("NL_READSOCKET telnet session, 1 % commands", "session_read/ours/300/32767/real_time",
     "session_read/baseline/300/32767/real_time", "recv of the same stream", "bytes_per_second",
     None),
    ("  the same, reader's CPU time per byte", "session_read/ours/300/32767/real_time",
     "session_read/baseline/300/32767/real_time", "the same", "cpu_ns_per_byte", None),
    ("NL_READSOCKET telnet session, 10 % commands", "session_read/ours/30/32767/real_time",
     "session_read/baseline/30/32767/real_time", "recv of the same stream", "bytes_per_second",
     None),
    ("  the same, reader's CPU time per byte", "session_read/ours/30/32767/real_time",
     "session_read/baseline/30/32767/real_time", "the same", "cpu_ns_per_byte", 1.5),
    ("NL_READSOCKET telnet session, 64-byte reads, a command in each 64 bytes",
     "session_read/ours/64/64/real_time", "session_read/baseline/64/64/real_time",
     "recv of the same pieces", "cpu_ns_per_byte", None),
    ("NL_SEND + NL_RECV stream, 4 KiB", "stream/ours/4096", "stream/baseline/4096",
     "send + recv", "bytes_per_second", 0.97),
    ("NL_SEND + NL_RECV stream, 32 KiB", "stream/ours/32767", "stream/baseline/32767",
     "send + recv", "bytes_per_second", 0.97),
    ("one-byte NL_SEND, per call", "one_byte_send/ours", "one_byte_send/baseline",
     "one-byte send", "real_time", 1.05),
    ("NL_SELECT, 16 sockets, one ready", "select16/ours", "select16/baseline",
     "poll on the 16 fds", "real_time", 1.25),
    ("trace call, category off", "trace_off/ours", "trace_off/baseline",
     "inline test of a mask that is 0", "real_time", 1.5),
    ("parse_dotted_address, edge-table texts", "parse_address/ours", "parse_address/baseline",
     "inet_aton", "items_per_second", 1.0),
    ("NL_OPENCOMS explicit ports (service 3), open to first byte",
     "opencoms_explicit/ours/manual_time", "opencoms_explicit/baseline/manual_time",
     "socket, bind, connect, recv", "real_time", 1.2),
    ("  the same, this thread's CPU time", "opencoms_explicit/ours/manual_time",
     "opencoms_explicit/baseline/manual_time", "the same", "cpu_ns", None),
    ("NL_OPENCOMS telnet profile (service 2), open to first byte",
     "opencoms_telnet/ours/manual_time", "opencoms_telnet/baseline/manual_time",
     "getservbyname_r, socket, bind, connect, recv", "real_time", 1.2),
    ("  the same, this thread's CPU time", "opencoms_telnet/ours/manual_time",
     "opencoms_telnet/baseline/manual_time", "the same", "cpu_ns", None),
    ("telnet session to inetutils-telnetd, connect to login prompt",
     "telnetd_prompt/ours/manual_time", "telnetd_prompt/baseline/manual_time",
     "raw client, same answers in one send, TCP_NODELAY, quick ACK", "real_time", 1.2),
]

# Measured beside the figures, to show what a figure's target asks of the design: name, run,
# the run it is compared with, metric.
REFERENCES = [
    ("bare in-place pass over the dense mix (memchr + memmove only) / libtelnet",
     "filter_dense/reference_bare_pass", "filter_dense/baseline", "bytes_per_second"),
    ("telnet filter over the dense mix / the bare in-place pass",
     "filter_dense/ours", "filter_dense/reference_bare_pass", "bytes_per_second"),
    ("telnet filter at 10 % commands / memcpy + memmove of the same reads (in-place limit)",
     "filter_tenth/ours", "filter_tenth/reference_memcpy", "bytes_per_second"),
    ("raw explicit-port opening with the library's system calls (statx, TCP_NODELAY, ioctl, "
     "poll) / raw",
     "opencoms_explicit/reference_same_calls/manual_time",
     "opencoms_explicit/baseline/manual_time", "real_time"),
    ("  the same, this thread's CPU time", "opencoms_explicit/reference_same_calls/manual_time",
     "opencoms_explicit/baseline/manual_time", "cpu_ns"),
    ("telnetd prompt, the library's session with TCP_NODELAY cleared / raw",
     "telnetd_prompt/reference_ours_nagle/manual_time", "telnetd_prompt/baseline/manual_time",
     "real_time"),
    ("telnetd prompt, raw client answering in 3-byte sends under Nagle / raw",
     "telnetd_prompt/reference_raw_nagle_each/manual_time",
     "telnetd_prompt/baseline/manual_time", "real_time"),
    ("telnetd prompt, raw client with delayed acknowledgements (TCP_NODELAY only) / raw",
     "telnetd_prompt/reference_raw_nodelay/manual_time", "telnetd_prompt/baseline/manual_time",
     "real_time"),
]

TIME_UNITS = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}
TIME_METRICS = ("real_time", "cpu_ns", "cpu_ns_per_byte")


def rounds(paths):
    """One dict per file, run name to its result; failed runs hold an "error"."""
    found = []
    for path in paths:
        with open(path) as f:
            data = json.load(f)
        runs = {}
        for run in data["benchmarks"]:
            if run.get("run_type") == "aggregate":
                continue
            if run.get("error_occurred"):
                runs[run["run_name"]] = {"error": run.get("error_message", "error")}
                continue
            entry = dict(run)
            entry["real_time"] = run["real_time"] * TIME_UNITS[run.get("time_unit", "ns")]
            runs[run["run_name"]] = entry
        found.append(runs)
    return found


def pairs(all_rounds, ours, base, metric):
    """(ours, baseline) of each round that holds both, or an error text."""
    got = []
    for runs in all_rounds:
        a, b = runs.get(ours), runs.get(base)
        if a is None or b is None:
            continue
        if "error" in a or "error" in b:
            return a.get("error") or b.get("error")
        if metric in a and metric in b and b[metric] != 0:
            got.append((a[metric], b[metric]))
    return got if got else "not run"


def ran_at_level(all_rounds, name, level):
    return any(runs.get(name, {}).get("vector_level") == level for runs in all_rounds)


def shown(metric, value):
    if metric == "bytes_per_second":
        return f"{value / 1e9:.2f} GB/s"
    if metric == "items_per_second":
        return f"{value / 1e6:.1f} M/s"
    if metric == "cpu_ns_per_byte":
        return f"{value:.3f} ns/B"
    if value >= 1e6:
        return f"{value / 1e6:.2f} ms"
    if value >= 1e3:
        return f"{value / 1e3:.2f} us"
    return f"{value:.2f} ns"


def summary(found):
    """The medians of ours and of the baseline, and the median, least and greatest ratio."""
    ratios = [a / b for a, b in found]
    return (statistics.median(a for a, _ in found), statistics.median(b for _, b in found),
            statistics.median(ratios), min(ratios), max(ratios))


def verdict(metric, target, ratio):
    if target is None:
        return ""
    if metric in TIME_METRICS:
        return "met" if ratio <= target else "MISSED"
    return "met" if ratio >= target else "MISSED"


def ratio_text(ratio, target):
    """Two decimals, or three where two would show the target itself."""
    if target is not None and round(ratio, 2) == target and ratio != target:
        return f"{ratio:.3f}"
    return f"{ratio:.2f}"


def target_text(metric, target):
    if target is None:
        return "-"
    return f"<= {target:g}" if metric in TIME_METRICS else f">= {target:g}"


def main():
    markdown = "--markdown" in sys.argv
    paths = [a for a in sys.argv[1:] if not a.startswith("--")]
    all_rounds = rounds(paths)
    rows = []
    missed = 0
    counted = 0
    most_rounds = 0
    for title, ours, base, base_title, metric, target, *needs in FIGURES:
        if needs and not ran_at_level(all_rounds, ours, needs[0]):
            rows.append((title, "-", "-", base_title, "-", "-", target_text(metric, target),
                         "no such level here"))
            continue
        counted += target is not None
        found = pairs(all_rounds, ours, base, metric)
        if isinstance(found, str):
            rows.append((title, "-", "-", base_title, "-", "-", target_text(metric, target),
                         found))
            missed += target is not None
            continue
        most_rounds = max(most_rounds, len(found))
        a, b, ratio, low, high = summary(found)
        v = verdict(metric, target, ratio)
        missed += v == "MISSED"
        rows.append((title, shown(metric, a), shown(metric, b), base_title,
                     ratio_text(ratio, target), f"{low:.2f} to {high:.2f}",
                     target_text(metric, target), v))
    header = ("figure", "ours", "baseline", "baseline is", "ratio", "spread", "target", "")
    if markdown:
        print("| " + " | ".join(header[:-1]) + " | met |")
        print("|" + "---|" * len(header))
        for r in rows:
            print("| " + " | ".join(r) + " |")
    else:
        widths = [max(len(str(r[i])) for r in rows + [header]) for i in range(len(header))]
        for r in [header] + rows:
            print("  ".join(str(c).ljust(w) for c, w in zip(r, widths)).rstrip())
    print(f"\n{counted - missed} of {counted} figures at or past their targets (ratio = median of"
          f" ours / baseline over {most_rounds} rounds, each pair from one round; spread: the"
          " least and greatest of those ratios)")
    for title, ours, base, metric in REFERENCES:
        found = pairs(all_rounds, ours, base, metric)
        if not isinstance(found, str):
            a, _, ratio, low, high = summary(found)
            print(f"reference: {title}: {shown(metric, a)}, ratio {ratio:.2f}"
                  f" ({low:.2f} to {high:.2f})")


if __name__ == "__main__":
    main()
