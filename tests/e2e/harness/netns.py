"""A network namespace per test: only a loopback interface, and a hosts file
that maps the program's server name to 127.0.0.1. Nothing in it can reach
any other address."""

import ctypes
import itertools
import os
import shutil
import subprocess
import threading

CLONE_NEWNET = 0x40000000
_counter = itertools.count(1)


def _ip(*args):
    done = subprocess.run(["ip", *args], stdin=subprocess.DEVNULL,
                          capture_output=True, timeout=30)
    if done.returncode != 0:
        raise RuntimeError(f"ip {' '.join(args)} failed: "
                           f"{done.stderr.decode(errors='replace').strip()}")


class NetNamespace:
    """A named namespace (`ip netns`); delete() removes it and its /etc/netns
    folder. Names are unique per process and counter."""

    def __init__(self, hosts, prefix="tandrel-e2e"):
        """hosts: {name: address} for the namespace's /etc/hosts, besides
        localhost. The namespace's resolver points at 127.0.0.1, where
        nothing answers unless a test puts a DNS server there."""
        self.name = f"{prefix}-{os.getpid()}-{next(_counter)}"
        self.etc = os.path.join("/etc/netns", self.name)
        _ip("netns", "add", self.name)
        try:
            os.makedirs(self.etc, exist_ok=True)
            lines = ["127.0.0.1\tlocalhost", "::1\tlocalhost ip6-localhost"]
            lines += [f"{address}\t{host}" for host, address in hosts.items()]
            with open(os.path.join(self.etc, "hosts"), "w") as f:
                f.write("\n".join(lines) + "\n")
            with open(os.path.join(self.etc, "resolv.conf"), "w") as f:
                f.write("nameserver 127.0.0.1\n")
            _ip("netns", "exec", self.name, "ip", "link", "set", "lo", "up")
        except BaseException:
            self.delete()
            raise

    def command(self, argv):
        """argv run inside the namespace (with its /etc files)."""
        return ["ip", "netns", "exec", self.name, *argv]

    def run_in(self, function):
        """Calls function() on a short-lived thread that has joined the
        namespace, and returns its result: a socket made there stays in the
        namespace. The calling thread never changes namespace."""
        outcome = {}

        def body():
            try:
                libc = ctypes.CDLL(None, use_errno=True)
                fd = os.open(f"/var/run/netns/{self.name}", os.O_RDONLY)
                try:
                    if libc.setns(fd, CLONE_NEWNET) != 0:
                        raise OSError(ctypes.get_errno(), "setns failed")
                finally:
                    os.close(fd)
                outcome["value"] = function()
            except BaseException as error:  # handed to the caller
                outcome["error"] = error

        thread = threading.Thread(target=body, name=f"netns {self.name}")
        thread.start()
        thread.join()
        if "error" in outcome:
            raise outcome["error"]
        return outcome["value"]

    def delete(self):
        subprocess.run(["ip", "netns", "delete", self.name],
                       stdin=subprocess.DEVNULL, capture_output=True,
                       timeout=30)
        shutil.rmtree(self.etc, ignore_errors=True)


def remove_stale(prefix="tandrel-e2e"):
    """Deletes namespaces left by earlier runs of this harness whose process
    is gone (a run that was killed cannot clean up after itself)."""
    try:
        names = os.listdir("/var/run/netns")
    except FileNotFoundError:
        return []
    removed = []
    for name in names:
        parts = name[len(prefix) + 1:].split("-")
        if not name.startswith(prefix + "-") or len(parts) != 2:
            continue
        if not parts[0].isdigit() or os.path.exists(f"/proc/{parts[0]}"):
            continue
        subprocess.run(["ip", "netns", "delete", name],
                       stdin=subprocess.DEVNULL, capture_output=True,
                       timeout=30)
        shutil.rmtree(os.path.join("/etc/netns", name), ignore_errors=True)
        removed.append(name)
    return removed
