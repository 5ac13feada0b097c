#!/usr/bin/env python3
"""nlterm beside the telnet and rlogin clients a user would pick instead: the client's CPU time
and context switches while 25.9 MB of `seq` output crosses a real server on loopback.

Each client runs in a pseudo-terminal of its own, logs in to inetutils-telnetd or in.rlogind
(started inetd style on a free loopback port, as a user made for the run), runs seq and logs
out. The figures are the client's own rusage from wait4 (its reaped children included), the
median of the repetitions; the last column is each client's CPU time over the best peer's of
its protocol. Needs root: the user, the daemons' logins and rlogin's reserved port.

usage: nlterm_peers.py NLTERM [REPETITIONS]
"""

import os
import pty
import select
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

SEQ_LAST = 3376389  # seq 1 3376389 writes 25,900,008 bytes
END_MARK = b"SEQ-DONE"
STEP_LIMIT = 60.0  # seconds for any one step: a login, the whole output, the logout


class Failed(Exception):
    pass


def inetd(program):
    """A loopback listener whose connections each become a daemon's standard streams."""
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    pid = os.fork()
    if pid == 0:
        signal.signal(signal.SIGCHLD, signal.SIG_IGN)
        while True:
            conn, _ = listener.accept()
            if os.fork() == 0:
                listener.close()
                os.setsid()
                for fd in (0, 1, 2):
                    os.dup2(conn.fileno(), fd)
                os.execv(program, [program])
            conn.close()
    port = listener.getsockname()[1]
    listener.close()
    return pid, port


class Client:
    """One client in a pseudo-terminal: what it prints is read and searched, keys are typed."""

    def __init__(self, argv, env):
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            os.execvpe(argv[0], argv, env)
        self.tail = b""

    def expect(self, text, limit=STEP_LIMIT):
        deadline = time.monotonic() + limit
        while text not in self.tail:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.fd], [], [], left)[0]:
                raise Failed("no %r; last output %r" % (text, self.tail[-200:]))
            try:
                data = os.read(self.fd, 65536)
            except OSError:
                data = b""
            if not data:
                raise Failed("the client ended before %r; last output %r" % (text, self.tail))
            self.tail = (self.tail + data)[-4096:]
        self.tail = self.tail[self.tail.index(text) + len(text):]

    def type(self, text):
        os.write(self.fd, text)

    def finish(self):
        """Reads to the end and returns the client's rusage."""
        deadline = time.monotonic() + STEP_LIMIT
        while time.monotonic() < deadline:
            if select.select([self.fd], [], [], 0.2)[0]:
                try:
                    if os.read(self.fd, 65536):
                        continue
                except OSError:
                    pass
            pid, _, usage = os.wait4(self.pid, os.WNOHANG)
            if pid:
                os.close(self.fd)
                return usage
        os.kill(self.pid, signal.SIGKILL)
        raise Failed("the client did not end after the logout")


def one_run(argv, env, user, password, telnet):
    client = Client(argv, env)
    try:
        if telnet:
            client.expect(b"login: ")
            client.type(user.encode() + b"\r")
        client.expect(b"assword: ")
        client.type(password.encode() + b"\r")
        client.expect(b"$ ")  # login drops what is typed ahead
        client.type(b"PS1='R''EADY> '\r")
        client.expect(b"READY> ")
        client.type(b"seq 1 %d; echo SEQ-D''ONE\r" % SEQ_LAST)
        client.expect(END_MARK)
        client.expect(b"READY> ")
        client.type(b"exit\r")
        usage = client.finish()
    except Failed:
        os.kill(client.pid, signal.SIGKILL)
        os.waitpid(client.pid, 0)
        raise
    return usage.ru_utime + usage.ru_stime, usage.ru_nvcsw + usage.ru_nivcsw


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    nlterm = os.path.abspath(sys.argv[1])
    repetitions = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    if os.geteuid() != 0:
        print("nlterm peers: skipped, needs root (a user, the daemons' logins, reserved ports)")
        return 0
    servers = {"telnet": "/usr/sbin/telnetd", "rlogin": "/usr/sbin/in.rlogind"}
    for program in servers.values():
        if not os.access(program, os.X_OK):
            print("nlterm peers: skipped, %s is not installed" % program)
            return 0

    user = "nlbench%d" % os.getpid()
    password = "Nb%dx%d" % (os.getpid(), int(time.time()))
    subprocess.run(["useradd", "-m", "-s", "/bin/sh", user], check=True)
    daemons = []
    work = tempfile.mkdtemp(prefix="nlterm-peers-")
    try:
        subprocess.run(["chpasswd"], input=("%s:%s\n" % (user, password)).encode(), check=True)
        ports = {}
        for name, program in servers.items():
            pid, ports[name] = inetd(program)
            daemons.append(pid)
        with open(os.path.join(work, "services"), "w") as f:
            f.write("telnet %d/tcp\nlogin %d/tcp\n" % (ports["telnet"], ports["rlogin"]))
        env = dict(os.environ, TERM="xterm", QNETLIB_WINDIR=work,
                   QNETLIB_SERVICES=os.path.join(work, "services"))
        clients = [("telnet", "nlterm", [nlterm, "--telnet", "127.0.0.1"])]
        clients.append(("rlogin", "nlterm", [nlterm, "--rlogin", "-l", user, "127.0.0.1"]))
        if shutil.which("telnet"):
            clients.append(("telnet", "inetutils telnet",
                            ["telnet", "127.0.0.1", str(ports["telnet"])]))
        if shutil.which("busybox"):
            clients.append(("telnet", "busybox telnet",
                            ["busybox", "telnet", "127.0.0.1", str(ports["telnet"])]))
        if shutil.which("rlogin"):
            clients.append(("rlogin", "rsh-redone rlogin",
                            ["rlogin", "-p", str(ports["rlogin"]), "-l", user, "127.0.0.1"]))
        results = {}
        # Interleaved, so that a busy moment of the machine falls on every client alike.
        for _ in range(repetitions):
            for protocol, name, argv in clients:
                cpu, switches = one_run(argv, env, user, password, protocol == "telnet")
                results.setdefault((protocol, name), []).append((cpu, switches))
    finally:
        for pid in daemons:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
        subprocess.run(["userdel", "-r", "-f", user], check=False, stderr=subprocess.DEVNULL)
        shutil.rmtree(work, ignore_errors=True)

    print("client CPU time and context switches for %s bytes of seq output, median of %d"
          % (format(25900008, ","), repetitions))
    print("%-8s %-20s %10s %12s %16s" % ("protocol", "client", "CPU s", "switches", "CPU / best peer"))
    status = 0
    for protocol in ("telnet", "rlogin"):
        rows = {name: (statistics.median(c for c, _ in runs), statistics.median(s for _, s in runs))
                for (p, name), runs in results.items() if p == protocol}
        peers = [cpu for name, (cpu, _) in rows.items() if name != "nlterm"]
        best = min(peers) if peers else None
        for name, (cpu, switches) in sorted(rows.items()):
            ratio = "%.2f" % (cpu / best) if best else "-"
            print("%-8s %-20s %10.3f %12d %16s" % (protocol, name, cpu, switches, ratio))
        if best and rows["nlterm"][0] > best:
            status = 1
            print("%-8s nlterm is above the best peer (target: at or below)" % protocol)
    return status


if __name__ == "__main__":
    sys.exit(main())
